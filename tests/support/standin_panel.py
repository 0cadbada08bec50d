#!/usr/bin/python3
"""A stand-in for the service's panel on loopback, for end-to-end tests and scripts/demo.

It answers the part of the panel's API that the page uses (site settings, sign-in, user info,
the subscription), serves a paced download at "/__traffic?bytes=N&rate=R" for a client behind
the core's mixed port, and serves the subscription document: tests/fixtures/config/service-basic.yaml
with every proxy server pointed at 127.0.0.1, the groups' test URLs pointed at this panel and
the remote providers left out, so that nothing outside loopback is named, and without the DNS
listen address (port 53). Every request is appended to a record file as one JSON line (the
password is recorded as its length only).

It also stands in for the outside endpoints of a test build: the delay probe (HEAD or GET
"/generate_204" answers 204) and the line tests' speed-test endpoint (GET "/__down?bytes=N"
streams N zero bytes at LINE_RATE bytes per second, POST "/__up" reads the body, plain or
chunked, at the same pace and discards it). The client asks for both over https, so with a TLS folder the panel
makes a test authority and a certificate for 127.0.0.1 there (with openssl) and answers TLS on
the same port: a connection whose first byte opens a TLS handshake is served over TLS.
loopback_endpoints() gives the environment that points a test build at all of this.

Usage: standin_panel.py [--port N] [--record FILE] [--email E] [--password P]
                        [--tls-dir DIR [--env-file FILE]]
Prints "listening http://127.0.0.1:<port>" once it answers; with --env-file, loopback_endpoints()
is written there first, one NAME=VALUE a line."""

import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

import yaml

from test_authority import make_certificates

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "fixtures", "config", "service-basic.yaml")
AUTH_DATA = "Bearer standin-auth-7f3a"
SUB_TOKEN = "standin-sub-token-91c2"
GIB = 1024 ** 3
# The line tests' pace, both ways: 100 Mbit/s, so the page's 50 MB download takes about four
# seconds, its rate display moves on every progress event, and the upload shows a line's speed.
LINE_RATE = 12_500_000
# The CDN scan's ranges in a test build: loopback addresses, where no edge server answers.
SCAN_CIDRS = "127.0.0.0/22"


