#!/usr/bin/env python3
"""The scale-out recipe on a simulated fleet of hosts with two fronts.

Builds a network of hosts in network namespaces on one bridge (fleet_net.py,
fleet_hosts.py):
two front hosts running HAProxy (deploy/haproxy/cribwell.cfg and stats.cfg,
the same configuration on both) and keepalived (deploy/keepalived, as
shipped) holding the virtual address 10.0.0.10; three instance hosts, each
running cribwell on its own cores behind a link with a few milliseconds of
delay and jitter; a fourth added later; two client hosts. Then checks,
through the virtual address:
  1. the API document and the documentation UI; 300 ids each on exactly one
     instance; encoded variants of an id together; a large upload with
     "Expect: 100-continue" and its download intact (SHA-256);
  2. the active front's HAProxy killed, and then the active front's link
     cut, while a client runs uploads and downloads with curl's retries:
     the other front takes the address, every id still reaches its own
     instance, every operation completes, nothing acknowledged is lost;
     prints how long each failover took and what the client saw;
  3. an instance killed with SIGKILL: its ids get 503 at once, the others
     are served, and both fronts' Prometheus metrics report it down; it
     restarts empty: its ids answer 404 until uploaded again, and land on it
     as before; an instance partitioned off: its ids get 503 within the
     connect timeout, the others are served;
  4. a fourth instance added by a reload of each front's HAProxy in turn,
     while a large upload and a large download are in flight through the
     front: both complete intact; about a quarter of the ids move to it,
     no others, and both fronts place every id alike.
Timings are printed, not asserted: bench/fleet.py measures them.

Exits 77 (skipped) when not run as root or when a tool is missing.

usage: fleet_test.py CRIBWELL_EXECUTABLE REPO_DIR
"""
import glob
import hashlib
import http.client
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet_net  # noqa: E402
from fleet_hosts import (PORT, VIRTUAL_ADDRESS, Connection, Fleet, Instance,  # noqa: E402
                         answers, fail, request, wait_for)
from scaleout_test import (BIG_SIZE, MIB, big_chunks, body_of, check_moved_to_fourth,  # noqa: E402
                           encoded_query, read_head)

# Each large transfer is the loopback test's BIG_SIZE, 256 MiB; the
# benchmark moves 1 GiB. Through the userspace wires a transfer runs at
# about 100 MiB/s, and the test has to fit in its time on two cores.
IDS = [f"build-{n:03d}.tgz" for n in range(300)]
CONNECT_TIMEOUT = 3.0  # "timeout connect" in cribwell.cfg
TOOLS = ("ip", "nft", "vde_switch", "wirefilter", "haproxy", "keepalived", "curl", "taskset")


# --- 1. the loopback test's checks across hosts ----------------------------

def check_documentation(fleet):
    for target, needle in (("/openapi.yaml", b"openapi:"), ("/swagger/", b"<html"),
                           ("/swagger/swagger-ui.css", b"swagger-ui")):
        status, body = fleet.via_front("GET", target)
        direct_status, direct = request(fleet.client, fleet.instances[0].address, "GET", target)
        if status != 200 or needle not in body or body != direct:
            fail(f"GET {target} through the virtual address: {status}, {len(body)} bytes "
                 f"(directly {direct_status}, {len(direct)} bytes)")
    print("ok: API document and documentation UI through the virtual address")


def check_ids_spread(fleet):
    fleet.each(lambda i: fleet.upload("id=" + i, body_of(i)), IDS)
    owner = {}
    for artifact_id, found in zip(IDS, fleet.each(lambda i: fleet.holders("id=" + i), IDS)):
        if len(found) != 1:
            fail(f"{artifact_id} is on instances {sorted(found)}, not exactly one")
        (number, body), = found.items()
        if body != body_of(artifact_id):
            fail(f"{artifact_id} on instance {number} has the wrong body")
        owner[artifact_id] = number
    counts = {i.number: list(owner.values()).count(i.number) for i in fleet.instances}
    print(f"ok: {len(IDS)} ids each on exactly one instance host; per instance {counts}")
    share = len(IDS) / len(fleet.instances)
    if not all(share / 2 <= count <= share * 1.5 for count in counts.values()):
        fail(f"ids per instance {counts}: a fair share is {share:.0f}")
    return owner


