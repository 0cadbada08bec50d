#!/usr/bin/env python3
"""qz-headless: answers, event payloads as written, rejections of malformed lines, and the
host's own robustness.

Run: headless_protocol_test.py QZ_HEADLESS TOOLS_DIR
"""

import http.server
import json
import os
import shutil
import ssl
import stat
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from headless_host import HeadlessHost, parse_arguments

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_authority import make_certificates  # noqa: E402

BINARY = None
TOOLS_DIR = None

NODES = (
    '[{"id":"jp-tokyo-03","name":"日本 · 东京 03","region":"日本","latency_ms":28,"load":32,"online":true},'
    '{"id":"sg-lion-01","name":"新加坡 · 狮城 01","region":"新加坡","latency_ms":36,"load":45,"online":true},'
    '{"id":"hk-central-02","name":"香港 · 中环 02","region":"香港","latency_ms":18,"load":28,"online":true},'
    '{"id":"us-la-01","name":"美国 · 洛杉矶 01","region":"美国","latency_ms":128,"load":65,"online":true}]'
)


def host(**kwargs):
    return HeadlessHost(BINARY, kwargs.pop("tools_dir", TOOLS_DIR), **kwargs)


class LoopbackEndpoint:
    """The speed-test endpoint ("/__down?bytes=N") and update files on an HTTPS server at
    127.0.0.1, with a certificate authority of its own; the host trusts it through
    QZ_TEST_EXTRA_CA_FILE."""

    def __init__(self, files):
        self.folder = tempfile.mkdtemp(prefix="qz-headless-endpoint-")
        self.ca_file, cert, key = make_certificates(self.folder, "QZ Headless Test CA")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/__down":
                    body = bytes(int(urllib.parse.parse_qs(url.query)["bytes"][0]))
                elif url.path in files:
                    body = files[url.path]
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)
        shutil.rmtree(self.folder, ignore_errors=True)
        return False


# The payload keys of the progress events in the order their C++ emitters build them:
# emit_cf_speed_test_progress (commands/http/cf_speed_test.cc), emit_progress of the line
# test (commands/http/line_speed_test.cc) and emit_download_progress
# (commands/update/download_app_update.cc).
PROGRESS_KEYS = {
    "cf_speed_test_progress": ["progressId", "testedCount", "totalCount", "availableCount",
                               "currentIp", "latencyMs", "lossRate", "sent", "received", "phase"],
    "speed_test_download_progress": ["progressId", "downloadedBytes", "totalBytes", "elapsedMs",
                                     "mbps", "state"],
    "app_update_download_progress": ["progressId", "downloadedBytes", "totalBytes", "percent",
                                     "state"],
}


