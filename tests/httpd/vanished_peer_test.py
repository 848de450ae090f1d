#!/usr/bin/env python3
"""Peers that vanish are noticed; live ones, however slow, are kept.

The service runs in a network namespace of its own, with two client
namespaces linked to it. Through the first, a client starts an upload, a
download it stops reading and an idle keep-alive connection; then that
host vanishes (nftables drops every packet in its namespace, as when it
loses power). Through the second, a live client sends an upload's body a
byte a second and another reads a download slowly through a small window.

Each accepted socket must carry the service's keep-alive settings (TCP
keep-alive after a minute of silence, and TCP_USER_TIMEOUT of two minutes).
So that the test takes seconds rather than minutes, it then shortens those
timers on the server's own sockets (through pidfd_getfd) to a second or
three. The vanished host's connections must then end: the upload fails and
its temporary file goes, and the server's descriptor count returns to what
it was before them; the live clients' transfers complete intact.

usage: vanished_peer_test.py CRIBWELL_EXECUTABLE
Exits 77 (skipped) when not run as root.
"""
import ctypes
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

SO_ACCEPTCONN = 30
CLONE_NEWNET = 0x40000000
SYS_PIDFD_OPEN = 434
SYS_PIDFD_GETFD = 438
# What the service sets on every accepted connection.
SERVICE_KEEPALIVE = {"idle": 60, "interval": 10, "probes": 6, "user_timeout_ms": 120000}
# What the test shortens them to.
FAST_KEEPALIVE = {"idle": 1, "interval": 1, "probes": 2, "user_timeout_ms": 3000}
BIG = 8 << 20
PORT = 8080

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_for(what, condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.05)


class Net:
    """The server's namespace and two client namespaces, each on a veth."""

    def __init__(self):
        tag = os.getpid() % 100000
        self.server = f"cwvp{tag}s"
        self.clients = [f"cwvp{tag}a", f"cwvp{tag}b"]
        net = 1 + os.getpid() % 250
        self.server_addr = [f"10.253.{net}.1", f"10.253.{net}.5"]
        self.client_addr = [f"10.253.{net}.2", f"10.253.{net}.6"]
        self.made = []
        for ns in [self.server] + self.clients:
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        for i, ns in enumerate(self.clients):
            here, there = f"cwvp{tag}{i}s", f"cwvp{tag}{i}c"
            run("ip", "link", "add", here, "netns", self.server, "type", "veth", "peer", "name", there,
                "netns", ns)
            run("ip", "-n", self.server, "addr", "add", self.server_addr[i] + "/30", "dev", here)
            run("ip", "-n", ns, "addr", "add", self.client_addr[i] + "/30", "dev", there)
            run("ip", "-n", self.server, "link", "set", here, "up")
            run("ip", "-n", ns, "link", "set", there, "up")

    def vanish(self, i):
        """Every packet in and out of client namespace i is dropped."""
        rules = ("table inet vanish {\n"
                 "  chain incoming { type filter hook input priority 0; policy drop; }\n"
                 "  chain outgoing { type filter hook output priority 0; policy drop; }\n"
                 "}\n")
        subprocess.run(["ip", "netns", "exec", self.clients[i], "nft", "-f", "-"], input=rules.encode(),
                       check=True)

    def enter(self, i):
        """Moves the calling thread into client namespace i."""
        fd = os.open(f"/run/netns/{self.clients[i]}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                fail("setns: " + os.strerror(ctypes.get_errno()))
        finally:
            os.close(fd)

    def remove(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def in_namespace(net, i, work):
    """Runs work() on a thread inside client namespace i; gives its result."""
    out = {}

    def body():
        net.enter(i)
        try:
            out["value"] = work()
        except BaseException as exc:  # reported by the caller
            out["error"] = exc

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def request(method, target, headers=(), length=None):
    lines = [f"{method} {target} HTTP/1.1", "Host: x"] + list(headers)
    if length is not None:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_answer(sock):
    """Status, headers and body of one answer with a Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            raise ConnectionError("closed before the header")
        data += piece
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        piece = sock.recv(1 << 20)
        if not piece:
            raise ConnectionError("closed in the body")
        body += piece
    return int(lines[0].split()[1]), headers, body


def server_sockets(pid):
    """The server's accepted connections: {(peer host, peer port): fd in the test}."""
    pidfd = libc.syscall(SYS_PIDFD_OPEN, pid, 0)
    if pidfd < 0:
        fail("pidfd_open: " + os.strerror(ctypes.get_errno()))
    found = {}
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                continue
            s = socket.socket(fileno=fd)
            try:
                if s.type != socket.SOCK_STREAM or s.getsockopt(socket.SOL_SOCKET, SO_ACCEPTCONN):
                    s.close()
                    continue
                found[s.getpeername()[:2]] = s
            except OSError:
                s.close()
    finally:
        os.close(pidfd)
    return found


def peers(pid):
    """The peers of the server's accepted connections."""
    found = server_sockets(pid)
    for s in found.values():
        s.close()
    return set(found)


def keepalive_of(s):
    return {
        "idle": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
        "interval": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
        "probes": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT),
        "user_timeout_ms": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT),
    } if s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) else None


