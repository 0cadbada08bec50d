"""Starts qz-headless with a home folder of its own and speaks its line protocol.

Every host gets a fresh temporary HOME and tool-state folder; the inherited environment is
stripped of the application's own variables and of proxy settings, so a test sees only what
it sets itself.
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

# Variables that would change what the host does; a test sets them itself when it wants them.
_STRIPPED_PREFIXES = ("ORVANE_", "QZ_")
_STRIPPED_NAMES = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}


def _host_environment(home, tools_dir, state_dir, extra):
    env = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith(_STRIPPED_PREFIXES) and name.lower() not in _STRIPPED_NAMES
    }
    env.update(HOME=home, QZ_TEST_TOOLS_DIR=tools_dir, QZ_TOOL_STATE_DIR=state_dir)
    env.update(extra or {})
    return env


class HostError(AssertionError):
    pass


class HeadlessHost:
    """One running qz-headless. Use as a context manager; the home folder is removed after."""

    def __init__(self, binary, tools_dir, env=None, read_output=True, args=None):
        self.home = tempfile.mkdtemp(prefix="qz-headless-home-")
        self.state_dir = os.path.join(self.home, "tool-state")
        os.mkdir(self.state_dir)
        self.stderr_path = os.path.join(self.home, "host-stderr.txt")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [binary] + list(args or []),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self._stderr,
            env=_host_environment(self.home, tools_dir, self.state_dir, env),
        )
        self._lines = queue.Queue()
        self._reader = None
        if read_output:
            self._reader = threading.Thread(target=self._read_output, daemon=True)
            self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self._reader is not None:
            self._reader.join(10)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass  # The host is gone; a pending flush into its input cannot succeed.
        self._stderr.close()
        if exc_type is not None:
            sys.stderr.write("--- qz-headless stderr ---\n" + self.stderr() + "\n")
        shutil.rmtree(self.home, ignore_errors=True)
        return False

    def _read_output(self):
        for raw in self.proc.stdout:
            self._lines.put(raw.decode("utf-8"))
        self._lines.put(None)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def send_text(self, text):
        self.proc.stdin.write(text.encode("utf-8"))
        self.proc.stdin.flush()

    def send_line(self, line):
        self.send_text(line + "\n")

    def send(self, request_id, cmd, args=None):
        request = {"id": request_id, "cmd": cmd}
        if args is not None:
            request["args"] = args
        self.send_line(json.dumps(request, ensure_ascii=False))

    def read_line(self, timeout=10.0):
        """The next output line without its line feed; fails at the end of output."""
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise HostError(f"no output line within {timeout} s")
        if line is None:
            self._lines.put(None)
            raise HostError("output ended")
        if not line.endswith("\n"):
            raise HostError(f"output line without line feed: {line!r}")
        return line[:-1]

    def read_lines(self, count, timeout=10.0):
        return [self.read_line(timeout) for _ in range(count)]

    def finish(self, timeout=10.0):
        """Closes the input, waits for the exit and returns (status, remaining output lines)."""
        self.proc.stdin.close()
        status = self.proc.wait(timeout=timeout)
        rest = []
        if self._reader is not None:
            self._reader.join(timeout)
            while True:
                line = self._lines.get_nowait()
                if line is None:
                    break
                rest.append(line)
        return status, rest

    def data_dir(self):
        return os.path.join(self.home, "Library", "Application Support", "QZ")


def parse_arguments(argv):
    """`<script> QZ_HEADLESS TOOLS_DIR [unittest options]`: returns (binary, tools, rest)."""
    if len(argv) < 3:
        sys.exit(f"usage: {argv[0]} QZ_HEADLESS TOOLS_DIR [unittest options]")
    return os.path.abspath(argv[1]), os.path.abspath(argv[2]), [argv[0]] + argv[3:]