def subscription_yaml(origin):
    with open(FIXTURE, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    for group in doc.get("proxy-groups", []):
        # A group's own test URL would name a public probe host; an empty one stays empty (the
        # client's default probe).
        if group.get("url"):
            group["url"] = f"{origin}/generate_204"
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

    def __init__(self, port, record, email, password, handler=None, tls_dir=None):
        super().__init__(("127.0.0.1", port), handler or Handler)
        self.record_path = record
        self.email = email
        self.password = password
        self.lock = threading.Lock()
        self.yaml = subscription_yaml(self.origin)
        self.used = [2 * GIB, 8 * GIB]
        self.ca_file = None
        self.tls = None
        if tls_dir:
            self.ca_file, cert, key = make_certificates(tls_dir, "QZ Stand-in Panel Test CA")
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(cert, key)

    @property
    def host(self):
        return f"127.0.0.1:{self.server_address[1]}"

    @property
    def origin(self):
        return f"http://{self.host}"

    def loopback_endpoints(self):
        """The environment under which a test build of qz sends its delay probes and line tests
        to this panel (over TLS, trusting its authority) and scans loopback addresses only."""
        if not self.ca_file:
            raise RuntimeError("the panel answers the probes and line tests only with a TLS folder")
        return {"QZ_TEST_PROBE_HOST": self.host, "QZ_TEST_ALT_PROBE_HOST": self.host,
                "QZ_TEST_SPEED_TEST_HOST": self.host, "QZ_TEST_EXTRA_CA_FILE": self.ca_file,
                "QZ_TEST_CF_CIDRS": SCAN_CIDRS}

    def finish_request(self, request, client_address):
        if self.tls:
            request.settimeout(30)
            try:
                first = request.recv(1, socket.MSG_PEEK)
            except OSError:
                return
            if first == b"\x16":  # A TLS handshake record.
                try:
                    conn = self.tls.wrap_socket(request, server_side=True)
                except OSError:
                    return
                try:
                    self.RequestHandlerClass(conn, client_address, self)
                finally:
                    conn.close()
                return
            request.settimeout(None)
        super().finish_request(request, client_address)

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

    def no_content(self):
        self.send_response(204)
        self.end_headers()

    def json(self, status, value):
        self.answer(status, json.dumps(value, ensure_ascii=False))

    def authorized(self):
        if self.headers.get("Authorization") == AUTH_DATA:
            return True
        self.json(403, {"message": "未登录或登陆已过期"})
        return False

    def note(self, url, extra=None):
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "authorization": self.headers.get("Authorization") == AUTH_DATA,
                 "tls": isinstance(self.connection, ssl.SSLSocket)}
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
        if url.path == "/generate_204":
            return self.no_content()
        if url.path == "/__down":
            return self.traffic({"bytes": query.get("bytes", ["0"]), "rate": [str(LINE_RATE)]})
        if url.path == "/api/v1/client/subscribe":
            if query.get("token") != [SUB_TOKEN]:
                return self.json(403, {"message": "订阅令牌无效"})
            expire = int(time.time()) + 30 * 86400
            info = f"upload={s.used[0]}; download={s.used[1]}; total={100 * GIB}; expire={expire}"
            return self.answer(200, s.yaml, "text/yaml; charset=utf-8",
                               [("subscription-userinfo", info)])
        return self.json(404, {"message": "Not Found"})

    def do_HEAD(self):
        url = urllib.parse.urlsplit(self.path)
        self.note(url)
        if url.path == "/generate_204":
            self.no_content()
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def traffic(self, query):
        """A body of `bytes` zero bytes sent at about `rate` bytes per second: something for a
        client behind the core's mixed port to download while the rates are watched, and the
        line tests' download. At most 1 GiB."""
        total = max(min(int(query.get("bytes", ["1048576"])[0]), 1 << 30), 0)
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
        except OSError:  # The client went away (the line test stops reading at its limit).
            pass
        return None

    def discard_body(self, rate):
        """Reads the request body to its end, by its length or in chunked encoding, keeping
        nothing, at about `rate` bytes per second, so an upload sees a line of that speed
        rather than loopback's; returns the number of body bytes."""
        pace = {"read": 0, "started": time.monotonic()}
        count = 0
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # Trailer lines.
                    return count
                count += self.drain(size, rate, pace)
                self.rfile.readline()
        return self.drain(int(self.headers.get("Content-Length") or 0), rate, pace)

    def drain(self, length, rate, pace):
        """Reads `length` body bytes, sleeping whenever the whole body's `pace` runs ahead."""
        read = 0
        while read < length:
            piece = self.rfile.read(min(length - read, rate // 10, 1 << 18))
            if not piece:
                break
            read += len(piece)
            pace["read"] += len(piece)
            ahead = pace["read"] / rate - (time.monotonic() - pace["started"])
            if ahead > 0:
                time.sleep(ahead)
        return read

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/__up":
            received = self.discard_body(LINE_RATE)
            self.note(url, {"body_bytes": received})
            return self.answer(200, "ok", "text/plain")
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
    parser.add_argument("--tls-dir", default="", help="where the test authority is made")
    parser.add_argument("--env-file", default="", help="receives loopback_endpoints()")
    args = parser.parse_args()
    panel = Panel(args.port, args.record, args.email, args.password, tls_dir=args.tls_dir or None)
    if args.env_file:
        with open(args.env_file, "w", encoding="utf-8") as f:
            f.writelines(f"{name}={value}\n" for name, value in panel.loopback_endpoints().items())
    print(f"listening {panel.origin}", flush=True)
    try:
        panel.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
