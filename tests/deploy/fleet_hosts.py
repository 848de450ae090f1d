"""The fleet of the fleet test and the fleet benchmark, on the simulated
network of fleet_net.py: instance hosts running cribwell, front hosts
running HAProxy (deploy/haproxy) and keepalived (deploy/keepalived), client
hosts, and HTTP from a client host.
"""
import concurrent.futures
import http.client
import os
import re
import signal
import sys
import time

import fleet_net

VIRTUAL_ADDRESS = "10.0.0.10"  # as in deploy/keepalived/cribwell.conf
PORT = 8080
STATS_PORT = 8404  # deploy/haproxy/stats.cfg
WIRE_DELAY = "2+1"  # ms each way on the instances' links: 1 to 3 ms


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def wait_for(what, condition, seconds, interval=0.02):
    """Polls condition until it gives something true; fails after seconds."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            fail(f"timed out after {seconds} s waiting for {what}")
        time.sleep(interval)


# --- HTTP from a host ------------------------------------------------------

class Connection(http.client.HTTPConnection):
    """An HTTP connection made from inside a host of the fleet."""

    def __init__(self, client, address, port, timeout):
        super().__init__(address, port, timeout=timeout)
        self.client = client

    def connect(self):
        self.sock = self.client.connect(self.host, self.port, self.timeout)


def request(client, address, method, target, body=None, headers=None, timeout=60, port=PORT):
    """One request on a fresh connection: (status, body)."""
    connection = Connection(client, address, port, timeout)
    try:
        connection.request(method, target, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def answers(client, address, port, target, timeout):
    """True when a GET of target answers 200 before timeout."""
    try:
        return request(client, address, "GET", target, timeout=timeout, port=port)[0] == 200
    except OSError:
        return False


# --- the fleet -------------------------------------------------------------

class Instance:
    def __init__(self, fleet, number, delay=WIRE_DELAY):
        self.fleet = fleet
        self.number = number
        self.name = f"cribwell{number}"
        self.cores = fleet.instance_cores(number)
        self.host = fleet.net.add_host(f"inst{number}", 10 + number, delay=delay,
                                       cores=fleet.other_cores)
        self.address = self.host.address
        self.dir = os.path.join(fleet.root, f"instance{number}")
        self.log_path = os.path.join(fleet.root, f"instance{number}.log")
        self.process = None
        self.start()

    def start(self):
        env = dict(os.environ, CRIBWELL_ADDR=f"{self.address}:{PORT}", CRIBWELL_DIR=self.dir)
        self.process = self.host.popen([self.fleet.executable, "serve"], self.log_path,
                                       self.cores, env=env)
        wait_for(f"instance {self.number} to answer",
                 lambda: self.process.poll() is not None or answers(
                     self.fleet.client, self.address, PORT, "/openapi.yaml", 1), 30)
        if self.process.poll() is not None:
            fail(f"instance {self.number} exited with {self.process.returncode} at start")

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=30)

    def stop_cleanly(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=60)
        if status != 0:
            fail(f"instance {self.number} ended with status {status} on SIGTERM")

    def server_line(self, options):
        return f"    server {self.name} {self.address}:{PORT} id {self.number}{options}"


def render_haproxy_config(template, instances):
    """The shipped configuration with one server line per instance in each
    backend in place of the example ones (keeping the first example line's
    options). The bind stays as shipped: every address of the front, so
    the virtual address is served whenever it arrives."""
    out = []
    backend = None
    done = set()
    server_line = re.compile(r"^\s*server\s+\S+\s+\S+\s+id\s+\d+(.*)$")
    for line in template.splitlines():
        stripped = line.strip()
        if re.match(r"^(frontend|backend|defaults|listen|global)\b", stripped):
            backend = stripped.split()[1] if stripped.startswith("backend") else None
        match = server_line.match(line)
        if match:
            if backend not in done:
                done.add(backend)
                out += [instance.server_line(match.group(1)) for instance in instances]
            continue
        out.append(line)
    if done != {"cribwell_by_id", "cribwell_any"}:
        fail(f"unexpected shape of the shipped configuration: server lines in {sorted(done)}")
    return "\n".join(out) + "\n"


class Front:
    def __init__(self, fleet, number):
        self.fleet = fleet
        self.number = number
        self.name = f"front{number}"
        self.host = fleet.net.add_host(self.name, 1 + number)
        self.address = self.host.address
        self.config_path = os.path.join(fleet.root, f"{self.name}-cribwell.cfg")
        self.global_path = os.path.join(fleet.root, f"{self.name}-global.cfg")
        with open(self.global_path, "w") as f:
            f.write("global\n    maxconn 4096\n    log stdout format raw local0\n")
        self.haproxy_log = os.path.join(fleet.root, f"{self.name}-haproxy.log")
        self.keepalived_log = os.path.join(fleet.root, f"{self.name}-keepalived.log")
        self.haproxy = None
        self.keepalived = None

    def write_config(self, instances):
        with open(self.config_path, "w") as f:
            f.write(render_haproxy_config(self.fleet.haproxy_template, instances))

    def start_haproxy(self):
        # Master-worker mode, as Debian's unit runs it: a reload starts new
        # workers and lets the old ones finish the transfers they carry.
        self.haproxy = self.host.popen(
            ["haproxy", "-W", "-db", "-f", self.global_path, "-f", self.config_path,
             "-f", self.fleet.stats_config], self.haproxy_log, self.fleet.other_cores,
            new_session=True)
        wait_for(f"HAProxy on {self.name}", self.haproxy_healthy, 30)

    def haproxy_healthy(self):
        if self.haproxy.poll() is not None:
            fail(f"HAProxy on {self.name} exited with {self.haproxy.returncode}")
        return answers(self.fleet.client, self.address, STATS_PORT, "/healthz", 1)

    def kill_haproxy(self):
        """SIGKILL to HAProxy's master and workers at once (its own process
        group); the workers are left for whoever reaps orphans."""
        os.killpg(self.haproxy.pid, signal.SIGKILL)
        self.haproxy.wait(timeout=30)

    def reload(self, instances):
        self.write_config(instances)
        self.haproxy.send_signal(signal.SIGUSR2)
        wanted = {i.name for i in instances}
        wait_for(f"{self.name} to serve the new configuration",
                 lambda: wanted <= self.servers_in_metrics(), 30)

    def start_keepalived(self):
        base = os.path.join(self.fleet.root, self.name)
        self.keepalived = self.host.popen(
            ["keepalived", "--dont-fork", "--log-console", "--log-detail", "--no-syslog",
             "--vrrp", "--config-id", self.name, "--use-file", self.fleet.keepalived_config,
             f"--pid={base}-keepalived.pid", f"--vrrp_pid={base}-vrrp.pid"],
            self.keepalived_log, self.fleet.other_cores)

    def vrrp_states(self):
        """The VRRP instance's states in the order it entered them."""
        with open(self.keepalived_log, errors="replace") as f:
            return re.findall(r"\(cribwell\) Entering (\w+) STATE", f.read())

    def holds_address(self):
        return VIRTUAL_ADDRESS in self.host.addresses()

    def metrics(self):
        status, body = request(self.fleet.client, self.address, "GET", "/metrics",
                               port=STATS_PORT, timeout=10)
        if status != 200:
            fail(f"GET /metrics on {self.name}: {status}")
        return body.decode()

    def servers_in_metrics(self):
        try:
            text = self.metrics()
        except OSError:
            return set()
        return set(re.findall(r'^haproxy_server_status\{proxy="cribwell_by_id",server="(\w+)"',
                              text, re.M))

    def server_state(self, proxy, server):
        """The state that the front's metrics give the server (UP, DOWN...)."""
        pattern = (rf'^haproxy_server_status\{{proxy="{proxy}",server="{server}",'
                   r'state="(\w+)"\} 1$')
        states = re.findall(pattern, self.metrics(), re.M)
        return states[0] if len(states) == 1 else None


