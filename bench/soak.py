#!/usr/bin/env python3
"""Integrity soak against one running cribwell; run through bench/soak.sh.

    soak.py --port PORT --pid PID --minutes M [--clients N] [--shared-ids K]

N client threads (default 16), each on its own keep-alive connection, loop
over a random mix of:
  - uploads (35 %): 0 B to 8 MiB, mostly small, a third of them chunked
    (half of those end with trailer fields: one of up to 60 KiB, or up to
    200 small ones),
    each body unique (a tag plus a slice of a random pool) and sent with a
    content type of its own; 70 % go to K shared ids (default 4) that every
    client overwrites, the rest to the client's own 2 ids;
  - downloads (45 %) and HEADs (20 %) of the shared ids, the client's own
    ids, other clients' ids and, now and then, an id never uploaded.

Every upload is recorded before it is sent (SHA-256, size, content type,
start time) and marked when its answer arrives: acknowledged (2xx),
rejected (any other status) or unknown (the connection failed).

The rule a download is held to. Take a download of id X sent at time s and
read to its end at time e (one monotonic clock for all threads; s is taken
before the request is sent, e after the body ends, an upload's start before
it is sent and its acknowledgement after its answer is read, so every
uncertainty favours the server).
  - A 200 must carry the whole body and the content type of one upload w of
    X such that
      (a) w started before e (a version cannot be served before it exists),
      (b) w was not rejected (a failed upload must never become visible),
      (c) w is not stale: no upload v of X was acknowledged before s and
          started after w was acknowledged. Such a v was stored after w
          (w was stored before its answer, v after its start) and before s,
          so a download opened after s cannot see w any more.
    Uploads whose answers overlap (one started before the other was
    acknowledged) may be stored in either order, so either may be served;
    uploads still in flight or whose connection failed may be served from
    their start on.
  - A HEAD is held to the same rule on its content type and, when it sends
    one, its Content-Length.
  - A 404 is wrong when some upload of X acknowledged before s started less
    than 15 minutes (the time to live, counted from the store) before e.
  - An upload to a client's own id answers 201 the first time and 200 after.
Any other status, or a failed connection, counts as an error.

Prints a line every --every seconds (operations, errors, mismatches, the
server's RSS and open descriptors), the same figures before the load and
after it, and a summary. Exit status: 0 when there was no mismatch and no
error, 1 otherwise, 2 when the server went away.
"""
import argparse
import bisect
import hashlib
import http.client
import os
import random
import sys
import threading
import time

TTL_SECONDS = 15 * 60
MIB = 1 << 20
POOL = os.urandom(8 * MIB + 65536)

# (weight, smallest, largest) of upload sizes in bytes.
SIZE_BUCKETS = [
    (5, 0, 0),
    (35, 1, 4096),
    (25, 4097, 65536),
    (25, 65537, MIB),
    (10, MIB + 1, 8 * MIB),
]


class Version:
    __slots__ = ("start", "ack", "state")

    def __init__(self, start):
        self.start = start
        self.ack = None
        self.state = "in flight"


class History:
    """Every upload of one id, keyed by what a download would see."""

    def __init__(self):
        self.by_content = {}  # (sha256, size, content type) -> [Version]
        self.by_type = {}  # content type -> [(size, Version)], for HEAD
        # Acknowledgements in the order they were recorded, with the latest
        # start among the versions acknowledged up to then: the floor below
        # which a download begun after that moment must not go.
        self.ack_times = []
        self.max_start_acked = []

    def latest_start_acked_before(self, t):
        i = bisect.bisect_left(self.ack_times, t)
        return self.max_start_acked[i - 1] if i else None


