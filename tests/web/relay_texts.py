#!/usr/bin/env python3
"""Prints the error texts the built back end's HTTP relay (app_http_request) gives for the
common network failures, so that the page tests' tables hold what libcurl really writes.

    python3 tests/web/relay_texts.py build/tools/qz-headless tests/support/tools
    python3 tests/web/relay_texts.py build/tools/qz-headless tests/support/tools \
        --check tests/web/relay_texts.json

The second form compares them with the texts the page tests use (numbers, such as ports and
milliseconds, aside) and fails on a difference; it exits 77 (skipped) where the namespaces
cannot be made.

It runs itself again in new user, network and mount namespaces (unshare -rnm): the network
there has nothing but its own loopback, and /etc/hosts and /etc/resolv.conf are replaced by
bind mounts seen only inside, so every name, address and name server below is local and
nothing of this machine's settings changes. The servers:

  refused        a loopback port nobody listens on
  unreachable    an address outside the loopback network (no route in the namespace)
  no such name   a name server on loopback that answers NXDOMAIN
  DNS time-out   a name server on loopback that never answers
  TLS closed     a server that reads the TLS greeting and closes
  TLS reset      a server that reads the TLS greeting and resets the connection
  TLS stalled    a server that accepts and never answers (the connect time-out ends it)
  certificate    a TLS server with a self-signed certificate
  unknown CA     a TLS server whose certificate a certificate authority signed that is not
                 among the trusted ones
  name mismatch  a TLS server whose trusted certificate is for another name
  expired        a TLS server whose trusted certificate has expired
  wrong version  a plain HTTP server spoken to with https://

The trusted authorities are replaced as the hosts file is: the system's CA bundle is bind
mounted over, inside the namespace only, with one made here.
  proxy 407      an HTTP proxy that answers CONNECT with 407
  read time-out  an HTTP server that sends its head and then stalls
"""

import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

NAME = "sub.example.test"


def serve(handler):
    """A loopback TCP server running `handler(conn)` for each connection; returns its port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return listener.getsockname()[1]


def close_after_hello(conn):
    conn.recv(4096)
    conn.close()


def reset_after_hello(conn):
    conn.recv(4096)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def stall(conn):
    conn.recv(4096)
    threading.Event().wait(60)


def proxy_407(conn):
    conn.recv(4096)
    conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                 b"Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n")
    threading.Event().wait(5)
    conn.close()


def head_then_stall(conn):
    conn.recv(4096)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial")
    threading.Event().wait(60)


def tls_server(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    def handler(conn):
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                tls.recv(4096)
        except (ssl.SSLError, OSError):
            pass  # The client refuses the certificate: that is the point.

    return serve(handler)


def http_answer(conn):
    conn.recv(4096)
    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    conn.close()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def issued(scratch, stem, ca, name, days):
    """A certificate for `name` that the authority `ca` (a path stem) signed, valid for `days`
    (a negative number gives one that has expired); returns (cert, key)."""
    key, csr, cert = (os.path.join(scratch, f"{stem}.{ext}") for ext in ("key", "csr", "pem"))
    ext = os.path.join(scratch, f"{stem}.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{name}\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", key, "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", str(days), "-extfile", ext, "-out", cert)
    return cert, key


def authority(scratch, stem):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=QZ test {stem}",
            "-keyout", os.path.join(scratch, f"{stem}.key"), "-out", os.path.join(scratch, f"{stem}.pem"))
    return os.path.join(scratch, stem)


def name_server(answering):
    """A UDP name server on 127.0.0.1:53 that answers NXDOMAIN while answering.is_set(), and
    otherwise never answers."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))

    def loop():
        while True:
            query, peer = sock.recvfrom(512)
            if not answering.is_set():
                continue
            # The query's id and question, flags "response, recursion available, NXDOMAIN".
            reply = query[:2] + b"\x81\x83" + query[4:6] + b"\x00\x00\x00\x00\x00\x00" + query[12:]
            sock.sendto(reply, peer)

    threading.Thread(target=loop, daemon=True).start()


def bind_over(path, text, scratch):
    copy = os.path.join(scratch, os.path.basename(path))
    with open(copy, "w") as f:
        f.write(text)
    subprocess.run(["mount", "--bind", copy, path], check=True)


