"""A simulated network of hosts on one machine, for the fleet test.

Every host is a network namespace with one interface, eth0, on a shared
Linux bridge that lives in a namespace of its own (the "switch"), so
nothing of the simulation is seen outside it and two runs at once do not
meet: every namespace name carries the run's process id, and every device
name is local to a namespace of the run.

A delayed host's link goes through a userspace wire instead (this kernel has
no netem): its veth sits on a small bridge of its own with tap A; vde_switch
joins tap A to a hub, and wirefilter passes frames between the hub and tap B,
on the shared bridge, adding the delay both ways.

Partitions are nftables rules inside a host: it drops everything it sends
or receives, as a host cut off from its network would.

Everything started here is killed and every namespace deleted by close(),
which runs at exit too (atexit), so a failing or interrupted test leaves
nothing behind. Namespaces of earlier runs that were killed outright (their
process is gone) are removed at the start.
"""
import atexit
import contextlib
import ctypes
import os
import re
import signal
import socket
import subprocess
import time

PREFIX = "cwfleet"
SUBNET_BITS = 24
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def run(*args, check=True, input_text=None):
    result = subprocess.run(args, capture_output=True, text=True, input=input_text)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {result.returncode} {result.stderr.strip()}")
    return result.stdout


@contextlib.contextmanager
def inside(namespace):
    """Runs the block in the calling thread with the namespace's network.
    Sockets made meanwhile stay in it for good."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns into {namespace}")
        try:
            yield
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(target)
        os.close(own)


def process_gone(pid):
    """True when the process has ended (a zombie waiting to be reaped has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def remove_leftovers():
    """Namespaces of runs whose process has ended, and their processes."""
    for line in run("ip", "netns", "list").splitlines():
        match = re.match(rf"^({PREFIX}-(\d+)-\S+)", line)
        if match and process_gone(match.group(2)):
            kill_namespace(match.group(1))


def kill_namespace(name):
    for pid in run("ip", "netns", "pids", name, check=False).split():
        with contextlib.suppress(ProcessLookupError):
            os.kill(int(pid), signal.SIGKILL)
    run("ip", "netns", "del", name, check=False)


class Host:
    def __init__(self, net, name, address):
        self.net = net
        self.name = name
        self.address = address
        self.namespace = f"{net.prefix}-{name}"
        self.port = f"p-{name}"[:15]  # the veth's end on the switch

    def ip(self, *args, check=True):
        return run("ip", "-n", self.namespace, *args, check=check)

    def popen(self, args, log_path, cores=None, **options):
        return self.net.popen(self.namespace, args, log_path, cores, **options)

    def connect(self, address, port, timeout):
        with inside(self.namespace):
            return socket.create_connection((address, port), timeout=timeout)

    def addresses(self):
        """The IPv4 addresses on eth0."""
        out = self.ip("-4", "-o", "addr", "show", "dev", "eth0")
        return set(re.findall(r"inet (\d+\.\d+\.\d+\.\d+)/", out))

    # Faults ----------------------------------------------------------

    def partition(self):
        """Drops every packet the host sends or receives on eth0."""
        run("ip", "netns", "exec", self.namespace, "nft", "-f", "-", input_text=(
            "table inet partition {\n"
            "  chain in { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
            "  chain out { type filter hook output priority 0; oifname \"eth0\" drop; }\n"
            "}\n"))

    def heal(self):
        run("ip", "netns", "exec", self.namespace, "nft", "delete", "table", "inet", "partition")

    def cut_link(self):
        """The host's cable pulled: its port on the switch goes down."""
        self.net.switch_ip("link", "set", self.port, "down")

    def restore_link(self):
        self.net.switch_ip("link", "set", self.port, "up")


class Network:
    def __init__(self, workdir, subnet_prefix="10.0.0"):
        self.prefix = f"{PREFIX}-{os.getpid()}"
        self.workdir = workdir
        self.subnet_prefix = subnet_prefix
        self.switch = f"{self.prefix}-switch"
        self.hosts = {}
        self.processes = []
        self.namespaces = []
        self.closed = False
        atexit.register(self.close)
        remove_leftovers()
        self._add_namespace(self.switch)
        self.switch_ip("link", "add", "br0", "type", "bridge")
        self.switch_ip("link", "set", "br0", "up")

    def popen(self, namespace, args, log_path, cores=None, env=None, new_session=False,
              stdin=subprocess.DEVNULL):
        """Starts a process in a namespace, pinned to cores if given, with
        its output appended to log_path. Killed by close() at the latest."""
        command = ["ip", "netns", "exec", namespace]
        if cores:
            command += ["taskset", "-c", ",".join(map(str, cores))]
        with open(log_path, "ab") as log:
            process = subprocess.Popen(command + list(args), stdout=log, stderr=subprocess.STDOUT,
                                       stdin=stdin, env=env, start_new_session=new_session)
        self.processes.append(process)
        return process

    def switch_ip(self, *args):
        return run("ip", "-n", self.switch, *args)

    def _add_namespace(self, name):
        run("ip", "netns", "add", name)
        self.namespaces.append(name)
        run("ip", "-n", name, "link", "set", "lo", "up")

    def add_host(self, name, last_octet, delay=None, cores=None):
        """A host with address SUBNET.last_octet. delay: wirefilter's -d
        value (milliseconds each way, "MS+JITTER"); cores: where its wire
        runs."""
        host = Host(self, name, f"{self.subnet_prefix}.{last_octet}")
        self._add_namespace(host.namespace)
        self.switch_ip("link", "add", host.port, "type", "veth", "peer", "name", "eth0",
                       "netns", host.namespace)
        if delay is None:
            self.switch_ip("link", "set", host.port, "master", "br0")
        else:
            self._add_wire(host, delay, cores)
        self.switch_ip("link", "set", host.port, "up")
        host.ip("addr", "add", f"{host.address}/{SUBNET_BITS}", "dev", "eth0")
        host.ip("link", "set", "eth0", "up")
        self.hosts[name] = host
        return host

    def _add_wire(self, host, delay, cores):
        n = len(self.hosts)
        small, tap_a, tap_b = f"w{n}", f"w{n}a", f"w{n}b"
        self.switch_ip("link", "add", small, "type", "bridge")
        self.switch_ip("link", "set", host.port, "master", small)
        for tap in (tap_a, tap_b):
            self.switch_ip("tuntap", "add", tap, "mode", "tap")
        self.switch_ip("link", "set", tap_a, "master", small)
        self.switch_ip("link", "set", tap_b, "master", "br0")
        for device in (small, tap_a, tap_b):
            self.switch_ip("link", "set", device, "up")
        sock = os.path.join(self.workdir, f"wire-{host.name}")
        # Both read commands from standard input and end when it closes:
        # it is a pipe held open until close().
        hub = self.popen(self.switch, ["vde_switch", "--hub", "--tap", tap_a, "--sock", sock],
                         os.path.join(self.workdir, f"hub-{host.name}.log"), cores,
                         stdin=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(sock, "ctl")):
            if hub.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"vde_switch for {host.name} did not start")
            time.sleep(0.02)
        self.popen(self.switch, ["wirefilter", "-v", f"{sock}:tap://{tap_b}", "-d", delay],
                   os.path.join(self.workdir, f"wire-{host.name}.log"), cores,
                   stdin=subprocess.PIPE)

    def close(self):
        if self.closed:
            return
        self.closed = True
        for process in self.processes:
            if process.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    process.kill()
        for process in self.processes:
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(timeout=10)
            if process.stdin:
                process.stdin.close()
        # What the processes started in turn (HAProxy's workers,
        # keepalived's children) is still in the namespaces.
        for name in reversed(self.namespaces):
            kill_namespace(name)
