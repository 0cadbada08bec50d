"""Helpers for the desktop shell's end-to-end tests: a private X display, a temporary HOME,
the real qz binary, the window as X sees it, and the application's log file."""

import contextlib
import ctypes
import http.server
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LOG_LINE = re.compile(
    r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(ERROR|WARN|INFO)\]\[[^\]]+\] ")


# The caller's own folders, which the display's services must not use.
_USER_DIRS = {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
              "XDG_RUNTIME_DIR"}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


class Display:
    """An Xvfb server and a session bus for this test alone.

    The server picks its own display number and reports it on a pipe (-displayfd), so two
    tests starting at once can never end up on one server. It runs with -noreset: an X server
    otherwise resets whenever its last client disconnects, and a client that connects during
    the reset (the next launch of qz, say) is refused with "cannot open the display". The
    display is handed out only once a real client has been served on it."""

    START_TIMEOUT = 30

    def __init__(self):
        self.process = None
        self.bus = None
        self.log_path = None
        self.home = None
        try:
            self._start_server()
            # The bus starts services with its own environment (the accessibility bus, dconf),
            # which keep files below HOME: a HOME of the display's, removed with it.
            self.home = tempfile.mkdtemp(prefix="qz-display-")
            env = {name: value for name, value in os.environ.items() if name not in _USER_DIRS}
            env["HOME"] = self.home
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, env=env)
            self.bus_address = self.bus.stdout.readline().strip()
            self.bus.stdout.close()
            check(self.bus_address, "the session bus did not report its address")
        except BaseException:
            self.close()
            raise

    def _start_server(self):
        fd, self.log_path = tempfile.mkstemp(prefix="qz-xvfb-", suffix=".log")
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                 "-screen", "0", "1920x1080x24"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=fd, stderr=fd)
        finally:
            os.close(write_end)
            os.close(fd)
        try:
            number = self._read_display_number(read_end)
        finally:
            os.close(read_end)
        self.name = f":{number}"
        wait_for(self._answers, self.START_TIMEOUT, f"the X server on {self.name} to answer")

    def _read_display_number(self, read_end):
        deadline = time.monotonic() + self.START_TIMEOUT
        text = b""
        while not text.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            check(remaining > 0, "Xvfb did not report its display: " + self._server_log())
            ready, _, _ = select.select([read_end], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(read_end, 64)
            check(chunk, "Xvfb ended before it reported its display: " + self._server_log())
            text += chunk
        number = text.strip().decode()
        check(number.isdigit(), f"Xvfb reported the display {number!r}")
        return number

    def _answers(self):
        """True once the server serves a client: xdpyinfo connects, queries and leaves."""
        check(self.process.poll() is None,
              f"Xvfb ended with {self.process.returncode}: " + self._server_log())
        return subprocess.run(["xdpyinfo", "-display", self.name], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=20).returncode == 0

    def _server_log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-2000:].strip() or "(no output)"
        except OSError:
            return "(no output)"

    def close(self):
        for proc in (self.process, self.bus):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.log_path:
            os.unlink(self.log_path)
            self.log_path = None
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)
            self.home = None

    def run(self, *argv):
        return subprocess.run(list(argv), env=dict(os.environ, DISPLAY=self.name),
                              capture_output=True, text=True, timeout=20).stdout

    def windows(self, title):
        """[(id, width, height)] of the top-level windows named `title`. The tray icon's own
        window (an X tray icon, made where no status-notifier host runs) does not count."""
        out = []
        for line in self.run("xwininfo", "-root", "-children").splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \((.*)\)\s+(\d+)x(\d+)\+', line)
            if m and m.group(2) == title and '"orvane-main-tray"' not in m.group(3):
                out.append((int(m.group(1), 16), int(m.group(4)), int(m.group(5))))
        return out

    def is_viewable(self, window):
        return "Map State: IsViewable" in self.run("xwininfo", "-id", hex(window))

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-window", "root", path],
                       env=dict(os.environ, DISPLAY=self.name), check=True, timeout=30)

    def send_close(self, window):
        """Sends WM_DELETE_WINDOW, as a window manager does for the close button."""
        x11 = _xlib()

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        with self._connection() as display:
            event = Event()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
            x11.XFlush(display)

    def iconify(self, window):
        """Unmaps the window from outside, as a window manager does when it minimises it:
        GTK then holds it iconified, still visible to itself."""
        x11 = _xlib()
        with self._connection() as display:
            x11.XUnmapWindow(display, window)
            x11.XSync(display, 0)

    def input_focus(self):
        """The window that has the keyboard focus (0 for none, 1 for the pointer's window)."""
        x11 = _xlib()
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        with self._connection() as display:
            x11.XGetInputFocus(display, ctypes.byref(focus), ctypes.byref(revert))
        return focus.value

    def clear_input_focus(self):
        """Takes the keyboard focus from every window, as a click elsewhere does."""
        x11 = _xlib()
        with self._connection() as display:
            x11.XSetInputFocus(display, 0, 0, 0)  # None, RevertToNone, CurrentTime
            x11.XSync(display, 0)

    @contextlib.contextmanager
    def _connection(self):
        x11 = _xlib()
        display = x11.XOpenDisplay(self.name.encode())
        check(display, "cannot open the display")
        try:
            yield display
        finally:
            x11.XCloseDisplay(display)