def check_encoded_variants(fleet):
    rng = random.Random(11)
    cases = ["a b", "c+d", "\u00fc-x", "semi;colon", "pct%sign", "amp&er", "eq=ual", "q?mark",
             "tab\u00e9 and space", "plain-id.tgz", "~tilde'(x)*", "@home:1,2"]

    def check(artifact_id):
        variants = [encoded_query(artifact_id, rng) for _ in range(6)]
        body = b"variant body of " + artifact_id.encode()
        fleet.upload(variants[0], body)
        for query in variants[1:]:
            status, answer = fleet.via_front("GET", "/artifact?" + query)
            if status != 200 or answer != body:
                fail(f"{artifact_id!r} uploaded as ?{variants[0]}: GET ?{query} gave {status}")
        return len(variants) - 1

    tried = sum(check(artifact_id) for artifact_id in cases)
    print(f"ok: {tried} encoded variants of {len(cases)} ids reach the artifact")


def big_upload(fleet, artifact_id, seed, halfway=None):
    """Uploads BIG_SIZE bytes with "Expect: 100-continue" through the
    virtual address; halfway() runs after half the body. Gives the SHA-256."""
    sent = hashlib.sha256()
    with fleet.client.connect(VIRTUAL_ADDRESS, PORT, 120) as sock:
        sock.sendall((f"POST /artifact?id={artifact_id} HTTP/1.1\r\nHost: front\r\n"
                      f"Content-Type: application/octet-stream\r\nContent-Length: {BIG_SIZE}\r\n"
                      "Expect: 100-continue\r\n\r\n").encode())
        interim = read_head(sock)
        if not interim.startswith(b"HTTP/1.1 100 "):
            fail(f"Expect: 100-continue through the front: got {interim!r} before the body")
        for n, chunk in enumerate(big_chunks(seed)):
            if halfway and n == BIG_SIZE // MIB // 2:
                halfway()
            sent.update(chunk)
            sock.sendall(chunk)
        response = http.client.HTTPResponse(sock, method="POST")
        response.begin()
        answer = response.read()
        if response.status not in (200, 201):
            fail(f"large upload of {artifact_id}: {response.status} {answer[:200]!r}")
    return sent.hexdigest()


def big_download(fleet, artifact_id, address=VIRTUAL_ADDRESS, halfway=None):
    """Downloads an artifact; halfway() runs after half of BIG_SIZE. Gives
    the size and SHA-256, or None when address answers 404."""
    received = hashlib.sha256()
    size = 0
    connection = Connection(fleet.client, address, PORT, 120)
    connection.request("GET", "/artifact?id=" + artifact_id)
    response = connection.getresponse()
    if response.status == 404 and address != VIRTUAL_ADDRESS:
        connection.close()
        return None
    if response.status != 200:
        fail(f"large download of {artifact_id} from {address}: {response.status}")
    while chunk := response.read(MIB):
        if halfway and size < BIG_SIZE // 2 <= size + len(chunk):
            halfway()
        received.update(chunk)
        size += len(chunk)
    connection.close()
    return size, received.hexdigest()


def check_big_transfer(fleet):
    sent = big_upload(fleet, "big.bin", 256)
    size, received = big_download(fleet, "big.bin")
    if (size, received) != (BIG_SIZE, sent):
        fail(f"large download: {size} bytes, sha256 {received} (sent {sent})")
    print(f"ok: {BIG_SIZE // MIB} MiB upload with Expect: 100-continue and its download "
          f"intact through the virtual address (sha256 {sent[:16]}...)")
    return sent


def check_ids_reach_owners(fleet, owner, what, address=VIRTUAL_ADDRESS):
    def get(artifact_id):
        return fleet.via_front("GET", "/artifact?id=" + artifact_id, address=address)
    for artifact_id, (status, body) in zip(IDS, fleet.each(get, IDS)):
        if status != 200 or body != body_of(artifact_id):
            fail(f"{what}: {artifact_id} (on instance {owner[artifact_id]}) gave {status}")
    print(f"ok: {what}: all {len(IDS)} ids reach their own instances")


