#!/usr/bin/env python3
"""Scale-out through the shipped HAProxy configuration.

Checks that the file is valid appended to Debian's /etc/haproxy/haproxy.cfg,
then starts three cribwell instances and HAProxy (deploy/haproxy/cribwell.cfg
with loopback addresses of its own) and checks, through the front:
  - the API document and the documentation UI;
  - 300 ids uploaded through the front land on exactly one instance each,
    spread within reason;
  - encoded variants of one id (key and value encodings, pieces the service
    drops around it) reach the artifact uploaded under another variant;
  - a 256 MiB upload with "Expect: 100-continue" and its download arrive
    intact (SHA-256) while the proxy's memory stays far below the body size;
  - a fourth instance takes over about a quarter of the ids, and only those;
  - with one instance stopped its ids fail with 5xx, all others still work;
  - every instance ends cleanly on SIGTERM (under the sanitizer build too).

usage: scaleout_test.py CRIBWELL_EXECUTABLE HAPROXY_CONFIG
"""
import hashlib
import http.client
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
BIG_SIZE = 256 * MIB
PROXY_PEAK_MEMORY_LIMIT = 64 * MIB


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_answering(port, what, process):
    for _ in range(200):
        if process.poll() is not None:
            fail(f"{what} exited with {process.returncode} while starting")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    fail(f"{what} does not accept connections on port {port}")


