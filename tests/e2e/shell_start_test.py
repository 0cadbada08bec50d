#!/usr/bin/env python3
"""Start-up with an unusable data directory, end to end with the real qz: the window opens,
the cause (where the folder is, what is wrong with it) is shown to the user in a message
window, the log goes to the platform's log folder, and a command that needs the folder fails
with an error that names it.

Usage: shell_start_test.py <qz binary> <artifact folder>"""

import os
import sys

from shell_harness import Qz, check, main_window, run_test, wait_for

PROBLEM_TITLE = "应用数据目录无法使用"

PAGE_SCRIPT = r"""
(async function () {
  const q = window.__QZ__;
  for (let i = 0; i < 300 && document.documentElement.dataset.ready !== "1"; i++) {
    await new Promise((ok) => setTimeout(ok, 50));
  }
  let setup;
  try { setup = { ok: await q.invoke("core_setup", { args: { configYaml: "mixed-port: 7890\n" } }) }; }
  catch (e) { setup = { err: String(e) }; }
  await q.invoke("plugin:log|log", { level: 3, message: "START-E2E " + JSON.stringify({ setup }) });
})().catch((e) => window.__QZ__.invoke("plugin:log|log", { level: 5, message: "E2E-ERROR " + e }));
"""


def make_file(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("not a folder")


def body(display, home, binary, artifacts):
    support = os.path.join(home.path, "Library", "Application Support")
    # What is made a file, and the path the message names as the file.
    cases = [("the data directory", home.data_dir), ("a folder above it", support)]
    home.log_file = os.path.join(home.path, "Library", "Logs", "com.orvane.client", "QZ.log")
    for number, (what, file) in enumerate(cases, 1):
        make_file(file)
        qz = Qz(binary, display, home, QZ_TEST_PAGE_SCRIPT=home.write("page.js", PAGE_SCRIPT))
        try:
            main_window(display)
            wait_for(lambda: display.windows(PROBLEM_TITLE), 30, f"{what}: the message window")
            problem = f"应用数据目录 {home.data_dir} 无法使用：{file} 是一个文件，不是文件夹"
            check(problem in home.log_text(), f"{what}: no line with the problem")
            report = wait_for(lambda: (home.page_reports("START-E2E") + [None] * number)[number - 1],
                              40, f"{what}: the page's report")
            check("err" in report["setup"] and home.data_dir in report["setup"]["err"],
                  f"{what}: setup: {report}")
            display.screenshot(os.path.join(artifacts, f"problem-{number}.png"))
            check(qz.alive(), f"{what}: qz ended")
            check(qz.stop() == 0, f"{what}: exit status")
        finally:
            qz.stop()
        os.unlink(file)


if __name__ == "__main__":
    sys.exit(run_test(body))