# --- 2. a front fails ------------------------------------------------------

class CurlStream:
    """A client running uploads and downloads of small artifacts through the
    virtual address with curl, retrying as a CI job would: an upload of
    the same bytes to the same id is safe to repeat."""

    # An attempt whose front vanished while the client waited for the answer
    # would wait forever: nothing resets its connection. Keepalive probes
    # every second find out (the front that took over resets it); the speed
    # limit is the backstop when no front answers at all.
    RETRY = ["--retry", "5", "--retry-all-errors", "--retry-delay", "1",
             "--connect-timeout", "2", "--keepalive-time", "1",
             "--speed-limit", "1", "--speed-time", "5", "--max-time", "60"]
    MAX_OPERATIONS = 400

    def __init__(self, fleet, host):
        self.fleet = fleet
        self.host = host
        self.dir = os.path.join(fleet.root, "stream")
        os.makedirs(self.dir)
        self.records = []  # (kind, id, started, ended, curl's errors, ok)
        self.acknowledged = {}  # id -> body
        self.stop = threading.Event()
        self.started = time.monotonic()
        self.events = []  # (time, what)
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def curl(self, args):
        started = time.monotonic()
        result = subprocess.run(["ip", "netns", "exec", self.host.namespace, "curl",
                                 "--no-progress-meter", "-f"] + self.RETRY + args,
                                capture_output=True, text=True, timeout=240)
        errors = [line.strip() for line in result.stderr.splitlines() if "Will retry" in line]
        return result.returncode == 0, started, time.monotonic(), errors

    def run(self):
        for n in range(self.MAX_OPERATIONS):
            if self.stop.is_set():
                return
            artifact_id = f"stream-{n:03d}"
            body = random.Random(n).randbytes(128 * 1024)
            source = os.path.join(self.dir, artifact_id)
            with open(source, "wb") as f:
                f.write(body)
            url = f"http://{VIRTUAL_ADDRESS}:{PORT}/artifact?id={artifact_id}"
            ok, started, ended, errors = self.curl(
                ["-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/octet-stream",
                 "--data-binary", "@" + source, url])
            self.records.append(("upload", artifact_id, started, ended, errors, ok))
            if ok:
                self.acknowledged[artifact_id] = body
            target = source + ".down"
            ok, started, ended, errors = self.curl(["-o", target, url])
            ok = ok and open(target, "rb").read() == body
            self.records.append(("download", artifact_id, started, ended, errors, ok))

    def mark(self, what):
        self.events.append((time.monotonic(), what))

    def operations(self):
        return len(self.records)

    def finish(self):
        self.stop.set()
        self.thread.join(timeout=300)
        if self.thread.is_alive():
            fail("the curl client did not finish")


def watch_failover(fleet, action, old):
    """Runs action() while probing the virtual address from a client (a
    fresh connection each time, 0.2 s to answer); gives the seconds from
    the action to the first answer after the failed ones, once the other
    front holds the address."""
    new = fleet.other_front(old)
    results = []  # (time, answered)
    started = time.monotonic()
    action()
    deadline = started + 20
    for _ in range(2000):
        answered = answers(fleet.client, VIRTUAL_ADDRESS, PORT, "/openapi.yaml", 0.2)
        results.append((time.monotonic(), answered))
        failures = [t for t, ok in results if not ok]
        if answered and failures and new.holds_address():
            return results[-1][0] - started, len(failures)
        if time.monotonic() > deadline:
            break
        time.sleep(0.01)
    fail(f"no answer from {new.name} through the virtual address within 20 s "
         f"(it holds the address: {new.holds_address()}; probes: {len(results)}, "
         f"failed {sum(1 for _, ok in results if not ok)})")


