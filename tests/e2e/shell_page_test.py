#!/usr/bin/env python3
"""The page's own traffic with the real qz: its log lines are bounded, a call with a lone
surrogate goes through, and the page comes back when its web process ends (a bounded number
of times in a row).

Usage: shell_page_test.py <qz binary> <artifact folder>"""

import os
import signal
import sys

from shell_harness import Qz, check, main_window, run_test, wait_for

# Run after every load: a message of 20 MB, one with a lone surrogate (as a panel's JSON
# escapes make one), then the sign that this document is up.
PAGE_SCRIPT = r"""
(async function () {
  const q = window.__QZ__;
  for (let i = 0; i < 300 && document.documentElement.dataset.ready !== "1"; i++) {
    await new Promise((ok) => setTimeout(ok, 50));
  }
  const attempt = async (command, args) => {
    try { await q.invoke(command, args); return "ok"; } catch (e) { return "error: " + e; }
  };
  const r = {};
  r.big = await attempt("plugin:log|log", { level: 3, message: "BIG " + "x".repeat(20 << 20) });
  r.lone = await attempt("plugin:log|log", { level: 3, message: "LONE a\ud83d b\udc00 c" });
  r.pair = await attempt("plugin:log|log", { level: 3, message: "PAIR \ud83d\ude00" });
  await q.invoke("plugin:log|log", { level: 3, message: "PAGE-E2E " + JSON.stringify(r) });
})().catch((e) => window.__QZ__.invoke("plugin:log|log", { level: 5, message: "E2E-ERROR " + e }));
"""

RELOADED = "the page's web process ended (crashed); the page is loaded again"
GAVE_UP = "the page's web process ended (crashed) 4 times in a row; the page is not loaded again"


def web_processes(parent):
    """The web processes of the qz process `parent`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat.split(" (", 1)[1].rsplit(") ", 1)
        fields = rest.split()
        if name.startswith("WebKitWebProces") and int(fields[1]) == parent and fields[0] != "Z":
            pids.append(int(entry))
    return pids


def page_lines(home, marker):
    return [line for line in home.log_text().splitlines() if "][webview] " + marker in line]


def body(display, home, binary, artifacts):
    qz = Qz(binary, display, home, QZ_TEST_PAGE_SCRIPT=home.write("page.js", PAGE_SCRIPT))
    try:
        main_window(display)
        first = home.wait_report("PAGE-E2E", timeout=60)
        check(first == {"big": "ok", "lone": "ok", "pair": "ok"}, f"answers: {first}")

        # The 20 MB message makes one line of a few KiB that says how much was cut.
        big = page_lines(home, "BIG ")
        check(len(big) == 1, f"BIG lines: {len(big)}")
        cut = f"… ({(20 << 20) + 4 - 4096} of {(20 << 20) + 4} bytes cut)"
        check(len(big[0].encode()) < 8192 and big[0].endswith(cut),
              f"BIG line of {len(big[0].encode())} bytes ending {big[0][-60:]!r}")
        # A lone surrogate is U+FFFD, as the browser's own JSON takes it; a pair stays one.
        lone = page_lines(home, "LONE ")
        check(len(lone) == 1 and lone[0].endswith("LONE a\ufffd b\ufffd c"), f"LONE: {lone}")
        pair = page_lines(home, "PAIR ")
        check(len(pair) == 1 and pair[0].endswith("PAIR \U0001f600"), f"PAIR: {pair}")
        check("refused command" not in home.log_text(), "a call of the page was refused")

        # The web process ends: the page is loaded again, three times in a row; the fourth
        # time it is not (a page that crashes as it loads would loop).
        for round in range(1, 5):
            process = wait_for(lambda: web_processes(qz.process.pid), 30,
                               f"the web process before end {round}")
            os.kill(process[0], signal.SIGKILL)
            if round < 4:
                wait_for(lambda: len(home.page_reports("PAGE-E2E")) == round + 1, 60,
                         f"the page to come back after end {round}")
                check(home.log_text().count(RELOADED) == round,
                      f"reload lines after end {round}: {home.log_text().count(RELOADED)}")
        wait_for(lambda: GAVE_UP in home.log_text(), 30, "the line that gives up")
        check(home.log_text().count(RELOADED) == 3, "a fourth reload")
        check(qz.alive(), "qz ended with its web process")
        check(qz.stop() == 0, "exit status")
    finally:
        qz.stop()


if __name__ == "__main__":
    sys.exit(run_test(body))