def inside(binary, tools):
    from headless_host import HeadlessHost

    scratch = tempfile.mkdtemp(prefix="qz-relay-texts-")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    bind_over("/etc/hosts", f"127.0.0.1 localhost {NAME} proxy.example.test\n", scratch)
    bind_over("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", scratch)
    cert, key = os.path.join(scratch, "cert.pem"), os.path.join(scratch, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={NAME}", "-addext", f"subjectAltName=DNS:{NAME}",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)

    trusted, untrusted = authority(scratch, "trusted-ca"), authority(scratch, "untrusted-ca")
    with open(f"{trusted}.pem") as f:
        bind_over("/etc/ssl/certs/ca-certificates.crt", f.read(), scratch)

    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    refused_port = free.getsockname()[1]
    free.close()

    cases = [
        ("refused", f"https://{NAME}:{refused_port}/sub", {}),
        ("unreachable", "https://10.20.30.40/sub", {}),
        ("noSuchName", "https://nowhere.example.test/sub", {"dns": True}),
        ("dnsTimeout", "https://nowhere.example.test/sub", {"dns": False}),
        ("tlsClosed", f"https://{NAME}:{serve(close_after_hello)}/sub", {}),
        ("tlsReset", f"https://{NAME}:{serve(reset_after_hello)}/sub", {}),
        ("tlsStalled", f"https://{NAME}:{serve(stall)}/sub", {}),
        ("certificate", f"https://{NAME}:{tls_server(cert, key)}/sub", {}),
        ("unknownAuthority", f"https://{NAME}:{tls_server(*issued(scratch, 'unknown', untrusted, NAME, 2))}/sub", {}),
        ("nameMismatch", f"https://{NAME}:{tls_server(*issued(scratch, 'other', trusted, 'other.example.test', 2))}/sub", {}),
        ("expired", f"https://{NAME}:{tls_server(*issued(scratch, 'expired', trusted, NAME, -1))}/sub", {}),
        ("wrongVersion", f"https://{NAME}:{serve(http_answer)}/sub", {}),
        ("proxy407", f"https://{NAME}/sub", {"proxy": f"http://proxy.example.test:{serve(proxy_407)}"}),
        ("readTimeout", f"http://{NAME}:{serve(head_then_stall)}/sub", {}),
    ]
    answering = threading.Event()
    name_server(answering)
    out = {}
    for name, url, extra in cases:
        if "dns" in extra:
            if extra["dns"]:
                answering.set()
            else:
                answering.clear()
        request = {"method": "GET", "url": url, "headers": {},
                   "connectTimeoutMs": 2000, "receiveTimeoutMs": 3000}
        if "proxy" in extra:
            request["proxyUrl"] = extra["proxy"]
        with HeadlessHost(binary, tools) as host:
            host.send(1, "app_http_request", {"request": request})
            answer = json.loads(host.read_line(timeout=60))
            host.finish()
        out[name] = answer.get("err", answer.get("ok"))
    shutil.rmtree(scratch, ignore_errors=True)
    return out


def masked(text):
    return re.sub(r"\d+", "N", text)


def main():
    args = sys.argv[1:]
    check = None
    if len(args) == 4 and args[2] == "--check":
        check = os.path.abspath(args[3])
    elif len(args) != 2:
        sys.exit(f"usage: {sys.argv[0]} QZ_HEADLESS TOOLS_DIR [--check TEXTS.json]")
    binary, tools = os.path.abspath(args[0]), os.path.abspath(args[1])
    if os.environ.get("QZ_RELAY_TEXTS_INSIDE") != "1":
        probe = subprocess.run(["unshare", "-rnm", "true"], capture_output=True)
        if probe.returncode != 0:
            print("user and network namespaces are not available here:",
                  probe.stderr.decode(errors="replace").strip())
            sys.exit(77)
        env = dict(os.environ, QZ_RELAY_TEXTS_INSIDE="1")
        sys.exit(subprocess.run(["unshare", "-rnm", sys.executable, os.path.abspath(__file__)]
                                + sys.argv[1:], env=env).returncode)
    out = inside(binary, tools)
    print(json.dumps(out, ensure_ascii=False, indent=2))
    if check is None:
        return
    with open(check, encoding="utf-8") as f:
        want = json.load(f)
    wrong = [name for name in sorted(set(want) | set(out))
             if masked(str(want.get(name))) != masked(str(out.get(name)))]
    for name in wrong:
        print(f"{name}: the tests hold {want.get(name)!r}, the relay gives {out.get(name)!r}")
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
