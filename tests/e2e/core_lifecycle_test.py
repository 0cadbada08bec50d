#!/usr/bin/env python3
"""qz-headless runs the core's whole life with the stand-in core and the stand-in macOS tools.

Setup, start, a request through the core's mixed port to a loopback server, the live proxy
groups, a proxy change, a delay test, the providers, a geo-data update and the stop, with the
stand-in networksetup's state checked after each step; and the exit path at the end of input
stopping a running session.

Run: core_lifecycle_test.py QZ_HEADLESS TOOLS_DIR (CTest also sets QZ_TESTCORE_PATH)
"""

import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest
import urllib.request

from core_bundle import write_core_bundle
from e2e_support import free_mixed_port, proxy_off, proxy_points_at
from headless_host import HeadlessHost, parse_arguments

BINARY = None
TOOLS_DIR = None

SUBSCRIPTION = """mixed-port: 7890
mode: rule
dns:
  enable: false
proxies:
  - {name: node-a, type: socks5, server: 127.0.0.1, port: 1}
  - {name: node-b, type: http, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: 代理模式, type: select, proxies: [手动选择, DIRECT]}
  - {name: 手动选择, type: select, proxies: [node-a, node-b]}
  - {name: 漏网之鱼, type: select, proxies: [代理模式, DIRECT]}
proxy-providers:
  remote:
    type: http
    url: "%s"
    interval: 3600
rules:
  - MATCH,漏网之鱼
"""


class TargetHandler(http.server.BaseHTTPRequestHandler):
    provider_fetches = 0

    def do_GET(self):
        if self.path == "/hello":
            body = b"hello"
        elif self.path == "/provider.yaml":
            TargetHandler.provider_fetches += 1
            body = b"proxies:\n  - {name: remote-1, type: socks5, server: 127.0.0.1, port: 3}\n"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_HEAD(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def get_through_proxy(port, url):
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % port}))
    with opener.open(url, timeout=10) as response:
        return response.read().decode()


class Session:
    """One host and the answers to its numbered requests."""

    def __init__(self, host):
        self.host = host
        self.next_id = 1
        self.other_lines = []

    def call(self, cmd, args=None, timeout=60):
        request_id = self.next_id
        self.next_id += 1
        self.host.send(request_id, cmd, args)
        while True:
            message = json.loads(self.host.read_line(timeout))
            if message.get("id") == request_id:
                return message
            self.other_lines.append(message)

    def ok(self, cmd, args=None):
        message = self.call(cmd, args)
        if "ok" not in message:
            raise AssertionError("%s failed: %s" % (cmd, message.get("err")))
        return message["ok"]


class CoreLifecycleTest(unittest.TestCase):
    def setUp(self):
        self.resources = tempfile.mkdtemp(prefix="qz-e2e-resources-")
        write_core_bundle(self.resources)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TargetHandler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.resources, ignore_errors=True)

    def host(self):
        return HeadlessHost(BINARY, TOOLS_DIR, args=["--resource-dir", self.resources])

    def setup_args(self, port):
        return {"args": {"configYaml": SUBSCRIPTION % (self.base + "/provider.yaml"),
                         "mixedPort": port}}

    def test_the_session_road(self):
        port = free_mixed_port()
        with self.host() as h:
            s = Session(h)
            setup = s.ok("core_setup", self.setup_args(port))
            self.assertEqual(setup["mixedPort"], port)
            self.assertTrue(proxy_off(h.state_dir))
            with open(os.path.join(h.data_dir(), "config.yaml")) as f:
                self.assertTrue(f.read().startswith("ORVANE_CORE_CONFIG_V1:"))

            started = s.ok("core_start", {"nodeId": "sg-lion-01"})
            self.assertEqual((started["running"], started["selected_node"]), (True, "sg-lion-01"))
            self.assertTrue(proxy_points_at(h.state_dir, port))
            self.assertFalse(os.path.exists(os.path.join(h.data_dir(), "config.runtime.yaml")))
            self.assertEqual(get_through_proxy(port, self.base + "/hello"), "hello")

            groups = json.loads(s.ok("core_get_proxy_groups")["groups"])
            self.assertEqual(groups[0]["name"], "GLOBAL")
            manual = next(g for g in groups if g["name"] == "手动选择")
            self.assertEqual(manual["type"], "Selector")

            self.assertIsNone(s.ok("core_change_proxy",
                                   {"args": {"groupName": "手动选择", "proxyName": "node-b"}}))
            groups = json.loads(s.ok("core_get_proxy_groups")["groups"])
            self.assertEqual(next(g for g in groups if g["name"] == "手动选择")["now"], "node-b")
            self.assertIn({"shell": "refresh_tray"}, s.other_lines)
            self.assertTrue(proxy_points_at(h.state_dir, port))

            delay = json.loads(s.ok("core_test_delay", {"args": {
                "proxyName": "node-a", "testUrl": self.base + "/hello", "timeout": 3000}})["delay"])
            self.assertEqual((delay["name"], delay["url"]), ("node-a", self.base + "/hello"))
            self.assertGreater(delay["value"], 0)

            providers = json.loads(s.ok("core_get_external_providers")["providers"])
            self.assertIn("remote", providers)
            self.assertIsNone(s.ok("core_update_external_provider",
                                   {"args": {"providerName": "remote"}}))
            self.assertEqual(TargetHandler.provider_fetches, 1)
            self.assertIsNone(s.ok("core_update_geo_data", {"args": {}}))
            self.assertTrue(proxy_points_at(h.state_dir, port))

            stopped = s.ok("core_stop")
            self.assertFalse(stopped["running"])
            self.assertTrue(proxy_off(h.state_dir))
            with self.assertRaises(OSError):
                get_through_proxy(port, self.base + "/hello")
            status, _ = h.finish(timeout=30)
        self.assertEqual(status, 0)

    def test_the_end_of_input_stops_a_running_session(self):
        port = free_mixed_port()
        with self.host() as h:
            s = Session(h)
            s.ok("core_setup", self.setup_args(port))
            s.ok("core_start")
            self.assertTrue(proxy_points_at(h.state_dir, port))
            status, _ = h.finish(timeout=30)
            self.assertEqual(status, 0)
            self.assertTrue(proxy_off(h.state_dir))
            with self.assertRaises(OSError):
                get_through_proxy(port, self.base + "/hello")


if __name__ == "__main__":
    BINARY, TOOLS_DIR, rest = parse_arguments(sys.argv)
    unittest.main(argv=rest)
