#!/usr/bin/env python3
"""Start-up figures of the desktop shell, under a private Xvfb display and a temporary HOME:

- the time from starting qz to the page's first answered command (median of five starts);
- the resident memory (VmRSS) of the qz process ten seconds after start, and of its web
  processes beside it.

Needs a test build (the page-script hook): python3 bench/shell_startup.py build/qz"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from shell_harness import Display, Home, Qz, wait_for  # noqa: E402

# Runs once the page has loaded; its log call is answered only after the page's own first
# calls (made while the page loads), so the figure is an upper bound for the first answer.
PAGE_SCRIPT = 'window.__QZ__.invoke("plugin:log|log", {level: 3, message: "BENCH answered"});'


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
    return out


def main():
    binary = os.path.abspath(sys.argv[1])
    display = Display()
    try:
        times = []
        for _ in range(5):
            home = Home()
            script = home.write("bench.js", PAGE_SCRIPT)
            qz = Qz(binary, display, home, QZ_TEST_PAGE_SCRIPT=script)
            try:
                wait_for(lambda: "BENCH answered" in home.log_text(), 30, "the first answer")
                times.append(time.monotonic() - qz.started)
            finally:
                qz.stop()
                home.close()
        print(f"start to first answered command: median {statistics.median(times) * 1000:.0f} ms "
              f"(runs: {', '.join(f'{t * 1000:.0f}' for t in times)} ms)")

        home = Home()
        qz = Qz(binary, display, home)
        try:
            time.sleep(10)
            own = rss_kib(qz.process.pid)
            web = sum(rss_kib(c) for c in children(qz.process.pid))
            print(f"VmRSS of qz 10 s after start: {own / 1024:.1f} MiB "
                  f"(its web processes: {web / 1024:.1f} MiB more)")
        finally:
            qz.stop()
            home.close()
    finally:
        display.close()


if __name__ == "__main__":
    main()