class Book:
    def __init__(self):
        self.lock = threading.Lock()
        self.ids = {}
        self.mismatches = []
        self.mismatch_count = 0

    def begin_upload(self, id_, digest, size, ctype):
        with self.lock:
            h = self.ids.setdefault(id_, History())
            v = Version(time.monotonic())
            h.by_content.setdefault((digest, size, ctype), []).append(v)
            h.by_type.setdefault(ctype, []).append((size, v))
            return v

    def end_upload(self, id_, v, state):
        with self.lock:
            v.state = state
            if state == "acknowledged":
                v.ack = time.monotonic()  # under the lock: ack_times stays sorted
                h = self.ids[id_]
                floor = max(v.start, h.max_start_acked[-1] if h.max_start_acked else v.start)
                h.ack_times.append(v.ack)
                h.max_start_acked.append(floor)

    def mismatch(self, text):
        self.mismatch_count += 1
        if len(self.mismatches) < 20:
            self.mismatches.append(text)

    @staticmethod
    def _verdict(candidates, e, floor):
        """None when one candidate passes the rule, else why none does."""
        seen = [v for v in candidates if v.start < e]
        if not seen:
            return "no upload of this content had started"
        usable = [v for v in seen if v.state != "rejected"]
        if not usable:
            return "content of a rejected upload"
        for v in usable:
            if v.ack is None or floor is None or v.ack >= floor:
                return None
        return "stale version (a later upload was acknowledged before the request)"

    def check_body(self, id_, s, e, digest, size, ctype):
        with self.lock:
            h = self.ids.get(id_)
            cands = h.by_content.get((digest, size, ctype), []) if h else []
            floor = h.latest_start_acked_before(s) if h else None
            why = self._verdict(cands, e, floor)
            if why:
                self.mismatch(f"GET {id_}: {size} B, type {ctype!r}: {why}")

    def check_head(self, id_, s, e, length, ctype):
        with self.lock:
            h = self.ids.get(id_)
            pairs = h.by_type.get(ctype, []) if h else []
            cands = [v for size, v in pairs if length is None or size == length]
            floor = h.latest_start_acked_before(s) if h else None
            why = self._verdict(cands, e, floor)
            if why:
                self.mismatch(f"HEAD {id_}: length {length}, type {ctype!r}: {why}")

    def check_absent(self, method, id_, s, e):
        with self.lock:
            h = self.ids.get(id_)
            latest = h.latest_start_acked_before(s) if h else None
            if latest is not None and e < latest + TTL_SECONDS:
                self.mismatch(f"{method} {id_}: 404 although an upload started "
                              f"{e - latest:.1f} s before was acknowledged before the request")


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.bytes_up = 0
        self.bytes_down = 0
        self.errors = {}
        self.error_samples = []

    def count(self, key, up=0, down=0):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1
            self.bytes_up += up
            self.bytes_down += down

    def error(self, key, text):
        with self.lock:
            self.errors[key] = self.errors.get(key, 0) + 1
            if len(self.error_samples) < 20:
                self.error_samples.append(text)

    def total_ops(self):
        with self.lock:
            return sum(self.counts.values()) + sum(self.errors.values())

    def total_errors(self):
        with self.lock:
            return sum(self.errors.values())


def trailer(rng):
    """The trailer section of a chunked upload, without its final CRLF: none
    for half of them, else one field of 1 B to 60 KiB or up to 200 small
    ones. The server ignores them; they must change nothing it stores."""
    r = rng.random()
    if r < 0.5:
        return b""
    if r < 0.75:
        return b"X-Trailer: " + b"t" * rng.randint(1, 60 * 1024) + b"\r\n"
    return b"".join(b"X-T%d: %d\r\n" % (i, i) for i in range(rng.randint(1, 200)))


def pick_size(rng):
    r = rng.uniform(0, sum(w for w, _, _ in SIZE_BUCKETS))
    for weight, lo, hi in SIZE_BUCKETS:
        if r < weight:
            return rng.randint(lo, hi)
        r -= weight
    return 0