def check_front_failures(fleet, owner):
    stream = CurlStream(fleet, fleet.clients[0])
    wait_for("the client's first operations", lambda: stream.operations() >= 6, 60)
    times = {}

    # HAProxy killed on the active front: its check fails, keepalived goes to
    # FAULT and hands the address over.
    first = fleet.active_front()
    stream.mark("HAProxy killed")
    seconds, probes = watch_failover(fleet, first.kill_haproxy, first)
    times["HAProxy killed"] = seconds
    print(f"ok: {first.name}'s HAProxy killed: {fleet.other_front(first).name} answers on the "
          f"virtual address after {seconds:.2f} s ({probes} probes failed)")
    check_ids_reach_owners(fleet, owner, "after the first failover")
    first.start_haproxy()
    wait_for(f"{first.name} to be a backup again", lambda: first.vrrp_states()[-1] == "BACKUP",
             30)
    if first.holds_address():
        fail(f"{first.name} took the address back on its return (nopreempt)")

    mark = stream.operations()
    wait_for("the client's operations after the first failover",
             lambda: stream.operations() >= mark + 4, 60)

    # The link of the now active front cut: the other stops hearing its
    # adverts and takes over.
    second = fleet.active_front()
    stream.mark("link cut")
    seconds, probes = watch_failover(fleet, second.host.cut_link, second)
    times["link cut"] = seconds
    print(f"ok: {second.name}'s link cut: {fleet.other_front(second).name} answers on the "
          f"virtual address after {seconds:.2f} s ({probes} probes failed)")
    check_ids_reach_owners(fleet, owner, "after the second failover")
    second.host.restore_link()
    wait_for(f"{second.name} to be a backup again",
             lambda: second.vrrp_states()[-1] == "BACKUP" and not second.holds_address(), 30)
    if fleet.active_front() is second:
        fail(f"{second.name} took the address back on its return")

    mark = stream.operations()
    wait_for("the client's operations after the link came back",
             lambda: stream.operations() >= mark + 4, 60)
    stream.finish()
    report_stream(fleet, stream)
    return times


def report_stream(fleet, stream):
    failed = [r for r in stream.records if not r[5]]
    if failed:
        fail(f"{len(failed)} of {len(stream.records)} client operations did not complete: "
             f"{failed[:5]}")
    retried = [r for r in stream.records if r[4]]
    retries = sum(len(r[4]) for r in retried)
    longest = max((r[3] - r[2] for r in retried), default=0)
    print(f"ok: the retrying client completed all {len(stream.records)} operations "
          f"({len(stream.acknowledged)} uploads, each followed by its download); "
          f"{len(retried)} needed retries ({retries} failed attempts in all), "
          f"the longest took {longest:.2f} s")
    for what, artifact_id, began, ended, errors, _ in retried:
        event_time, event = min(stream.events, key=lambda e: abs(e[0] - began))
        print(f"    {what} {artifact_id}: {len(errors)} failed attempts, {ended - began:.2f} s "
              f"from its start, {began - event_time:+.2f} s from the {event}: "
              + " | ".join(errors))

    def intact(item):
        artifact_id, body = item
        status, answer = fleet.via_front("GET", "/artifact?id=" + artifact_id)
        return status == 200 and answer == body
    lost = [i for i, ok in zip(stream.acknowledged, fleet.each(intact, stream.acknowledged.items()))
            if not ok]
    if lost:
        fail(f"acknowledged artifacts lost or changed: {lost[:10]}")
    print(f"ok: all {len(stream.acknowledged)} acknowledged uploads are there, unchanged")


# --- 3. an instance fails --------------------------------------------------

def timed_get(fleet, artifact_id, timeout=60):
    started = time.monotonic()
    status, body = fleet.via_front("GET", "/artifact?id=" + artifact_id, timeout=timeout)
    return status, body, time.monotonic() - started


def check_one_down(fleet, owner, down, what, timeout):
    """Every id through the virtual address: down's ids fail with 503, the
    others are served. Gives the seconds that down's ids took to fail."""
    results = fleet.each(lambda i: timed_get(fleet, i, timeout), IDS)
    seconds = []
    for artifact_id, (status, body, elapsed) in zip(IDS, results):
        if owner[artifact_id] == down.number:
            if status != 503:
                fail(f"{what}: {artifact_id} of instance {down.number} gave {status}, not 503")
            seconds.append(elapsed)
        elif status != 200 or body != body_of(artifact_id):
            fail(f"{what}: {artifact_id} of instance {owner[artifact_id]} gave {status}")
    print(f"ok: {what}: its {len(seconds)} ids get 503 after {statistics.median(seconds):.3f} s "
          f"(median; at most {max(seconds):.3f} s), the other {len(IDS) - len(seconds)} "
          "are served")
    return seconds