class Fleet:
    """instance_count instance hosts, their links delayed by delay (None: no
    delay, and no userspace wire either)."""

    def __init__(self, executable, repo, root, instance_count=3, delay=WIRE_DELAY):
        self.executable = executable
        self.root = root
        deploy = os.path.join(repo, "deploy")
        with open(os.path.join(deploy, "haproxy", "cribwell.cfg")) as f:
            self.haproxy_template = f.read()
        self.stats_config = os.path.join(deploy, "haproxy", "stats.cfg")
        self.keepalived_config = os.path.join(deploy, "keepalived", "cribwell.conf")
        self.plan_cores()
        self.net = fleet_net.Network(root)
        try:
            self.build(instance_count, delay)
        except BaseException:
            self.print_logs()
            self.net.close()
            raise

    def build(self, instance_count, delay):
        self.clients = [self.net.add_host(f"client{n}", 50 + n) for n in (1, 2)]
        # Python's own requests come from client 2; client 1 runs the curl
        # stream of the failover check.
        self.client = self.clients[1]
        self.fronts = [Front(self, n) for n in (1, 2)]
        self.delay = delay
        self.instances = [Instance(self, n, delay) for n in range(1, instance_count + 1)]
        for front in self.fronts:
            front.write_config(self.instances)
            front.start_haproxy()
        for front in self.fronts:
            front.start_keepalived()
        wait_for("a front to take the virtual address",
                 lambda: [f for f in self.fronts if f.holds_address()], 30)
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=24)

    def plan_cores(self):
        """Each instance on a core of its own when this process may use
        enough of them (four instances and at least one core for the rest);
        otherwise all share what there is."""
        cores = sorted(os.sched_getaffinity(0))
        if len(cores) >= 5:
            self.instance_core_list = [[c] for c in cores[:4]]
            self.other_cores = cores[4:]
        else:
            self.instance_core_list = [[cores[n % len(cores)]] for n in range(4)]
            self.other_cores = cores
        print(f"cores: instances {self.instance_core_list}, fronts, wires and clients "
              f"{self.other_cores}")

    def instance_cores(self, number):
        return self.instance_core_list[number - 1]

    def active_front(self):
        holders = [f for f in self.fronts if f.holds_address()]
        if len(holders) != 1:
            fail(f"the virtual address is on {[f.name for f in holders]}, not on one front")
        return holders[0]

    def other_front(self, front):
        return next(f for f in self.fronts if f is not front)

    def via_front(self, method, target, body=None, headers=None, address=VIRTUAL_ADDRESS,
                  timeout=60):
        return request(self.client, address, method, target, body, headers, timeout)

    def upload(self, query, body, address=VIRTUAL_ADDRESS):
        status, answer = self.via_front("POST", "/artifact?" + query, body,
                                        {"Content-Type": "application/octet-stream"},
                                        address=address)
        if status not in (200, 201):
            fail(f"upload ?{query} through {address}: {status} {answer[:200]!r}")

    def holders(self, query, instances=None):
        """The instances that serve GET /artifact?query directly, with bodies."""
        found = {}
        for instance in instances or self.instances:
            status, body = request(self.client, instance.address, "GET", "/artifact?" + query)
            if status == 200:
                found[instance.number] = body
            elif status != 404:
                fail(f"instance {instance.number} answered {status} for ?{query}")
        return found

    def each(self, function, items):
        """function(item) for every item, 24 at a time; their results in order."""
        return list(self.pool.map(function, items))

    def close(self):
        if hasattr(self, "pool"):
            self.pool.shutdown(wait=True, cancel_futures=True)
        self.net.close()

    def print_logs(self):
        names = [f"{f.name}-{kind}.log" for f in getattr(self, "fronts", [])
                 for kind in ("haproxy", "keepalived")]
        names += [f"instance{i.number}.log" for i in getattr(self, "instances", [])]
        for name in names:
            path = os.path.join(self.root, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print(f"--- {name} (last lines)\n" + "".join(f.readlines()[-15:]))