_XLIB = None


def _xlib():
    """libX11 through ctypes, with the signatures of the calls used here."""
    global _XLIB
    if _XLIB is None:
        x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_int)]
        x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        _XLIB = x11
    return _XLIB


class LoopbackServer:
    """A threaded HTTP server on 127.0.0.1 (any free port) whose GET requests are answered by
    answer(path) -> (content type, body bytes, extra headers[, status])."""

    def __init__(self, answer):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                content_type, body, headers, *status = answer(self.path)
                self.send_response(status[0] if status else 200)
                self.send_header("Content-Type", content_type)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def handle(self):
                try:
                    super().handle()
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()


class Home:
    """A temporary HOME with the application's data directory inside."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="qz-shell-")
        self.data_dir = os.path.join(self.path, "Library", "Application Support", "QZ")
        self.log_file = os.path.join(self.data_dir, "logs", "QZ.log")
        self.tool_state = os.path.join(self.path, "tools")
        os.makedirs(self.tool_state)

    def log_text(self):
        try:
            with open(self.log_file, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def page_reports(self, tag):
        """The JSON payloads of the page's log lines "<tag> {...}"."""
        out = []
        for line in self.log_text().splitlines():
            m = re.search(r"\]\[webview\] " + re.escape(tag) + r" (.*)$", line)
            if m:
                out.append(json.loads(m.group(1)))
        return out

    def wait_report(self, tag, timeout=20):
        return wait_for(lambda: (self.page_reports(tag) or [None])[0], timeout,
                        f"the page's {tag} report")

    def write(self, name, text):
        path = os.path.join(self.path, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def qz_env(display, home, **extra):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home.path,
        "DISPLAY": display.name,
        "DBUS_SESSION_BUS_ADDRESS": display.bus_address,
        "NO_AT_BRIDGE": "1",
        "GTK_A11Y": "none",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "QZ_TEST_TOOLS_DIR": os.path.join(HERE, "..", "support", "tools"),
        "QZ_TOOL_STATE_DIR": home.tool_state,
        # Leak reports of GTK's and WebKit's process-lifetime objects are not ours to judge.
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


class Qz:
    def __init__(self, binary, display, home, **extra):
        self.env = qz_env(display, home, **extra)
        self.binary = binary
        self.home = home
        self.started = time.monotonic()
        self.out_path = os.path.join(home.path, f"qz-{int(self.started * 1000)}.out")
        with open(self.out_path, "wb") as out:
            self.process = subprocess.Popen([binary], env=self.env, cwd=home.path,
                                            stdout=out, stderr=subprocess.STDOUT)

    def launch_again(self, timeout=10):
        """Runs a second qz with the same environment; returns (exit code, seconds)."""
        begun = time.monotonic()
        done = subprocess.run([self.binary], env=self.env, cwd=self.home.path,
                              capture_output=True, timeout=timeout)
        return done.returncode, time.monotonic() - begun

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()


def main_window(display, timeout=45):
    return wait_for(lambda: (display.windows("QZ") or [None])[0], timeout, 'the window "QZ"')


def run_test(body):
    """Runs body(display, home, binary, artifacts) and reports the outcome as an exit code."""
    import sys
    binary, artifacts = sys.argv[1], sys.argv[2]
    display, home = Display(), Home()
    try:
        body(display, home, binary, artifacts)
    except Failure as failure:
        print("FAIL:", failure)
        print("--- log ---")
        print(home.log_text())
        for name in sorted(os.listdir(home.path)):
            if name.endswith(".out"):
                with open(os.path.join(home.path, name), errors="replace") as f:
                    print(f"--- {name} ---")
                    print(f.read()[-4000:])
        try:
            display.screenshot(os.path.join(artifacts, "failure.png"))
        except Exception:
            pass
        return 1
    finally:
        display.close()
        home.close()
    print("PASS")
    return 0