class HeadlessProtocolTest(unittest.TestCase):
    def test_answers_a_success_an_argument_error_and_an_unknown_name(self):
        with host() as h:
            h.send(1, "core_nodes")
            h.send(2, "core_select_node", {})
            h.send(3, "core_no_such_command", {})
            # core_select_node is a task command, so its answer may come last.
            lines = sorted(h.read_lines(3))
            status, rest = h.finish()
        self.assertEqual(
            lines,
            [
                '{"id":1,"ok":' + NODES + "}",
                '{"id":2,"err":"invalid args `nodeId` for command `core_select_node`: '
                'command core_select_node missing required key nodeId"}',
                '{"id":3,"err":"Command core_no_such_command not found"}',
            ],
        )
        self.assertEqual(status, 0)
        self.assertEqual(rest, [])

    def test_task_command_result_and_state_carry_over(self):
        with host() as h:
            h.send(7, "core_select_node", {"nodeId": "us-la-01"})
            selected = h.read_line()
            h.send(8, "core_status")
            status_line = h.read_line()
            status, rest = h.finish()
        expected_status = (
            '{"running":false,"selected_node":"us-la-01","download_mbps":0.0,"upload_mbps":0.0,'
            '"latency_ms":0,"traffic_used_gb":0.0,"traffic_total_gb":0.0}'
        )
        self.assertEqual(selected, '{"id":7,"ok":' + expected_status + "}")
        self.assertEqual(status_line, '{"id":8,"ok":' + expected_status + "}")
        self.assertEqual((status, rest), (0, []))

    def test_rejects_lines_that_are_not_requests_and_goes_on(self):
        cases = [
            ("[1,2]", '{"id":null,"err":"request is not a JSON object"}'),
            ('"core_nodes"', '{"id":null,"err":"request is not a JSON object"}'),
            ('{"cmd":"core_nodes"}', '{"id":null,"err":"request needs a numeric \\"id\\""}'),
            ('{"id":"4","cmd":"core_nodes"}', '{"id":null,"err":"request needs a numeric \\"id\\""}'),
            ('{"id":null,"cmd":"core_nodes"}', '{"id":null,"err":"request needs a numeric \\"id\\""}'),
            ('{"id":5}', '{"id":5,"err":"request needs a text \\"cmd\\""}'),
            ('{"id":6,"cmd":["core_nodes"]}', '{"id":6,"err":"request needs a text \\"cmd\\""}'),
            ('{"id":2.5,"cmd":7}', '{"id":2.5,"err":"request needs a text \\"cmd\\""}'),
        ]
        with host() as h:
            for line, expected in cases:
                with self.subTest(line=line):
                    h.send_line(line)
                    self.assertEqual(h.read_line(), expected)
            for line in ("garbage", '{"id":9,"cmd":"core_nodes"'):
                with self.subTest(line=line):
                    h.send_line(line)
                    answer = h.read_line()
                    self.assertTrue(
                        answer.startswith('{"id":null,"err":"request is not valid JSON: [json.exception.parse_error'),
                        answer,
                    )
            # Still serving after all of that.
            h.send(10, "core_nodes")
            self.assertEqual(h.read_line(), '{"id":10,"ok":' + NODES + "}")
            status, rest = h.finish()
        self.assertEqual((status, rest), (0, []))

    def test_ignores_blank_lines_and_reads_long_and_unterminated_lines(self):
        padding = "x" * (1 << 20)  # Sixteen times a pipe buffer or a read chunk.
        with host() as h:
            h.send_text("\n  \n\t\r\n")
            h.send(11, "core_nodes", {"padding": padding})
            h.send_text('{"id":12,"cmd":"core_nodes"}')  # No line feed before the end.
            h.proc.stdin.close()
            lines = h.read_lines(2)
            status, rest = h.finish()
        self.assertEqual(
            lines,
            ['{"id":11,"ok":' + NODES + "}", '{"id":12,"ok":' + NODES + "}"],
        )
        self.assertEqual((status, rest), (0, []))

    def test_event_payloads_keep_their_key_order(self):
        # The window hands the page each payload with its keys in the order they were built;
        # the host writes them the same way. Compared on the raw line, not a parsed dict.
        update = b"QZ update " * 1000
        with LoopbackEndpoint({"/QZ-update.bin": update}) as endpoint:
            env = {"QZ_TEST_SPEED_TEST_HOST": f"127.0.0.1:{endpoint.port}",
                   "QZ_TEST_EXTRA_CA_FILE": endpoint.ca_file}
            with host(env=env) as h:
                h.send(1, "app_cf_speed_test", {"args": {
                    "candidates": ["127.0.0.1"], "port": endpoint.port, "progressId": "scan"}})
                h.send(2, "app_speed_test_download", {"args": {
                    "bytes": 300000, "durationMs": 1000, "progressId": "line"}})
                h.send(3, "download_app_update", {"args": {
                    "url": endpoint.url("/QZ-update.bin"), "openInstaller": False,
                    "progressId": "update"}})
                answers, events = {}, []
                while len(answers) < 3:
                    message = json.loads(h.read_line(30), object_pairs_hook=list)
                    keys = [key for key, _ in message]
                    if keys[0] == "id":
                        answers[message[0][1]] = message
                    else:
                        events.append(message)
                status, rest = h.finish()
                saved = os.path.join(h.data_dir(), "updates", "QZ-update.bin")
                with open(saved, "rb") as f:
                    self.assertEqual(f.read(), update)
        for request_id in (1, 2, 3):
            self.assertEqual(answers[request_id][1][0], "ok", answers[request_id])
        seen = {}
        for message in events:
            self.assertEqual([key for key, _ in message], ["event", "target", "payload"])
            name, payload = message[0][1], message[2][1]
            if name in PROGRESS_KEYS:
                with self.subTest(event=name, payload=payload):
                    self.assertEqual([key for key, _ in payload], PROGRESS_KEYS[name])
                seen[name] = seen.get(name, 0) + 1
        self.assertEqual(sorted(seen), sorted(PROGRESS_KEYS))
        self.assertEqual((status, rest), (0, []))

    def test_logs_into_the_data_directory(self):
        with host() as h:
            status, _ = h.finish()
            log_file = os.path.join(h.data_dir(), "logs", "QZ.log")
            self.assertTrue(os.path.isfile(log_file), log_file)
            self.assertIn("QZ.log", h.stderr())
        self.assertEqual(status, 0)

    def test_child_output_never_reaches_the_protocol(self):
        # A stand-in opener that writes to its standard output and leaves a process behind
        # holding every descriptor it inherited.
        tools = tempfile.mkdtemp(prefix="qz-headless-tools-")
        self.addCleanup(shutil.rmtree, tools, True)
        opener = os.path.join(tools, "open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\necho stray output from open\nsleep 5 &\nexit 0\n")
        os.chmod(opener, stat.S_IRWXU)
        with host(tools_dir=tools) as h:
            h.send(1, "open_external_url", {"url": "https://example.com/page"})
            self.assertEqual(h.read_line(), '{"id":1,"ok":null}')
            started = time.monotonic()
            status, rest = h.finish()
            # The left-over child must not hold the protocol pipe open.
            self.assertLess(time.monotonic() - started, 4.0)
            self.assertIn("stray output from open", h.stderr())
        self.assertEqual((status, rest), (0, []))

    def test_closed_output_ends_the_host_cleanly(self):
        with host(read_output=False) as h:
            h.proc.stdout.close()
            h.send(1, "core_nodes")
            # The input stays open: the host notices the closed output by itself.
            status = h.proc.wait(timeout=10)
            self.assertEqual(status, 0, h.stderr())
            self.assertIn("standard output closed", h.stderr())

    def test_an_unusable_data_directory_is_reported_and_the_host_runs_on(self):
        # The data directory is a file: logging falls back to the platform's log folder, the
        # host answers, and a command that needs the folder fails with its own error.
        home = tempfile.mkdtemp(prefix="qz-headless-file-home-")
        self.addCleanup(shutil.rmtree, home, True)
        support = os.path.join(home, "Library", "Application Support")
        os.makedirs(support)
        data_dir = os.path.join(support, "QZ")
        with open(data_dir, "w") as f:
            f.write("not a folder")
        with host(env={"HOME": home}) as h:
            h.send(1, "core_status")
            self.assertTrue(h.read_line().startswith('{"id":1,"ok":{'))
            h.send(2, "download_app_update",
                   {"args": {"url": "http://127.0.0.1:1/a.dmg", "checksum": "sha256:" + "0" * 64}})
            self.assertEqual(json.loads(h.read_line()),
                             {"id": 2, "err": "创建更新目录失败：Not a directory (os error 20)"})
            status, _ = h.finish()
            self.assertEqual(status, 0, h.stderr())
            self.assertIn(data_dir + " 是一个文件，不是文件夹", h.stderr())
        with open(os.path.join(home, "Library", "Logs", "com.orvane.client", "QZ.log"),
                  encoding="utf-8") as f:
            self.assertIn("应用数据目录 " + data_dir + " 无法使用", f.read())


if __name__ == "__main__":
    BINARY, TOOLS_DIR, rest = parse_arguments(sys.argv)
    unittest.main(argv=rest)