class Client(threading.Thread):
    def __init__(self, no, args, book, stats, stop):
        super().__init__(daemon=True)
        self.no, self.args, self.book, self.stats, self.stop = no, args, book, stats, stop
        self.rng = random.Random(no * 7919 + args.seed)
        self.seq = 0
        self.own = [f"c{no}-{j}" for j in range(2)]
        self.own_uploaded = set()
        self.conn = None

    def connection(self):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.args.port, timeout=120)
        return self.conn

    def drop_connection(self):
        if self.conn is not None:
            self.conn.close()
        self.conn = None

    def run(self):
        while not self.stop.is_set():
            r = self.rng.random()
            if r < 0.35:
                self.upload()
            elif r < 0.80:
                self.download("GET")
            else:
                self.download("HEAD")
        self.drop_connection()

    def upload_id(self):
        if self.rng.random() < 0.7:
            return f"shared-{self.rng.randrange(self.args.shared_ids)}"
        return self.rng.choice(self.own)

    def read_id(self):
        r = self.rng.random()
        if r < 0.55:
            return f"shared-{self.rng.randrange(self.args.shared_ids)}"
        if r < 0.80:
            return self.rng.choice(self.own)
        if r < 0.97:
            return f"c{self.rng.randrange(self.args.clients)}-{self.rng.randrange(2)}"
        return f"never-{self.rng.randrange(1000)}"

    def upload(self):
        id_ = self.upload_id()
        self.seq += 1
        size = pick_size(self.rng)
        tag = b"%d:%d:" % (self.no, self.seq)
        offset = self.rng.randrange(65536)
        body = (tag + POOL[offset:offset + size])[:size]
        ctype = f"application/x-soak-{self.no}-{self.seq}"
        chunked = self.rng.random() < 1 / 3
        kind = "upload chunked" if chunked else "upload"
        digest = hashlib.sha256(body).digest()
        v = self.book.begin_upload(id_, digest, size, ctype)
        path = "/artifact?id=" + id_
        try:
            conn = self.connection()
            if chunked:
                conn.putrequest("POST", path, skip_accept_encoding=True)
                conn.putheader("Content-Type", ctype)
                conn.putheader("Transfer-Encoding", "chunked")
                conn.endheaders()
                pos = 0
                while pos < size:
                    n = min(size - pos, self.rng.randint(1, 256 * 1024))
                    conn.send(b"%x\r\n" % n + body[pos:pos + n] + b"\r\n")
                    pos += n
                conn.send(b"0\r\n" + trailer(self.rng) + b"\r\n")
            else:
                conn.request("POST", path, body=body, headers={"Content-Type": ctype})
            resp = conn.getresponse()
            resp.read()
        except (OSError, http.client.HTTPException) as exc:
            self.book.end_upload(id_, v, "unknown")
            self.stats.error(f"{kind}: {type(exc).__name__}", f"POST {id_} ({size} B): {exc!r}")
            self.drop_connection()
            return
        if resp.status in (200, 201):
            self.book.end_upload(id_, v, "acknowledged")
            self.stats.count(f"{kind} {resp.status}", up=size)
            if id_ in self.own:
                expected = 200 if id_ in self.own_uploaded else 201
                if resp.status != expected:
                    with self.book.lock:
                        self.book.mismatch(f"POST {id_}: {resp.status}, expected {expected}")
                self.own_uploaded.add(id_)
        else:
            self.book.end_upload(id_, v, "rejected")
            self.stats.error(f"{kind}: status {resp.status}", f"POST {id_} ({size} B): {resp.status}")

    def download(self, method):
        id_ = self.read_id()
        s = time.monotonic()
        try:
            conn = self.connection()
            conn.request(method, "/artifact?id=" + id_)
            resp = conn.getresponse()
            hasher = hashlib.sha256()
            got = 0
            while True:
                piece = resp.read(256 * 1024)
                if not piece:
                    break
                hasher.update(piece)
                got += len(piece)
        except (OSError, http.client.HTTPException) as exc:
            self.stats.error(f"{method}: {type(exc).__name__}", f"{method} {id_}: {exc!r}")
            self.drop_connection()
            return
        e = time.monotonic()
        ctype = resp.getheader("Content-Type")
        if resp.status == 200:
            if method == "GET":
                self.book.check_body(id_, s, e, hasher.digest(), got, ctype)
            else:
                length = resp.getheader("Content-Length")
                self.book.check_head(id_, s, e, int(length) if length is not None else None, ctype)
            self.stats.count(f"{method} 200", down=got)
        elif resp.status == 404:
            self.book.check_absent(method, id_, s, e)
            self.stats.count(f"{method} 404")
        else:
            self.stats.error(f"{method}: status {resp.status}", f"{method} {id_}: {resp.status}")


