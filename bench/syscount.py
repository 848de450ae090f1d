#!/usr/bin/env python3
"""System calls per request of running servers; run through bench/syscalls.sh.

    syscount.py [--requests N] [--warmup W] [--rounds R] [--raw DIR]
                NAME:STYLE:PORT:PID[,PID...] ...

STYLE says how the server takes uploads: "cribwell" (POST /artifact?id=ID,
GET /artifact?id=small) or "nginx" (PUT /up/ID, GET /up/small). The PIDs are
the processes that serve (all their threads are traced). An artifact "small"
of 4 KiB must already be stored on each server.

For each round, workload and server in turn: open one keep-alive
connection (http.client), send W warm-up requests on it, attach
`strace -f -c` to every PID, send N requests on the same connection one
after the other, wait 0.2 s so the last request's trailing work (log line,
next read) lands inside the window, stop strace and divide its counts by N.
Workloads: GET of the 4 KiB artifact; upload of 4 KiB under a new id each
time; and the same GET on a connection of its own ("Connection: close",
read to the end), one connection after the other.

Prints one Markdown table (per request: all calls, failed calls, epoll_wait,
futex, epoll_ctl, every call that some server makes at least once per two
requests, and the rest; medians over the rounds, with the range of the totals when there is
more than one round) and whether the targets hold on the keep-alive connection: the first
server makes no more calls per request than each other server, and no
futex or epoll_ctl (fewer than 0.005 per request, i.e. none that comes with
requests; a stray call from once-a-second housekeeping is below that);
for an upload, beyond that, the four calls (two of them futex) of handing
its directory steps to another thread and back (HAND_OVER). A
connection of its own costs every server an epoll_ctl to watch it; for
that workload the totals are compared only.
"""
import argparse
import http.client
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

BODY = b"u" * 4096
WORKLOADS = [("get", "GET 4 KiB"), ("post", "POST 4 KiB new id"),
             ("close", "GET 4 KiB, a connection each")]
KEEP_ALIVE = ("get", "post")
# An upload's directory steps run on threads of the store's own, away from
# the loop that serves it, and the loop sleeps meanwhile like the thread
# that takes the step: the step costs a wake each way, a futex wake and
# wait for the thread and an eventfd write and read for the loop. The
# server it is compared with makes those steps in its event loop and
# pays none of that (its loop waits in the directory instead). The
# budget allows for the hand-over and nothing else.
HAND_OVER = {"post": {"calls": 4, "futex": 2}}
NAMED = ["epoll_wait", "futex", "epoll_ctl"]
FREQUENT = 0.5  # calls per request


