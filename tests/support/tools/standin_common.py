"""Shared plumbing for the stand-in macOS tools used by the tests.

Each stand-in records its argument vector (without argv[0]) as one JSON array line in
$QZ_TOOL_STATE_DIR/<tool>.calls and keeps whatever state it needs in that folder.

Any stand-in can be told to hang, as a tool waiting on a prompt or a stuck system service
does: while $QZ_TOOL_STATE_DIR/<tool>.hang exists (and, when it holds a word, only for a call
whose first argument is that word) the tool waits after recording its call, at most 120 s. It
writes its process id to <tool>.hang-pid first, so a test can see that it was taken up and,
later, that it is gone.
"""
import json
import os
import sys
import time


def state_dir():
    path = os.environ.get("QZ_TOOL_STATE_DIR")
    if not path:
        sys.stderr.write("stand-in: QZ_TOOL_STATE_DIR is not set\n")
        sys.exit(97)
    os.makedirs(path, exist_ok=True)
    return path


def record_call(tool, args):
    with open(os.path.join(state_dir(), tool + ".calls"), "a", encoding="utf-8") as f:
        f.write(json.dumps(args, ensure_ascii=False) + "\n")
    hang_if_told(tool, args)


def hang_if_told(tool, args):
    hang = os.path.join(state_dir(), tool + ".hang")
    word = read_setting(tool + ".hang")
    if word is None or (word and (not args or args[0] != word)):
        return
    pid_file = os.path.join(state_dir(), tool + ".hang-pid")
    with open(pid_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(os.getpid()))
    os.replace(pid_file + ".tmp", pid_file)
    deadline = time.monotonic() + 120
    while os.path.exists(hang) and time.monotonic() < deadline:
        time.sleep(0.01)


def read_setting(name, default=None):
    """Returns the stripped text of $QZ_TOOL_STATE_DIR/<name>, or default when absent."""
    path = os.path.join(state_dir(), name)
    if not os.path.exists(path):
        return default
    with open(path, encoding="utf-8") as f:
        return f.read().rstrip("\n")


def read_json(name, default):
    """The JSON value in $QZ_TOOL_STATE_DIR/<name>, or default when the file is absent."""
    try:
        with open(os.path.join(state_dir(), name), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def write_json(name, value):
    """Replaces $QZ_TOOL_STATE_DIR/<name> with value as JSON in one step, so a reader never
    sees half a file."""
    path = os.path.join(state_dir(), name)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=1)
    os.replace(path + ".tmp", path)
