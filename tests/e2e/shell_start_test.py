#!/usr/bin/env python3
"""Start-up with an unusable data directory, end to end with the real qz: the window opens,
the cause (where the folder is, what is wrong with it) is shown to the user in a message
window, the log goes to the platform's log folder, and a command that needs the folder fails
with its own error. A home folder that cannot hold the log folder either (a file, a path too
long) puts the log into a private folder among the temporary files, which the message names.

Usage: shell_start_test.py <qz binary> <artifact folder>"""

import os
import shutil
import sys

from shell_harness import Qz, check, main_window, run_test, wait_for

PROBLEM_TITLE = "应用数据目录无法使用"
FATAL_TITLE = "启动应用失败"

PAGE_SCRIPT = r"""
(async function () {
  const q = window.__QZ__;
  for (let i = 0; i < 300 && document.documentElement.dataset.ready !== "1"; i++) {
    await new Promise((ok) => setTimeout(ok, 50));
  }
  let update;
  const args = { url: "http://127.0.0.1:1/a.dmg", checksum: "sha256:" + "0".repeat(64) };
  try { update = { ok: await q.invoke("download_app_update", { args }) }; }
  catch (e) { update = { err: String(e) }; }
  await q.invoke("plugin:log|log", { level: 3, message: "START-E2E " + JSON.stringify({ update }) });
})().catch((e) => window.__QZ__.invoke("plugin:log|log", { level: 5, message: "E2E-ERROR " + e }));
"""


def make_file(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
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
        temporary = os.path.join(home.path, "tmp")
        os.makedirs(temporary, exist_ok=True)
        qz = Qz(binary, display, home, TMPDIR=temporary,
                QZ_TEST_PAGE_SCRIPT=home.write("page.js", PAGE_SCRIPT))
        try:
            main_window(display)
            wait_for(lambda: display.windows(PROBLEM_TITLE), 30, f"{what}: the message window")
            problem = f"应用数据目录 {home.data_dir} 无法使用：{file} 是一个文件，不是文件夹"
            check(problem in home.log_text(), f"{what}: no line with the problem")
            report = wait_for(lambda: (home.page_reports("START-E2E") + [None] * number)[number - 1],
                              40, f"{what}: the page's report")
            check(report["update"] == {"err": "创建更新目录失败：Not a directory (os error 20)"},
                  f"{what}: update: {report}")
            display.screenshot(os.path.join(artifacts, f"problem-{number}.png"))
            check(qz.alive(), f"{what}: qz ended")
            check(any(n.startswith("qz-webview-") for n in os.listdir(temporary)),
                  f"{what}: no web view folder in {os.listdir(temporary)}")
            code = qz.stop()
            check(code == 0, f"{what}: exit status {code}; it said:\n{qz.output()}")
        finally:
            qz.stop()
        os.unlink(file)
    unusable_home(display, home, binary)


def unusable_home(display, home, binary):
    """A home folder that is a file, or a path longer than PATH_MAX: the window opens with the
    message, which names the folder that takes the log; the log is there. When another user
    made that folder's name first, a fresh folder of this launch's own takes the log. When no
    folder at all can take it, the start-up error window says so."""
    temporary = os.path.join(home.path, "tmp")
    os.makedirs(temporary, exist_ok=True)
    as_file = os.path.join(home.path, "home-file")
    make_file(as_file)
    too_long = os.path.join(home.path, *(["d" * 200] * 25))
    fixed = os.path.join(temporary, f"com.orvane.client-{os.getuid()}")
    # What, the home, whether another user made the fixed name first.
    cases = (("a home that is a file", as_file, False), ("a home too long", too_long, False),
             ("a home that is a file, the name taken", as_file, True))
    for what, odd, taken in cases:
        if taken:
            os.mkdir(fixed, 0o700)
            os.chown(fixed, 4242, 4242)  # Another user's.
        qz = Qz(binary, display, home, HOME=odd, TMPDIR=temporary,
                QZ_TEST_PAGE_SCRIPT=home.write("page.js", PAGE_SCRIPT))
        try:
            main_window(display)
            wait_for(lambda: display.windows(PROBLEM_TITLE), 30, f"{what}: the message window")
            if taken:
                fresh = wait_for(lambda: [n for n in os.listdir(temporary)
                                          if n.startswith(os.path.basename(fixed) + "-")],
                                 30, f"{what}: a fresh log folder in {temporary}")
                log_folder = os.path.join(temporary, fresh[0])
            else:
                log_folder = fixed
            log_file = os.path.join(log_folder, "QZ.log")
            text = wait_for(lambda: os.path.exists(log_file) and open(log_file).read(), 30,
                            f"{what}: the log in {log_folder}")
            check(f"日志暂时写在 {log_folder}。" in text, f"{what}: the log names no folder:\n{text}")
            check(os.stat(log_folder).st_mode & 0o777 == 0o700, f"{what}: log folder mode")
            check(qz.alive(), f"{what}: qz ended")
            code = qz.stop()
            check(code == 0, f"{what}: exit status {code}; it said:\n{qz.output()}")
        finally:
            qz.stop()
            shutil.rmtree(log_folder, ignore_errors=True)
            shutil.rmtree(fixed, ignore_errors=True)

    # No folder can take the log (the temporary folder is a file as well): the start cannot go
    # on, and the window that says why opens.
    temporary_file = os.path.join(home.path, "tmp-file")
    make_file(temporary_file)
    qz = Qz(binary, display, home, HOME=as_file, TMPDIR=temporary_file)
    try:
        windows = wait_for(lambda: display.windows(FATAL_TITLE), 30, "the start-up error window")
        check(qz.alive(), "qz ended before its error window was closed")
        display.send_close(windows[0][0])
        code = qz.process.wait(timeout=30)
        check(code == 1, f"exit status {code}; it said:\n{qz.output()}")
        check("create log folder" in qz.output(), f"no cause on standard error:\n{qz.output()}")
    finally:
        qz.stop()


if __name__ == "__main__":
    sys.exit(run_test(body))