class Server:
    def __init__(self, arg):
        try:
            self.name, self.style, port, pids = arg.split(":")
            self.port = int(port)
            self.pids = [int(p) for p in pids.split(",") if p]
        except ValueError:
            sys.exit(f"syscount: bad server {arg!r}, want NAME:STYLE:PORT:PID[,PID...]")
        if self.style not in ("cribwell", "nginx") or not self.pids:
            sys.exit(f"syscount: bad server {arg!r}")

    def small_path(self):
        return "/artifact?id=small" if self.style == "cribwell" else "/up/small"

    def request_on_own_connection(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(f"GET {self.small_path()} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Connection: close\r\n\r\n".encode())
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 ") or len(body) != 4096:
            raise RuntimeError(f"{self.name} close: {head[:40]!r}, {len(body)} B")

    def request(self, conn, workload, tag, i):
        if workload == "close":
            self.request_on_own_connection()
            return
        if workload == "get":
            conn.request("GET", self.small_path())
            want = (200,)
        else:
            id_ = f"sc-{tag}-{i}"
            if self.style == "cribwell":
                conn.request("POST", "/artifact?id=" + id_, body=BODY,
                             headers={"Content-Type": "application/octet-stream"})
            else:
                conn.request("PUT", "/up/" + id_, body=BODY,
                             headers={"Content-Type": "application/octet-stream"})
            want = (201,)
        resp = conn.getresponse()
        body = resp.read()
        if resp.status not in want or (workload == "get" and len(body) != 4096):
            raise RuntimeError(f"{self.name} {workload}: status {resp.status}, {len(body)} B")
        if resp.will_close:
            raise RuntimeError(f"{self.name} {workload}: the server closed the connection")


def parse_summary(path):
    """strace -c's table as {syscall: (calls, errors)}."""
    counts = {}
    rules = 0
    with open(path) as f:
        for line in f:
            if line.startswith("------"):
                rules += 1
                continue
            if rules != 1:
                continue  # the heading before, the total after
            parts = line.split()
            if len(parts) == 6:
                counts[parts[5]] = (int(parts[3]), int(parts[4]))
            elif len(parts) == 5:
                counts[parts[4]] = (int(parts[3]), 0)
    return counts


def tracer_of(pid):
    """The pid of whatever ptraces pid now (0 for none)."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("TracerPid:"))


def attach(server, raw_path, attempts=5):
    """Starts strace -f -c on the server's PIDs; returns once it is attached.

    A process takes one tracer at a time, and the machine is shared: when
    someone else's tracer holds a PID, wait for it and try again."""
    messages = []
    for attempt in range(1, attempts + 1):
        for pid in server.pids:
            for _ in range(60):
                holder = tracer_of(pid)
                if holder == 0:
                    break
                print(f"syscount: {server.name} pid {pid} is traced by pid {holder}; waiting",
                      file=sys.stderr, flush=True)
                time.sleep(1)
        cmd = ["strace", "-f", "-c", "-o", raw_path]
        for pid in server.pids:
            cmd += ["-p", str(pid)]
        tracer = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True)
        attached = threading.Semaphore(0)
        messages = []

        def watch(tracer=tracer, attached=attached, messages=messages):
            for line in tracer.stderr:
                messages.append(line.rstrip())
                # One "Process N attached [with M threads]" line per PID.
                if "attached" in line:
                    attached.release()
            attached.release()  # strace ended: wake the waiter

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        ok = all(attached.acquire(timeout=10) for _ in server.pids)
        if ok and tracer.poll() is None and not any("not permitted" in m for m in messages):
            return tracer, watcher, messages
        tracer.kill()
        tracer.wait()
        print(f"syscount: attempt {attempt} to attach to {server.name} failed: {messages}",
              file=sys.stderr, flush=True)
        time.sleep(2)
    sys.exit(f"syscount: strace did not attach to {server.name}: {messages}")


