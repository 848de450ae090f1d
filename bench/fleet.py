#!/usr/bin/env python3
"""Benchmark of the fleet: the simulated hosts of tests/deploy/fleet_test.py
(network namespaces on a bridge, two fronts with HAProxy and keepalived
holding the virtual address, instance hosts each on a core of its own).

  bench/fleet.py [CRIBWELL_EXECUTABLE]      # default build-bench/cribwell

Scale: with 1, 2 and 3 instance hosts, wrk from a client host through the
virtual address: GET of 4 KiB artifacts (300 ids, spread over the
instances by the front) and POST of 4 KiB bodies under new ids, 2 threads
and 64 connections for WRK_SECONDS (10). Prints req/s, p50 and p99, the
scaling efficiency (rate with N / (N x rate with 1), target 0.8) and the
active front's HAProxy CPU per request. These hosts' links have no wire
(BENCH_SCALE_DELAY=MS+JITTER gives them one): the userspace wire costs more
CPU per small request than the instance does, and would be measured instead.
Added latency: wrk with 1 thread and 4 connections GETs one id through the
virtual address and directly from its instance, p50 and p99 both ways.

Then, on a fleet with three instance hosts behind delayed wires: a 1 GiB
upload and download through the front (MiB/s); FAILOVERS (5) failovers of
each kind (the active front's HAProxy killed, at a random point of
keepalived's 1 s check interval; its link cut), each measured from the
failure to the first answer through the virtual address; a fourth
instance added by reloading both fronts while a 1 GiB upload and a 1 GiB
download are in flight.

Instances get cores[0..3] of this process's affinity, everything else the
rest: give it at least 6 cores (taskset -c ...) for figures that mean
anything. BENCH_PARTS="scale" or "long" runs one part alone. Run as
root; needs wrk (scripts/bench-bootstrap) and what scripts/bootstrap
installs. About 4 minutes.
"""
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "deploy"))
import fleet_net  # noqa: E402
import fleet_test  # noqa: E402
from fleet_hosts import PORT, VIRTUAL_ADDRESS, WIRE_DELAY, Fleet  # noqa: E402
from fleet_test import MIB  # noqa: E402

