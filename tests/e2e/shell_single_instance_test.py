#!/usr/bin/env python3
"""Single instance and close-to-hide, end to end with the real qz.

Usage: shell_single_instance_test.py <qz binary> <artifact folder>"""

import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

from shell_harness import Failure, Home, Qz, check, main_window, run_test, wait_for

HIDDEN_ON_CLOSE = "the window was closed and is hidden; the application goes on"


def launch_again(first):
    """A second qz with the first one's environment; its exit code. How long the hand-over
    takes is measured by bench/shell_second_launch.py; here it only has to end."""
    try:
        code, _ = first.launch_again(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the second launch did not exit within 30 s")
    return code


def body(display, home, binary, artifacts):
    first = Qz(binary, display, home)
    other_home = Home()
    other = None
    try:
        window, _, _ = main_window(display)
        wait_for(lambda: display.is_viewable(window), 10, "the window to show")
        # The window focuses itself as it opens; on a loaded machine that request can reach
        # the X server after the window is already viewable. Waited for here, so that it
        # cannot be taken for the hand-over's focus below.
        wait_for(lambda: display.input_focus() == window, 20, "the opened window to be focused")

        # A second launch while the window is shown: it hands over and exits, and the first
        # instance focuses its window. The second launch exits as soon as it has sent its
        # message, before the first one has handled it: the focus, taken away beforehand,
        # tells when the hand-over has been handled (a close sent earlier could be overtaken
        # by it).
        display.clear_input_focus()
        code = launch_again(first)
        check(code == 0, f"second launch exit code {code}")
        wait_for(lambda: display.input_focus() == window, 20, "the hand-over to focus the window")
        check(first.alive(), "the first instance ended")
        check(len(display.windows("QZ")) == 1, "the second launch opened a window")

        # Closing hides the window; the application goes on.
        display.send_close(window)
        wait_for(lambda: not display.is_viewable(window), 10, "the window to hide")
        # Logged once the main loop has gone on past the close: the application did not end.
        wait_for(lambda: HIDDEN_ON_CLOSE in home.log_text(), 20, "the close to be handled")
        check(first.alive(), "closing the window ended the application")
        check(not display.is_viewable(window), "the window came back by itself")

        # A second launch brings the hidden window back.
        code = launch_again(first)
        check(code == 0, f"second launch exit code {code}")
        wait_for(lambda: display.is_viewable(window), 20, "the window to show again")
        wait_for(lambda: display.input_focus() == window, 20, "the shown window to be focused")
        check(display.windows("QZ")[0][0] == window, "a new window replaced the first")

        # A second launch brings a minimised window back as well.
        display.iconify(window)
        wait_for(lambda: not display.is_viewable(window), 10, "the window to be minimised")
        code = launch_again(first)
        check(code == 0, f"second launch exit code {code}")
        wait_for(lambda: display.is_viewable(window), 20, "the minimised window to show")

        # Another user's (another HOME's) launch is an instance of its own.
        other = Qz(binary, display, other_home)
        wait_for(lambda: len(display.windows("QZ")) == 2, 20, "the other home's window")
        check(other.alive(), "the other home's launch ended")
        socket = os.path.join(home.data_dir, ".instance", "com.orvane.client.sock")
        check(os.path.exists(socket), "socket under the data directory")
        check(os.stat(os.path.dirname(socket)).st_mode & 0o777 == 0o700, "socket folder mode")

        display.screenshot(os.path.join(artifacts, "two_homes.png"))
        check(first.stop() == 0, "first instance exit code")
        check(not os.path.exists(socket), "the socket outlived its instance")
    finally:
        first.stop()
        if other:
            other.stop()
        other_home.close()


class TricklingClient:
    """A client of the instance socket that sends the start of a message and then one byte
    every 200 ms, until stopped, dropped, or a minute has passed."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(b"{")
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()

    def _trickle(self):
        end = time.monotonic() + 60
        while not self.stopped.wait(0.2) and time.monotonic() < end:
            try:
                self.sock.send(b" ")
            except OSError:
                return  # Dropped by qz.

    def read_by_qz(self):
        """True once qz has accepted the connection and read what was sent: nothing of it
        waits unread in the socket."""
        unread = fcntl.ioctl(self.sock.fileno(), termios.TIOCOUTQ, struct.pack("i", 0))
        return struct.unpack("i", unread)[0] == 0

    def stop(self):
        self.stopped.set()
        self.thread.join()
        self.sock.close()


def slow_client(display, home, binary, artifacts):
    """A client that trickles bytes holds neither a second launch's hand-over nor the exit."""
    first = Qz(binary, display, home)
    socket_path = os.path.join(home.data_dir, ".instance", "com.orvane.client.sock")
    clients = []
    try:
        window, _, _ = main_window(display)
        wait_for(lambda: display.is_viewable(window), 10, "the window to show")
        display.send_close(window)
        wait_for(lambda: not display.is_viewable(window), 10, "the window to hide")

        # The listener is busy with a slow client when the second launch comes.
        clients.append(TricklingClient(socket_path))
        wait_for(clients[-1].read_by_qz, 20, "qz to take up the slow client")
        code = launch_again(first)
        check(code == 0, f"second launch exit code {code}")
        wait_for(lambda: display.is_viewable(window), 30,
                 "the hand-over behind the slow client to show the window")

        # Quitting while the listener reads from a slow client.
        clients.append(TricklingClient(socket_path))
        wait_for(clients[-1].read_by_qz, 20, "qz to take up the second slow client")
        first.process.send_signal(signal.SIGTERM)
        try:
            code = first.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("qz did not exit within 30 s of SIGTERM while a client trickled")
        check(code == 0, f"exit code after SIGTERM: {code}")
        check(not os.path.exists(socket_path), "the socket outlived its instance")
    finally:
        for client in clients:
            client.stop()
        first.stop()


def fnv1a(text):
    value = 0xcbf29ce484222325
    for byte in text.encode():
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


def long_home(display, home, binary, artifacts):
    """A HOME so long that the socket's path below the data directory does not fit a socket
    address, and no XDG_RUNTIME_DIR: the socket stays below the data directory (reached through
    its folder's descriptor), a folder that another user made in the temporary folder under a
    name that is easily computed keeps no one from starting, and a second launch still hands
    over."""
    root = home.path
    home.path = os.path.join(root, "h" * 90)
    os.makedirs(home.path)
    home.data_dir = os.path.join(home.path, "Library", "Application Support", "QZ")
    home.log_file = os.path.join(home.data_dir, "logs", "QZ.log")
    socket_path = os.path.join(home.data_dir, ".instance", "com.orvane.client.sock")
    check(len(socket_path) > 107, "the socket path fits an address")
    squat = f"/tmp/com.orvane.client-{os.geteuid()}-{fnv1a(home.data_dir):016x}"
    os.mkdir(squat, 0o700)
    os.chown(squat, 4242, 4242)  # Another user's.
    first = None
    try:
        first = Qz(binary, display, home)
        window, _, _ = main_window(display)
        wait_for(lambda: display.is_viewable(window), 10, "the window to show")
        check(first.alive(), "the first launch ended")
        wait_for(lambda: os.path.exists(socket_path), 20, "the socket below the data directory")
        check(os.stat(os.path.dirname(socket_path)).st_mode & 0o777 == 0o700, "socket folder mode")
        display.send_close(window)
        wait_for(lambda: not display.is_viewable(window), 10, "the window to hide")
        code = launch_again(first)
        check(code == 0, f"second launch exit code {code}")
        wait_for(lambda: display.is_viewable(window), 20, "the hand-over to show the window")
        check(len(display.windows("QZ")) == 1, "the second launch opened a window")
        check(first.stop() == 0, "first instance exit code")
        check(not os.path.exists(socket_path), "the socket outlived its instance")
    finally:
        if first:
            first.stop()
        os.rmdir(squat)
        home.path = root


if __name__ == "__main__":
    sys.exit(run_test(body) or run_test(slow_client) or run_test(long_home))