def set_keepalive(s, k):
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, k["idle"])
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, k["interval"])
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, k["probes"])
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT, k["user_timeout_ms"])


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def main():
    exe = sys.argv[1]
    if os.geteuid() != 0:
        print("SKIP: needs root for network namespaces")
        sys.exit(77)
    net = Net()
    work = tempfile.mkdtemp(prefix="cribwell-vanish-")
    server = None
    try:
        env = dict(os.environ, CRIBWELL_ADDR=f":{PORT}", CRIBWELL_DIR=work)
        log = open(os.path.join(work, "log"), "w+")
        server = subprocess.Popen(["ip", "netns", "exec", net.server, exe, "serve"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=log)
        wait_for("the service to listen", lambda: "cribwell listening" in open(log.name).read())
        storage = os.path.join(work, "content")
        pid = server.pid  # ip netns exec becomes the service
        gone_host, live_host = net.server_addr

        big = os.urandom(BIG)

        def connect(host):
            return socket.create_connection((host, PORT), timeout=30)

        def store_big():
            s = connect(live_host)
            s.sendall(request("POST", "/artifact?id=big", length=len(big)) + big)
            status, _, _ = read_answer(s)
            s.close()
            return status

        if in_namespace(net, 1, store_big) != 201:
            fail("could not store the big artifact")
        before = descriptors(pid)

        # Through the host that will vanish: an upload that stops halfway,
        # a download that is not read, and an idle keep-alive connection.
        def start_doomed():
            up = connect(gone_host)
            up.sendall(request("POST", "/artifact?id=cut", length=10 << 20) + b"x" * 65536)
            down = connect(gone_host)
            down.sendall(request("GET", "/artifact?id=big"))
            idle = connect(gone_host)
            idle.sendall(request("GET", "/artifact?id=none"))
            read_answer(idle)
            return [up, down, idle]

        doomed = in_namespace(net, 0, start_doomed)
        wait_for("the temporary file of the cut upload",
                 lambda: any(n.startswith("cut.tmp-") for n in os.listdir(storage)))

        # Through the live host, over the whole test: an upload sent a byte
        # a second, and a download read slowly through a small window.
        live_results = {}
        live_started = threading.Barrier(3)

        def slow_upload():
            net.enter(1)
            body = b"slowbody"
            up = connect(live_host)
            up.sendall(request("POST", "/artifact?id=slow", length=len(body)))
            live_started.wait()
            for byte in body:
                time.sleep(1)
                up.sendall(bytes([byte]))
            live_results["upload"] = read_answer(up)[0]
            up.close()

        def slow_download():
            net.enter(1)
            down = socket.socket()
            down.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            down.settimeout(30)
            down.connect((live_host, PORT))
            down.sendall(request("GET", "/artifact?id=big"))
            live_started.wait()
            data = b""
            while b"\r\n\r\n" not in data:
                data += down.recv(16384)
            body = data.split(b"\r\n\r\n", 1)[1]
            while len(body) < len(big):
                piece = down.recv(16384)
                if not piece:
                    break
                body += piece
                time.sleep(0.02)
            live_results["download"] = hashlib.sha256(body).digest()
            down.close()

        live_threads = [threading.Thread(target=slow_upload), threading.Thread(target=slow_download)]
        for t in live_threads:
            t.start()
        live_started.wait(30)
        wait_for("the server to accept every connection", lambda: len(peers(pid)) >= 5)

        sockets = server_sockets(pid)
        for peer, s in sockets.items():
            got = keepalive_of(s)
            if got != SERVICE_KEEPALIVE:
                fail(f"connection from {peer}: keep-alive {got}, expected {SERVICE_KEEPALIVE}")
            set_keepalive(s, FAST_KEEPALIVE)
            s.close()

        net.vanish(0)
        wait_for("the vanished host's upload to fail and its temporary file to go",
                 lambda: not any(n.startswith("cut.tmp-") for n in os.listdir(storage)))
        wait_for("the vanished host's connections to close",
                 lambda: not any(peer[0] == net.client_addr[0] for peer in peers(pid)))
        for t in live_threads:
            t.join(90)
            if t.is_alive():
                fail("the live clients did not finish")
        if live_results.get("upload") != 201:
            fail(f"the slow live upload answered {live_results.get('upload')}")
        if live_results.get("download") != hashlib.sha256(big).digest():
            fail("the slow live download did not arrive intact")
        wait_for("the descriptor count to return", lambda: descriptors(pid) <= before)
        for s in doomed:
            s.close()

        server.terminate()
        if server.wait(30) != 0:
            fail(f"the service exited with {server.returncode}")
        text = open(log.name).read()
        if "Sanitizer" in text or "runtime error:" in text:
            fail("sanitizer report:\n" + text[-4000:])
        print("PASS: the vanished host's connections ended, the live ones completed")
    finally:
        if server and server.poll() is None:
            server.kill()
            server.wait()
        net.remove()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