class Instance:
    def __init__(self, number, executable, root):
        self.number = number
        self.port = free_port()
        self.dir = os.path.join(root, f"instance{number}")
        self.log = open(os.path.join(root, f"instance{number}.log"), "wb")
        env = dict(os.environ, CRIBWELL_ADDR=f"127.0.0.1:{self.port}", CRIBWELL_DIR=self.dir)
        self.process = subprocess.Popen([executable, "serve"], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        wait_until_answering(self.port, f"instance {number}", self.process)

    def stop(self):
        """Stops the instance as a service manager would; gives its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=60)
        return self.process.returncode

    def stop_cleanly(self):
        status = self.stop()
        if status != 0:
            self.log.flush()
            with open(self.log.name, errors="replace") as f:
                tail = "".join(f.readlines()[-20:])
            fail(f"instance {self.number} ended with status {status} on SIGTERM:\n{tail}")


class Proxy:
    """HAProxy running the shipped configuration with this test's addresses."""

    def __init__(self, template_path, root, instances):
        self.port = free_port()
        config = rewrite_config(open(template_path).read(), self.port, instances)
        global_path = os.path.join(root, "global.cfg")
        config_path = os.path.join(root, "cribwell.cfg")
        with open(global_path, "w") as f:
            f.write("global\n    maxconn 4096\n    log stdout format raw local0\n")
        with open(config_path, "w") as f:
            f.write(config)
        self.log_path = os.path.join(root, f"haproxy-{self.port}.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(["haproxy", "-db", "-f", global_path, "-f", config_path],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        wait_until_answering(self.port, "haproxy", self.process)

    def peak_memory(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        fail("no VmHWM for haproxy")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


def rewrite_config(text, front_port, instances):
    """The shipped configuration with the front on front_port and, in every
    backend, one server line per instance in place of the example ones (the
    options of the backend's first example line are kept)."""
    out = []
    binds = 0
    backends_with_servers = set()
    backend = None
    server_line = re.compile(r"^(\s*)server\s+\S+\s+\S+\s+id\s+\d+(.*)$")
    for line in text.splitlines():
        stripped = line.strip()
        if re.match(r"^(frontend|backend|defaults|listen|global)\b", stripped):
            backend = stripped.split()[1] if stripped.startswith("backend") else None
        if stripped.startswith("bind "):
            binds += 1
            line = f"    bind 127.0.0.1:{front_port}"
        match = server_line.match(line)
        if match:
            if backend in backends_with_servers:
                continue
            backends_with_servers.add(backend)
            indent, options = match.groups()
            for instance in instances:
                out.append(f"{indent}server cribwell{instance.number} 127.0.0.1:{instance.port} "
                           f"id {instance.number}{options}")
            continue
        out.append(line)
    if binds != 1 or backends_with_servers != {"cribwell_by_id", "cribwell_any"}:
        fail(f"unexpected shape of the shipped configuration: {binds} bind lines, "
             f"server lines in {sorted(b for b in backends_with_servers if b)}")
    return "\n".join(out) + "\n"


def request(port, method, target, body=None, headers=None):
    """One request on a fresh connection: (status, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request(method, target, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def upload(port, query, body):
    status, answer = request(port, "POST", "/artifact?" + query, body,
                             {"Content-Type": "application/octet-stream"})
    if status not in (200, 201):
        fail(f"upload ?{query} through port {port}: {status} {answer[:200]!r}")


def holders(instances, query):
    """The instances that serve GET /artifact?query directly, with bodies."""
    found = {}
    for instance in instances:
        if instance.process.poll() is not None:
            continue
        status, body = request(instance.port, "GET", "/artifact?" + query)
        if status == 200:
            found[instance.number] = body
        elif status != 404:
            fail(f"instance {instance.number} answered {status} for ?{query}")
    return found


def body_of(artifact_id):
    return f"artifact {artifact_id}\n".encode() * 8


# --- checks ---------------------------------------------------------------

def check_documentation(proxy, instances):
    for target, needle in (("/openapi.yaml", b"openapi:"), ("/swagger/", b"<html"),
                           ("/swagger/swagger-ui.css", b"swagger-ui")):
        status, body = request(proxy.port, "GET", target)
        direct_status, direct_body = request(instances[0].port, "GET", target)
        if status != 200 or needle not in body or body != direct_body:
            fail(f"GET {target} through the front: {status}, {len(body)} bytes "
                 f"(directly {direct_status}, {len(direct_body)} bytes)")
    print("ok: API document and documentation UI through the front")


def check_ids_spread(proxy, instances, ids):
    owner = {}
    for artifact_id in ids:
        upload(proxy.port, "id=" + artifact_id, body_of(artifact_id))
    for artifact_id in ids:
        found = holders(instances, "id=" + artifact_id)
        if len(found) != 1:
            fail(f"{artifact_id} is on instances {sorted(found)}, not exactly one")
        (number, body), = found.items()
        if body != body_of(artifact_id):
            fail(f"{artifact_id} on instance {number} has the wrong body")
        owner[artifact_id] = number
    counts = {i.number: sum(1 for n in owner.values() if n == i.number) for i in instances}
    print(f"ok: {len(ids)} ids each on exactly one instance; per instance {counts}")
    share = len(ids) / len(instances)
    for number, count in counts.items():
        if not share / 2 <= count <= share * 1.5:
            fail(f"instance {number} holds {count} of {len(ids)} ids (a fair share is {share:.0f})")
    return owner


# Pieces the service drops or ignores: empty, with ";", with a malformed
# escape, or under another key (keys are case-sensitive).
NOISE = ["", "x=1", "ID=upper", "idx=1", "aid=2", "id=zz;x", "junk;id=zz", "id=bad%zz",
         "id=bad%2", "%69d=bad%G1", "a+b=c", "=v", "id;=w"]
# Bytes that may stay as they are inside a value.
PLAIN = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$'()*,:@=")


def encode_id_piece(artifact_id, rng):
    key = rng.choice(["id", "%69d", "i%64", "%69%64"])
    value = []
    for byte in artifact_id.encode():
        escaped = "%{:02X}".format(byte)
        if rng.random() < 0.5:
            escaped = escaped.lower()
        if byte == 0x20:
            value.append(rng.choice(["+", "%20"]))
        elif byte in PLAIN and rng.random() < 0.6:
            value.append(chr(byte))
        else:
            value.append(escaped)
    return key + "=" + "".join(value)


def encoded_query(artifact_id, rng):
    before = [rng.choice(NOISE) for _ in range(rng.randrange(4))]
    after = [rng.choice(NOISE) for _ in range(rng.randrange(4))]
    return "&".join(before + [encode_id_piece(artifact_id, rng)] + after)


def check_encoded_variants(proxy, instances):
    rng = random.Random(11)
    cases = ["a b", "c+d", "\u00fc-x", "semi;colon", "pct%sign", "amp&er", "eq=ual", "q?mark",
             "tab\u00e9 and space", "plain-id.tgz", "~tilde'(x)*", "@home:1,2"]
    tried = 0
    for artifact_id in cases:
        variants = [encoded_query(artifact_id, rng) for _ in range(6)]
        body = b"variant body of " + artifact_id.encode()
        upload(proxy.port, variants[0], body)
        for query in variants[1:]:
            status, answer = request(proxy.port, "GET", "/artifact?" + query)
            if status != 200 or answer != body:
                found = holders(instances, variants[0])
                fail(f"{artifact_id!r} uploaded as ?{variants[0]} (now on instances "
                     f"{sorted(found)}): GET ?{query} through the front gave {status}")
            tried += 1
    print(f"ok: {tried} encoded variants of {len(cases)} ids reach the artifact")


def big_chunks(seed):
    rng = random.Random(seed)
    for _ in range(BIG_SIZE // MIB):
        yield rng.randbytes(MIB)


def read_head(sock):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = sock.recv(1)
        if not byte:
            fail(f"connection closed in a response head: {head!r}")
        head += byte
    return head


def check_big_transfer(proxy):
    artifact_id = "big-256MiB.bin"
    sent = hashlib.sha256()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=120) as sock:
        sock.sendall((f"POST /artifact?id={artifact_id} HTTP/1.1\r\nHost: front\r\n"
                      f"Content-Type: application/octet-stream\r\nContent-Length: {BIG_SIZE}\r\n"
                      "Expect: 100-continue\r\n\r\n").encode())
        interim = read_head(sock)
        if not interim.startswith(b"HTTP/1.1 100 "):
            fail(f"Expect: 100-continue through the front: got {interim!r} before the body")
        for chunk in big_chunks(256):
            sent.update(chunk)
            sock.sendall(chunk)
        response = http.client.HTTPResponse(sock, method="POST")
        response.begin()
        answer = response.read()
        if response.status not in (200, 201):
            fail(f"256 MiB upload through the front: {response.status} {answer[:200]!r}")
    print("ok: 256 MiB upload with Expect: 100-continue (the 100 came before the body)")

    received = hashlib.sha256()
    size = 0
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=120)
    connection.request("GET", "/artifact?id=" + artifact_id)
    response = connection.getresponse()
    if response.status != 200:
        fail(f"256 MiB download through the front: {response.status}")
    while chunk := response.read(MIB):
        received.update(chunk)
        size += len(chunk)
    connection.close()
    if size != BIG_SIZE or received.hexdigest() != sent.hexdigest():
        fail(f"256 MiB download: {size} bytes, sha256 {received.hexdigest()} "
             f"(sent {sent.hexdigest()})")
    peak = proxy.peak_memory()
    print(f"ok: 256 MiB download intact (sha256 {sent.hexdigest()[:16]}...); "
          f"haproxy peak memory {peak / MIB:.1f} MiB")
    if peak > PROXY_PEAK_MEMORY_LIMIT:
        fail(f"haproxy's peak memory {peak / MIB:.1f} MiB: bodies are being buffered")


def check_fourth_instance(proxy, instances, ids, owner):
    """Gives the owner of every id once a fourth instance has joined."""
    owner = dict(owner)
    moved = []
    for artifact_id in ids:
        status, body = request(proxy.port, "GET", "/artifact?id=" + artifact_id)
        if status == 404:
            moved.append(artifact_id)
        elif status != 200 or body != body_of(artifact_id):
            fail(f"{artifact_id} with four instances: {status}")
    for artifact_id in moved:
        upload(proxy.port, "id=" + artifact_id, body_of(artifact_id))
    found = [holders(instances, "id=" + artifact_id) for artifact_id in moved]
    return check_moved_to_fourth(owner, moved, found, len(ids))


def check_moved_to_fourth(owner, moved, found, total):
    """Checks that the ids that moved when a fourth instance joined (moved,
    uploaded again; found: the instances holding each) went to it, and
    about a quarter of all total ids did; gives the owners after."""
    owner = dict(owner)
    for artifact_id, holding in zip(moved, found):
        newer = sorted(n for n in holding if n != owner[artifact_id])
        if newer != [4]:
            fail(f"{artifact_id} moved from instance {owner[artifact_id]} to {newer}, not to 4")
        owner[artifact_id] = 4
    share = len(moved) / total
    print(f"ok: a fourth instance took {len(moved)} of {total} ids ({share:.0%}), "
          "all of them from the others to itself")
    if not 0.1 <= share <= 0.4:
        fail(f"a fourth instance moved {share:.0%} of the ids, not about a quarter")
    return owner


def check_instance_down(proxy, instances, ids, owner, down):
    down.stop_cleanly()
    failed = served = 0
    for artifact_id in ids:
        status, body = request(proxy.port, "GET", "/artifact?id=" + artifact_id)
        if owner[artifact_id] == down.number:
            if not 500 <= status <= 599:
                fail(f"{artifact_id} of the stopped instance {down.number}: {status}, not 5xx")
            failed += 1
        elif status != 200 or body != body_of(artifact_id):
            fail(f"{artifact_id} of live instance {owner[artifact_id]}: {status} "
                 f"with instance {down.number} stopped")
        else:
            served += 1
    for _ in range(2 * len(instances)):
        status, _ = request(proxy.port, "GET", "/openapi.yaml")
        if status != 200:
            fail(f"/openapi.yaml with instance {down.number} stopped: {status}")
    print(f"ok: instance {down.number} stopped: its {failed} ids get 5xx, "
          f"the other {served} are served, the API document still is")


DEBIAN_CONFIG = "/etc/haproxy/haproxy.cfg"


def check_combines_with_debian_config(template):
    """The README says to append the file to Debian's configuration."""
    if not os.path.exists(DEBIAN_CONFIG):
        print(f"skipped: no {DEBIAN_CONFIG} to combine with")
        return
    result = subprocess.run(["haproxy", "-c", "-f", DEBIAN_CONFIG, "-f", template],
                            capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{template} after {DEBIAN_CONFIG}:\n{result.stdout}{result.stderr}")
    print(f"ok: the configuration is valid appended to {DEBIAN_CONFIG}")


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    executable, template = sys.argv[1:]
    check_combines_with_debian_config(template)
    with tempfile.TemporaryDirectory(prefix="cribwell-scaleout-") as root:
        instances = []
        proxies = []
        try:
            instances = [Instance(n, executable, root) for n in (1, 2, 3)]
            proxies.append(Proxy(template, root, instances))
            check_documentation(proxies[-1], instances)
            ids = [f"build-{n:03d}.tgz" for n in range(300)]
            owner = check_ids_spread(proxies[-1], instances, ids)
            check_encoded_variants(proxies[-1], instances)
            check_big_transfer(proxies[-1])

            instances.append(Instance(4, executable, root))
            proxies[-1].stop()
            proxies.append(Proxy(template, root, instances))
            owner = check_fourth_instance(proxies[-1], instances, ids, owner)
            check_instance_down(proxies[-1], instances, ids, owner, instances[1])
            for instance in instances:
                instance.stop_cleanly()
            print("ok: every instance ended cleanly on SIGTERM")
        except SystemExit:
            for proxy in proxies:
                print(f"--- {proxy.log_path} (last lines)")
                with open(proxy.log_path, errors="replace") as f:
                    print("".join(f.readlines()[-20:]))
            raise
        finally:
            for proxy in proxies:
                proxy.stop()
            for instance in instances:
                instance.stop()
    print("scale-out: all checks passed")


if __name__ == "__main__":
    main()