def check_metrics_show_down(fleet, down):
    for front in fleet.fronts:
        wait_for(f"{front.name}'s metrics to report {down.name} down",
                 lambda: front.server_state("cribwell_any", down.name) == "DOWN", 30, 0.2)
        others = {i.name: front.server_state("cribwell_any", i.name)
                  for i in fleet.instances if i is not down}
        if set(others.values()) != {"UP"}:
            fail(f"{front.name}'s metrics with only {down.name} down: {others}")
    active = fleet.active_front().metrics()
    errors = re.search(rf'^haproxy_server_connection_errors_total\{{proxy="cribwell_by_id",'
                       rf'server="{down.name}"\}} (\d+)$', active, re.M)
    if not errors or int(errors.group(1)) == 0:
        fail(f"the active front's metrics count no connection errors for {down.name}")
    print(f"ok: both fronts' Prometheus metrics report {down.name} down and the others up; "
          f"the active front counts {errors.group(1)} connection errors to it")


def check_instance_failures(fleet, owner):
    victim = fleet.instances[1]
    victim.kill()
    killed = check_one_down(fleet, owner, victim, f"instance {victim.number} killed (SIGKILL)",
                            timeout=30)
    check_metrics_show_down(fleet, victim)

    victim.start()
    its_ids = [i for i in IDS if owner[i] == victim.number]
    statuses = fleet.each(lambda i: fleet.via_front("GET", "/artifact?id=" + i)[0], its_ids)
    if set(statuses) != {404}:
        fail(f"instance {victim.number} restarted empty: its ids gave {sorted(set(statuses))}")
    fleet.each(lambda i: fleet.upload("id=" + i, body_of(i)), its_ids)
    for artifact_id, found in zip(its_ids, fleet.each(lambda i: fleet.holders("id=" + i), its_ids)):
        if victim.number not in found:
            fail(f"{artifact_id} uploaded again did not land on instance {victim.number}")
    print(f"ok: instance {victim.number} restarted empty: its {len(its_ids)} ids answer 404, "
          "and uploaded again land on it as before")
    check_ids_reach_owners(fleet, owner, f"instance {victim.number} back")

    cut_off = fleet.instances[2]
    cut_off.host.partition()
    partitioned = check_one_down(fleet, owner, cut_off,
                                 f"instance {cut_off.number} partitioned off",
                                 timeout=CONNECT_TIMEOUT + 30)
    cut_off.host.heal()
    check_ids_reach_owners(fleet, owner, f"instance {cut_off.number}'s partition healed")
    return statistics.median(killed), max(partitioned)


# --- 4. an instance is added -----------------------------------------------

def check_fourth_instance(fleet, owner, big_sha):
    fourth = Instance(fleet, 4, fleet.delay)
    instances = fleet.instances + [fourth]
    halfway = threading.Barrier(3, timeout=120)
    reloaded = threading.Event()
    results = {}

    def pause():
        halfway.wait()
        if not reloaded.wait(timeout=120):
            fail("the fronts were not reloaded")

    def upload():
        results["upload"] = big_upload(fleet, "big-during-reload.bin", 4, halfway=pause)

    def download():
        results["download"] = big_download(fleet, "big.bin", halfway=pause)

    threads = [threading.Thread(target=upload), threading.Thread(target=download)]
    for thread in threads:
        thread.start()
    # Both transfers are half done and wait: reload the backup front, then
    # the active one, which carries them.
    halfway.wait()
    active = fleet.active_front()
    for front in (fleet.other_front(active), active):
        front.reload(instances)
    reloaded.set()
    for thread in threads:
        thread.join(timeout=300)
    if "upload" not in results or "download" not in results:
        fail("a large transfer during the reload did not finish")
    fleet.instances = instances
    if results["download"] != (BIG_SIZE, big_sha):
        fail(f"the large download during the reload: {results['download']}")
    copies = {i.number: big_download(fleet, "big-during-reload.bin", i.address) for i in instances}
    copies = {number: copy for number, copy in copies.items() if copy}
    if list(copies.values()) != [(BIG_SIZE, results["upload"])]:
        fail(f"the large upload during the reload: {copies} on the instances, not intact on one")
    print(f"ok: a {BIG_SIZE // MIB} MiB upload and a {BIG_SIZE // MIB} MiB download through "
          f"the virtual address, both in flight while {fleet.other_front(active).name} and "
          f"then {active.name} reloaded, arrived intact")

    statuses = fleet.each(lambda i: timed_get(fleet, i)[0], IDS)
    moved = [i for i, status in zip(IDS, statuses) if status == 404]
    if set(statuses) - {200, 404}:
        fail(f"ids with four instances: {sorted(set(statuses))}")
    fleet.each(lambda i: fleet.upload("id=" + i, body_of(i)), moved)
    owner = check_moved_to_fourth(owner, moved, fleet.each(lambda i: fleet.holders("id=" + i), moved),
                                  len(IDS))
    for front in fleet.fronts:
        check_ids_reach_owners(fleet, owner, f"through {front.name}'s own address",
                               address=front.address)


