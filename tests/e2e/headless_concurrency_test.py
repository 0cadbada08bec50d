#!/usr/bin/env python3
"""qz-headless runs task commands concurrently: two slow HTTP relays do not hold up a fast
command, and the answers come back out of order.

The slow server answers neither request before both have arrived, and neither before the
test has read the fast answer: exchanges run one after another, or a fast command held up
behind them, show as a refused or out-of-turn answer instead of a slower one.

Run: headless_concurrency_test.py QZ_HEADLESS TOOLS_DIR
"""

import http.server
import json
import sys
import threading
import unittest

from headless_host import HeadlessHost, parse_arguments

BINARY = None
TOOLS_DIR = None

# How long the slow server waits for the other request, and then for the test's word, before
# it answers anyway (a 503 for a request that came alone). Far below the relays' 10 s.
WAIT_SECONDS = 4.0


class SlowHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/slow":
            self.send_error(404)
            return
        try:
            self.server.both_arrived.wait(WAIT_SECONDS)
        except threading.BrokenBarrierError:
            self.send_error(503, "the other request did not come")
            return
        self.server.release.wait(WAIT_SECONDS)
        body = b"slow reply"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


class HeadlessConcurrencyTest(unittest.TestCase):
    def setUp(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowHandler)
        self.server.daemon_threads = True
        self.server.both_arrived = threading.Barrier(2)
        self.server.release = threading.Event()
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.slow_url = f"http://127.0.0.1:{self.server.server_address[1]}/slow"

    def slow_request(self):
        return {"request": {"method": "GET", "url": self.slow_url, "headers": {}, "receiveTimeoutMs": 10000}}

    def test_fast_answer_overtakes_two_slow_ones(self):
        with HeadlessHost(BINARY, TOOLS_DIR) as h:
            h.send(1, "app_http_request", self.slow_request())
            h.send(2, "app_http_request", self.slow_request())
            h.send(3, "core_status")
            lines = [h.read_line(timeout=15)]
            self.server.release.set()
            lines += h.read_lines(2, timeout=15)
            status, rest = h.finish()
        answers = [json.loads(line) for line in lines]
        self.assertEqual(
            answers[0],
            {
                "id": 3,
                "ok": {
                    "running": False,
                    "selected_node": "jp-tokyo-03",
                    "download_mbps": 0.0,
                    "upload_mbps": 0.0,
                    "latency_ms": 0,
                    "traffic_used_gb": 0.0,
                    "traffic_total_gb": 0.0,
                },
            },
        )
        self.assertEqual(sorted(answer["id"] for answer in answers[1:]), [1, 2])
        for answer in answers[1:]:
            with self.subTest(id=answer["id"]):
                self.assertNotIn("err", answer)
                self.assertEqual(answer["ok"]["status"], 200)
                self.assertEqual(answer["ok"]["body"], "slow reply")
                self.assertEqual(answer["ok"]["headers"]["content-type"], "text/plain")
        self.assertEqual((status, rest), (0, []))


if __name__ == "__main__":
    BINARY, TOOLS_DIR, rest = parse_arguments(sys.argv)
    unittest.main(argv=rest)
