#!/usr/bin/env python3
"""The single-instance hand-over of the desktop shell, under a private Xvfb display and a
temporary HOME: a second qz launched while the first runs hands over and exits; the time from
its start to its exit, median of ten launches, with the first one's window shown and hidden.

Needs a test build: python3 bench/shell_second_launch.py build/qz"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from shell_harness import Display, Home, Qz, main_window, wait_for  # noqa: E402

LAUNCHES = 10


def launch_again(first):
    code, seconds = first.launch_again(timeout=60)
    if code != 0:
        raise SystemExit(f"second launch exit code {code}")
    return seconds


def report(what, times):
    print(f"second launch, window {what}: median {statistics.median(times) * 1000:.0f} ms "
          f"(runs: {', '.join(f'{t * 1000:.0f}' for t in times)} ms)")


def main():
    binary = os.path.abspath(sys.argv[1])
    display = Display()
    home = Home()
    first = Qz(binary, display, home)
    try:
        window, _, _ = main_window(display)
        wait_for(lambda: display.is_viewable(window), 30, "the window to show")
        # Let the first instance finish loading its page: the launches are not to be timed
        # against its start-up.
        time.sleep(2)
        shown = [launch_again(first) for _ in range(LAUNCHES)]

        hidden = []
        for _ in range(LAUNCHES):
            display.send_close(window)
            wait_for(lambda: not display.is_viewable(window), 30, "the window to hide")
            hidden.append(launch_again(first))
            wait_for(lambda: display.is_viewable(window), 30, "the window to show again")
        report("shown", shown)
        report("hidden", hidden)
    finally:
        first.stop()
        home.close()
        display.close()


if __name__ == "__main__":
    main()