WRK_SECONDS = int(os.environ.get("WRK_SECONDS", "10"))
FAILOVERS = int(os.environ.get("FAILOVERS", "5"))
SCALE_DELAY = os.environ.get("BENCH_SCALE_DELAY") or None
BENCH = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def wrk(fleet, url, threads=2, connections=64, script=None, env=None):
    """Runs wrk on client host 1: (req/s, p50 ms, p99 ms, errors)."""
    command = ["ip", "netns", "exec", fleet.clients[0].namespace, "taskset", "-c",
               ",".join(map(str, fleet.other_cores)), "wrk", f"-t{threads}", f"-c{connections}",
               f"-d{WRK_SECONDS}s", "--latency"]
    if script:
        command += ["-s", os.path.join(BENCH, script)]
    out = subprocess.run(command + [url], capture_output=True, text=True, check=True,
                         env=dict(os.environ, **(env or {}))).stdout

    def latency(label):
        value, unit = re.search(rf"^\s+{label}\s+([\d.]+)(\w+)$", out, re.M).groups()
        return float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
    rate = float(re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M).group(1))
    errors = sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    socket_errors = re.search(
        r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if socket_errors:
        errors += sum(map(int, socket_errors.groups()))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    return rate, latency("50%"), latency("99%"), errors, requests


def haproxy_ticks(front):
    total = 0
    for pid in fleet_net.run("ip", "netns", "pids", front.host.namespace).split():
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "haproxy":
                    continue
        except FileNotFoundError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total


def measured(fleet, name, url, **options):
    front = fleet.active_front()
    before = haproxy_ticks(front)
    rate, p50, p99, errors, requests = wrk(fleet, url, **options)
    cpu = (haproxy_ticks(front) - before) / CLK_TCK
    print(f"  {name}: {rate:,.0f} req/s, p50 {p50:.2f} ms, p99 {p99:.2f} ms, errors {errors}, "
          f"front HAProxy {cpu / requests * 1e6:.0f} us CPU per request", flush=True)
    return rate


def scale(executable, root):
    print(f"== scale: small requests through {VIRTUAL_ADDRESS} "
          f"(instance links: {SCALE_DELAY or 'no delay'})", flush=True)
    rates = {}
    for count in (1, 2, 3):
        os.makedirs(os.path.join(root, f"scale{count}"))
        fleet = Fleet(executable, REPO, os.path.join(root, f"scale{count}"), count, SCALE_DELAY)
        try:
            print(f" {count} instance host(s)", flush=True)
            fleet.each(lambda n: fleet.upload(f"id=small-{n}", os.urandom(4096)), range(300))
            base = f"http://{VIRTUAL_ADDRESS}:{PORT}"
            rates[count] = (measured(fleet, "GET 4 KiB", base, script="fleet_get.lua"),
                            measured(fleet, "POST 4 KiB", base, script="upload.lua",
                                     env={"BENCH_TAG": f"n{count}"}))
            if count == 3:
                added_latency(fleet)
        finally:
            fleet.close()
    for kind, index in (("GET", 0), ("POST", 1)):
        effs = ", ".join(f"{n}: {rates[n][index] / (n * rates[1][index]):.2f}" for n in (2, 3))
        print(f" scaling efficiency {kind} (target 0.8): {effs}")


def added_latency(fleet):
    owner = next(iter(fleet.holders("id=small-0")))
    direct = fleet.instances[owner - 1].address
    for name, address in (("through the front", VIRTUAL_ADDRESS), ("direct", direct)):
        rate, p50, p99, errors, _ = wrk(fleet, f"http://{address}:{PORT}/artifact?id=small-0",
                                        threads=1, connections=4)
        print(f"  one id, 4 connections, {name}: {rate:,.0f} req/s, p50 {p50:.3f} ms, "
              f"p99 {p99:.3f} ms, errors {errors}", flush=True)


def long_figures(executable, root):
    print("== failovers and 1 GiB transfers, instance links delayed "
          f"{WIRE_DELAY} ms each way", flush=True)
    fleet_test.BIG_SIZE = 1024 * MIB
    os.makedirs(os.path.join(root, "long"))
    fleet = Fleet(executable, REPO, os.path.join(root, "long"))
    try:
        owner = fleet_test.check_ids_spread(fleet)
        started = time.monotonic()
        sha = fleet_test.big_upload(fleet, "big.bin", 1)
        up = time.monotonic() - started
        started = time.monotonic()
        size, received = fleet_test.big_download(fleet, "big.bin")
        down = time.monotonic() - started
        if (size, received) != (fleet_test.BIG_SIZE, sha):
            fleet_test.fail("1 GiB download not intact")
        print(f"  1 GiB upload {1024 / up:.0f} MiB/s, download {1024 / down:.0f} MiB/s, intact",
              flush=True)
        times = {"HAProxy killed": [], "link cut": []}
        phases = random.Random(5)
        for _ in range(FAILOVERS):
            front = fleet.active_front()
            # keepalived checks HAProxy once a second: a kill at a random
            # point of that second samples how long the check takes to see it.
            time.sleep(phases.random())
            seconds, _ = fleet_test.watch_failover(fleet, front.kill_haproxy, front)
            times["HAProxy killed"].append(seconds)
            front.start_haproxy()
            fleet_test.wait_for("a backup again", lambda: front.vrrp_states()[-1] == "BACKUP", 30)
            front = fleet.active_front()
            seconds, _ = fleet_test.watch_failover(fleet, front.host.cut_link, front)
            times["link cut"].append(seconds)
            front.host.restore_link()
            fleet_test.wait_for("a backup again", lambda: front.vrrp_states()[-1] == "BACKUP"
                                and not front.holds_address(), 30)
        for kind, values in times.items():
            print(f"  failover, {kind}: median {statistics.median(values):.2f} s, "
                  f"min {min(values):.2f} s, max {max(values):.2f} s over {len(values)} "
                  f"(target under 2 s: {'met' if max(values) < 2 else 'NOT met'})", flush=True)
        started = time.monotonic()
        fleet_test.check_fourth_instance(fleet, owner, sha)
        print(f"  adding the fourth instance with 1 GiB each way in flight: "
              f"{time.monotonic() - started:.0f} s", flush=True)
    finally:
        fleet.close()


def main():
    if os.geteuid() != 0:
        sys.exit("run as root")
    executable = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build-bench",
                                                                     "cribwell")
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda number, _: sys.exit(128 + number))
    print(f"fleet bench: {len(os.sched_getaffinity(0))} cores, {executable}")
    with tempfile.TemporaryDirectory(prefix="cribwell-fleet-bench-") as root:
        parts = os.environ.get("BENCH_PARTS", "scale long").split()
        if "scale" in parts:
            scale(executable, root)
        if "long" in parts:
            long_figures(executable, root)


if __name__ == "__main__":
    main()