# --- main ------------------------------------------------------------------

def check_shipped_configs(repo):
    """The README says to append both HAProxy files to Debian's
    configuration and to use the keepalived file as it is."""
    haproxy = os.path.join(repo, "deploy", "haproxy")
    files = ["/etc/haproxy/haproxy.cfg"] if os.path.exists("/etc/haproxy/haproxy.cfg") else []
    files += [os.path.join(haproxy, "cribwell.cfg"), os.path.join(haproxy, "stats.cfg")]
    checks = [["haproxy", "-c"] + [arg for f in files for arg in ("-f", f)]]
    keepalived = os.path.join(repo, "deploy", "keepalived", "cribwell.conf")
    checks += [["keepalived", "--config-test", "--config-id", name, "--use-file", keepalived]
               for name in ("front1", "front2")]
    for command in checks:
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            fail(f"{' '.join(command)}:\n{result.stdout}{result.stderr}")
    print(f"ok: the HAProxy files are valid after {files[0]}, the keepalived file for both fronts")


def remove_leftover_dirs():
    """The temporary directories of runs that were killed outright."""
    for path in glob.glob(os.path.join(tempfile.gettempdir(), "cribwell-fleet-*-*")):
        pid = os.path.basename(path).split("-")[2]
        if pid.isdigit() and fleet_net.process_gone(pid):
            shutil.rmtree(path, ignore_errors=True)


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        return "missing " + ", ".join(missing)
    return None


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    reason = skip_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(77)
    executable, repo = sys.argv[1:]
    # A stop by signal unwinds like a failure, so that the fleet is torn down.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda number, _: sys.exit(128 + number))
    started = time.monotonic()
    remove_leftover_dirs()
    with tempfile.TemporaryDirectory(prefix=f"cribwell-fleet-{os.getpid()}-") as root:
        fleet = None
        try:
            check_shipped_configs(repo)
            fleet = Fleet(executable, repo, root)
            print(f"fleet up in {time.monotonic() - started:.1f} s: "
                  f"{fleet.active_front().name} holds {VIRTUAL_ADDRESS}")
            check_documentation(fleet)
            owner = check_ids_spread(fleet)
            check_encoded_variants(fleet)
            big_sha = check_big_transfer(fleet)
            failovers = check_front_failures(fleet, owner)
            fast_503, partition_503 = check_instance_failures(fleet, owner)
            check_fourth_instance(fleet, owner, big_sha)
            for instance in fleet.instances:
                instance.stop_cleanly()
            print("ok: every instance ended cleanly on SIGTERM")
            print("figures: " + ", ".join(f"failover ({k}) {v:.2f} s" for k, v in failovers.items())
                  + f", 503 for a killed instance after {fast_503 * 1000:.0f} ms (median), "
                  f"for a partitioned one after at most {partition_503:.2f} s")
        except BaseException:
            if fleet:
                fleet.print_logs()
            raise
        finally:
            if fleet:
                fleet.close()
    print(f"fleet: all checks passed in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