def traced_run(server, workload, n, warmup, tag, raw_path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    for i in range(warmup):
        server.request(conn, workload, f"{tag}w", i)
    tracer, watcher, messages = attach(server, raw_path)
    time.sleep(0.2)
    t0 = time.monotonic()
    for i in range(n):
        server.request(conn, workload, tag, i)
    elapsed = time.monotonic() - t0
    time.sleep(0.2)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    watcher.join(timeout=5)
    conn.close()
    counts = parse_summary(raw_path)
    if not counts:
        sys.exit(f"syscount: no counts from strace for {server.name}: {messages}")
    return counts, elapsed


def per_request(counts, n):
    calls = {name: c / n for name, (c, _) in counts.items()}
    total = sum(calls.values())
    failed = sum(e for _, e in counts.values()) / n
    return total, failed, calls


def fmt(x):
    return f"{x:.2f}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--warmup", type=int, default=200)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--raw", default=".", help="directory for strace's raw summaries")
    p.add_argument("servers", nargs="+")
    args = p.parse_args()
    servers = [Server(s) for s in args.servers]
    n = args.requests

    # results[(workload, server)] = [(total, failed, {call: per request})] per round
    results = {}
    stamp = time.strftime("%H%M%S")
    for rnd in range(1, args.rounds + 1):
        for workload, _ in WORKLOADS:
            for s in servers:
                tag = f"{stamp}r{rnd}{s.name}"
                raw = os.path.join(args.raw, f"{s.name}-{workload}-r{rnd}.txt")
                counts, elapsed = traced_run(s, workload, n, args.warmup, tag, raw)
                total, failed, calls = per_request(counts, n)
                results.setdefault((workload, s.name), []).append((total, failed, calls))
                print(f"syscount: round {rnd} {workload} {s.name}: {total:.2f} calls per request, "
                      f"{n} requests in {elapsed:.1f} s under strace", flush=True)

    def median_of(workload, name, pick):
        return statistics.median(pick(r) for r in results[(workload, name)])

    def cell(workload, name, pick, with_range=False):
        m = median_of(workload, name, pick)
        if with_range and args.rounds > 1:
            vals = [pick(r) for r in results[(workload, name)]]
            if fmt(min(vals)) != fmt(max(vals)):
                return f"{fmt(m)} ({fmt(min(vals))}-{fmt(max(vals))})"
        return fmt(m)

    # Every call made at least once per two requests by some server; a
    # fixed top-N would drop calls at random among the many ties at 1.00.
    frequent = set()
    for (workload, name), rounds in results.items():
        for call in set().union(*(calls for _, _, calls in rounds)):
            if statistics.median(r[2].get(call, 0.0) for r in rounds) >= FREQUENT:
                frequent.add(call)
    frequent -= set(NAMED)

    def call_of(call):
        return lambda r: r[2].get(call, 0.0)

    cols = [(w, label, s.name) for w, label in WORKLOADS for s in servers]
    print()
    print(f"System calls per request: {n} sequential requests, on one keep-alive connection "
          f"or on a connection each, after {args.warmup} warm-up, strace -f -c on all threads "
          f"and processes; median of {args.rounds} round(s).")
    print()
    print("| per request | " + " | ".join(f"{label}: {name}" for _, label, name in cols) + " |")
    print("|---|" + "---|" * len(cols))
    rows = [("all calls", lambda r: r[0], True), ("failed calls (EAGAIN etc.)", lambda r: r[1], False)]
    rows += [(c, call_of(c), True) for c in NAMED]
    order = sorted(frequent, key=lambda c: (-max(median_of(w, name, call_of(c)) for w, _, name in cols), c))
    rows += [(c, call_of(c), False) for c in order]
    listed = set(NAMED) | frequent
    rows.append(("other calls", lambda r: sum(v for c, v in r[2].items() if c not in listed), False))
    for label, pick, ranged in rows:
        print(f"| {label} | " + " | ".join(cell(w, name, pick, ranged) for w, _, name in cols) + " |")

    first, others = servers[0], servers[1:]
    print()
    for workload, label in WORKLOADS:
        mine = median_of(workload, first.name, lambda r: r[0])
        kind = "target" if workload in KEEP_ALIVE else "compared"
        allowed = HAND_OVER.get(workload, {"calls": 0, "futex": 0})
        extra = f" + {allowed['calls']} for the hand-over" if allowed["calls"] else ""
        for o in others:
            theirs = median_of(workload, o.name, lambda r: r[0])
            verdict = "holds" if mine <= theirs + allowed["calls"] else "misses"
            print(f"{kind} {label}: {first.name} {mine:.2f} <= {o.name} {theirs:.2f}{extra} "
                  f"calls per request: {verdict}")
        if workload not in KEEP_ALIVE:
            continue
        quiet = {c: median_of(workload, first.name, call_of(c)) for c in ("futex", "epoll_ctl")}
        verdict = "holds" if (quiet["futex"] < allowed["futex"] + 0.005
                              and quiet["epoll_ctl"] < 0.005) else "misses"
        futex_rule = f"futex at most {allowed['futex']}" if allowed["futex"] else "without futex"
        print(f"target {label}: {first.name} {futex_rule} and without epoll_ctl "
              f"(futex {quiet['futex']:.2f}, epoll_ctl {quiet['epoll_ctl']:.2f} per request): {verdict}")


if __name__ == "__main__":
    main()
