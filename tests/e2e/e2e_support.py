"""Helpers the end-to-end scripts share: a free port for the core's mixed listener, and what
the stand-in macOS tools left in their state folder (their calls, networksetup's services)."""

import json
import os
import random
import socket

PROXY_KINDS = ("web", "secure", "socks")


def free_mixed_port():
    """A free loopback port in the range the core and the settings accept (20000 to 39999
    lie inside both), free a moment ago."""
    for port in random.sample(range(20000, 40000), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def tool_calls(state_dir, tool):
    """The argument lists of a stand-in tool's calls ("<tool>.calls"), oldest first."""
    path = os.path.join(state_dir, tool + ".calls")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def first_service(state_dir):
    """The first network service of the stand-in networksetup; None before its first run."""
    path = os.path.join(state_dir, "networksetup.json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        services = json.load(f).get("services", [])
    return services[0] if services else None


def proxy_points_at(state_dir, port):
    """Whether the web, secure and SOCKS proxies of the first service are on at 127.0.0.1:port."""
    service = first_service(state_dir)
    return service is not None and all(
        service[kind] == {"host": "127.0.0.1", "port": port, "on": True} for kind in PROXY_KINDS)


def proxy_off(state_dir):
    """Whether none of the three proxies of the first service is on."""
    service = first_service(state_dir)
    return service is None or not any(service[kind]["on"] for kind in PROXY_KINDS)