def server_usage(pid):
    """(RSS in KiB, open descriptors), or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss, len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, StopIteration):
        return None


def storage_bytes(root):
    total = 0
    for dirpath, _, files in os.walk(root):
        for name in files:
            try:
                total += os.lstat(os.path.join(dirpath, name)).st_size
            except OSError:
                pass
    return total


def usage_text(pid, root):
    u = server_usage(pid)
    if u is None:
        return "server gone"
    text = f"rss {u[0] / 1024:.1f} MiB, fds {u[1]}"
    if root:
        text += f", storage {storage_bytes(root) / MIB:.0f} MiB"
    return text


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--clients", type=int, default=16)
    p.add_argument("--shared-ids", type=int, default=4)
    p.add_argument("--every", type=float, default=30)
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--storage", default="", help="storage root, for its size")
    args = p.parse_args()
    if args.clients < 1 or args.shared_ids < 1:
        sys.exit("soak: need at least one client and one shared id")

    book, stats, stop = Book(), Stats(), threading.Event()
    print(f"soak: {args.clients} clients, {args.shared_ids} shared ids, {args.minutes:g} min, "
          f"seed {args.seed}", flush=True)
    print(f"soak: before: {usage_text(args.pid, args.storage)}", flush=True)
    clients = [Client(i, args, book, stats, stop) for i in range(args.clients)]
    t0 = time.monotonic()
    for c in clients:
        c.start()
    deadline = t0 + args.minutes * 60
    peak_rss = peak_fds = 0
    gone = False
    while True:
        now = time.monotonic()
        if now >= deadline:
            break
        time.sleep(min(args.every, deadline - now))
        u = server_usage(args.pid)
        if u is None:
            gone = True
            print("soak: the server is gone", flush=True)
            break
        peak_rss, peak_fds = max(peak_rss, u[0]), max(peak_fds, u[1])
        with book.lock:
            bad = book.mismatch_count
        print(f"soak: {time.monotonic() - t0:6.0f} s: {stats.total_ops()} ops, "
              f"{stats.total_errors()} errors, {bad} mismatches, "
              f"{usage_text(args.pid, args.storage)}", flush=True)
    stop.set()
    for c in clients:
        c.join(timeout=180)
    elapsed = time.monotonic() - t0
    time.sleep(2)  # let the server close what the clients closed
    after = usage_text(args.pid, args.storage)
    gone = gone or server_usage(args.pid) is None

    print(f"soak: after: {after}")
    print(f"soak: peak during: rss {peak_rss / 1024:.1f} MiB, fds {peak_fds}")
    ops = sum(stats.counts.values())
    print(f"soak: {ops} operations in {elapsed:.0f} s ({ops / elapsed:.0f}/s), "
          f"{stats.bytes_up / MIB:.0f} MiB up, {stats.bytes_down / MIB:.0f} MiB down")
    for key in sorted(stats.counts):
        print(f"soak:   {key}: {stats.counts[key]}")
    versions = sum(len(v) for h in book.ids.values() for v in h.by_content.values())
    acked = sum(len(h.ack_times) for h in book.ids.values())
    print(f"soak: {versions} versions recorded over {len(book.ids)} ids, {acked} acknowledged")
    print(f"soak: errors: {stats.total_errors()}")
    for key in sorted(stats.errors):
        print(f"soak:   {key}: {stats.errors[key]}")
    for text in stats.error_samples:
        print(f"soak:   e.g. {text}")
    print(f"soak: mismatches: {book.mismatch_count}")
    for text in book.mismatches:
        print(f"soak:   {text}")
    if gone:
        sys.exit(2)
    sys.exit(1 if book.mismatch_count or stats.total_errors() else 0)


if __name__ == "__main__":
    main()
