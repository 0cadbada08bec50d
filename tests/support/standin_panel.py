#!/usr/bin/python3
"""A stand-in for the service's panel on loopback, for end-to-end tests and scripts/demo.

It answers the part of the panel's API that the page uses (site settings, sign-in, user info,
the subscription), serves a paced download at "/__traffic?bytes=N&rate=R" for a client behind
the core's mixed port, and serves the subscription document: tests/fixtures/config/service-basic.yaml
with every proxy server pointed at 127.0.0.1 and the remote providers left out, so that nothing
outside loopback is named, and without the DNS listen address (port 53). Every request is
appended to a record file as one JSON line (the password is recorded as its length only).

Usage: standin_panel.py [--port N] [--record FILE] [--email E] [--password P]
Prints "listening http://127.0.0.1:<port>" once it answers."""

import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "fixtures", "config", "service-basic.yaml")
AUTH_DATA = "Bearer standin-auth-7f3a"
SUB_TOKEN = "standin-sub-token-91c2"
GIB = 1024 ** 3


def subscription_yaml():
    with open(FIXTURE, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    for proxy in doc.get("proxies", []):
        proxy["server"] = "127.0.0.1"
        proxy.pop("sni", None)
        proxy.pop("dialer-proxy", None)
        if isinstance(proxy.get("ws-opts"), dict):
            proxy["ws-opts"].pop("headers", None)
    dns = doc.get("dns")
    if isinstance(dns, dict):
        dns["nameserver"] = ["127.0.0.1"]
        dns.pop("nameserver-policy", None)
        # Port 53 needs root on Linux and there is one per machine (two cores started at once
        # would fight over it): without a listen address the core serves no DNS, which nothing
        # on loopback needs.
        dns.pop("listen", None)
    # Remote providers and the rules that use them would name hosts outside loopback.
    doc.pop("proxy-providers", None)
    doc.pop("rule-providers", None)
    rules = doc.pop("rule", None) or doc.pop("rules", None) or []
    doc["rules"] = [r for r in rules if not r.startswith(("RULE-SET,", "GEOIP,"))]
    return yaml.safe_dump(doc, allow_unicode=True, sort_keys=False)


class Panel(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, record, email, password, handler=None):
        super().__init__(("127.0.0.1", port), handler or Handler)
        self.record_path = record
        self.email = email
        self.password = password
        self.lock = threading.Lock()
        self.yaml = subscription_yaml()
        self.used = [2 * GIB, 8 * GIB]

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def record(self, entry):
        if not self.record_path:
            return
        with self.lock, open(self.record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "standin-panel/1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", headers=()):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def json(self, status, value):
        self.answer(status, json.dumps(value, ensure_ascii=False))

    def authorized(self):
        if self.headers.get("Authorization") == AUTH_DATA:
            return True
        self.json(403, {"message": "未登录或登陆已过期"})
        return False

    def note(self, url, extra=None):
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "authorization": self.headers.get("Authorization") == AUTH_DATA}
        entry.update(extra or {})
        self.server.record(entry)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        self.note(url)
        s = self.server
        if url.path == "/api/v1/guest/comm/config":
            return self.json(200, {"data": {"app_description": "QZ 测试面板", "is_email_verify": 0}})
        if url.path == "/api/v1/user/info":
            if self.authorized():
                self.json(200, {"data": {"email": s.email, "transfer_enable": 100 * GIB,
                                         "expired_at": int(time.time()) + 30 * 86400,
                                         "plan_id": 1, "balance": 0}})
            return None
        if url.path == "/api/v1/user/getSubscribe":
            if self.authorized():
                self.json(200, {"data": {
                    "subscribe_url": f"{s.origin}/api/v1/client/subscribe?token={SUB_TOKEN}",
                    "token": SUB_TOKEN, "u": s.used[0], "d": s.used[1],
                    "transfer_enable": 100 * GIB, "expired_at": int(time.time()) + 30 * 86400,
                    "plan": {"id": 1, "name": "标准套餐"}}})
            return None
        if url.path == "/__traffic":
            return self.traffic(query)
        if url.path == "/api/v1/client/subscribe":
            if query.get("token") != [SUB_TOKEN]:
                return self.json(403, {"message": "订阅令牌无效"})
            expire = int(time.time()) + 30 * 86400
            info = f"upload={s.used[0]}; download={s.used[1]}; total={100 * GIB}; expire={expire}"
            return self.answer(200, s.yaml, "text/yaml; charset=utf-8",
                               [("subscription-userinfo", info)])
        return self.json(404, {"message": "Not Found"})

    def traffic(self, query):
        """A body of `bytes` zero bytes sent at about `rate` bytes per second: something for a
        client behind the core's mixed port to download while the rates are watched."""
        total = min(int(query.get("bytes", ["1048576"])[0]), 1 << 30)
        rate = max(int(query.get("rate", ["262144"])[0]), 1024)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(total))
        self.end_headers()
        chunk = bytes(min(rate // 10, 65536) or 1)
        sent = 0
        started = time.monotonic()
        try:
            while sent < total:
                piece = chunk[: total - sent]
                self.wfile.write(piece)
                sent += len(piece)
                ahead = sent / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return None

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace")
        if url.path != "/api/v1/passport/auth/login":
            self.note(url)
            return self.json(404, {"message": "Not Found"})
        if (self.headers.get("Content-Type") or "").startswith("application/json"):
            try:
                form = json.loads(raw)
            except ValueError:
                form = {}
        else:
            form = {k: v[0] for k, v in urllib.parse.parse_qs(raw).items()}
        email, password = str(form.get("email", "")), str(form.get("password", ""))
        self.note(url, {"email": email, "password_length": len(password)})
        if email != self.server.email or password != self.server.password:
            return self.json(422, {"message": "邮箱或密码错误"})
        return self.json(200, {"data": {"token": SUB_TOKEN, "is_admin": 0, "auth_data": AUTH_DATA}})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", default="")
    parser.add_argument("--email", default="demo@example.com")
    parser.add_argument("--password", default="demo-password")
    args = parser.parse_args()
    panel = Panel(args.port, args.record, args.email, args.password)
    print(f"listening {panel.origin}", flush=True)
    try:
        panel.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
