#!/usr/bin/env python3
"""The systemd unit as installed by `cmake --install`.

Installs the build into a temporary root under /usr and then:
  - `systemd-analyze verify` finds nothing to report on the unit (its
    man page included);
  - `systemd-analyze security --offline=true` rates its exposure at 1.5 or
    less (the score is printed);
  - the unit's address is on loopback, as the service has no
    authentication;
  - the service started the way the unit starts it (its ExecStart, its
    Environment= with a drop-in's address and storage root, its UMask and
    LimitNOFILE, as an unprivileged user) takes an upload and serves the
    download, keeps its files private, and stops cleanly on the unit's
    KillSignal well within TimeoutStopSec;
  - every system call it made is one the unit's SystemCallFilter= allows,
    every socket it opened is of a family RestrictAddressFamilies= allows,
    and it wrote nowhere but its state directory, all that
    ProtectSystem=strict leaves writable (traced with strace, since no
    systemd runs here to enforce them).

None of it needs a running systemd. Needs root (to run the service as
another user); exits 77 (skipped) otherwise.

usage: unit_test.py BUILD_DIR
"""
import http.client
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

UNIT = "cribwell.service"
MAX_EXPOSURE = 1.5
SERVICE_DRAIN_SECONDS = 30
UNPRIVILEGED_USER = "nobody"


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def parse_unit(path):
    """{section: [(key, value), ...]} in file order; keys may repeat."""
    sections = {}
    current = None
    for line in open(path):
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), [])
        else:
            key, _, value = line.partition("=")
            current.append((key.strip(), value.strip()))
    return sections


def values(section, key):
    return [v for k, v in section if k == key]


def last(section, key):
    found = values(section, key)
    if not found:
        fail(f"the unit has no {key}=")
    return found[-1]


def seconds(text):
    match = re.fullmatch(r"(\d+)(s|min)?", text)
    if not match:
        fail(f"cannot read the time span {text!r}")
    return int(match.group(1)) * (60 if match.group(2) == "min" else 1)


def install_root(build_dir, root):
    env = dict(os.environ, DESTDIR=root)
    result = run(["cmake", "--install", build_dir, "--prefix", "/usr"], env=env)
    if result.returncode != 0:
        fail("cmake --install: " + result.stdout + result.stderr)
    # verify resolves the unit's dependencies (sysinit.target, ...) inside
    # the root, so the system's own units go beside ours.
    units = os.path.join(root, "usr/lib/systemd/system")
    for name in os.listdir("/usr/lib/systemd/system"):
        source = os.path.join("/usr/lib/systemd/system", name)
        if name != UNIT and os.path.isfile(source) and not os.path.islink(source):
            shutil.copy(source, units)
    return os.path.join(units, UNIT)


def check_verify(root):
    # verify also looks up the man page the unit's Documentation= names,
    # with the host's man, here in the installed tree.
    env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
    result = run(["systemd-analyze", "verify", f"--root={root}", UNIT], env=env)
    output = (result.stdout + result.stderr).strip()
    if result.returncode != 0 or output:
        fail(f"systemd-analyze verify ({result.returncode}):\n{output}")
    print("ok: systemd-analyze verify reports nothing")


def check_security(root):
    result = run(["systemd-analyze", "security", "--offline=true", f"--root={root}",
                  "--no-pager", UNIT])
    match = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
    if not match:
        fail(f"systemd-analyze security gave no score ({result.returncode}):\n"
             + result.stdout + result.stderr)
    exposure = float(match.group(1))
    print(f"systemd-analyze security --offline=true: exposure {exposure} (limit {MAX_EXPOSURE})")
    if exposure > MAX_EXPOSURE:
        print(result.stdout)
        fail(f"exposure {exposure} is above {MAX_EXPOSURE}")
    print(f"ok: exposure {exposure}")


def syscall_groups():
    """{"@group": [syscall or @group, ...]} as systemd-analyze lists them."""
    groups = {}
    current = None
    for line in run(["systemd-analyze", "syscall-filter", "--no-pager"]).stdout.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(items, groups):
    names = set()
    for item in items:
        if item.startswith("@"):
            if item not in groups:
                fail(f"unknown system call group {item}")
            names |= expand(groups[item], groups)
        else:
            names.add(item)
    return names


def allowed_syscalls(service):
    """The set SystemCallFilter= lines allow: the first line's list, then
    "~" lines take away and others add, as systemd reads them."""
    groups = syscall_groups()
    allowed = None
    for line in values(service, "SystemCallFilter"):
        deny = line.startswith("~")
        items = line.lstrip("~").split()
        if allowed is None:
            if deny:
                fail("the unit's system call filter is a deny list; expected an allow list")
            allowed = expand(items, groups)
        elif deny:
            allowed -= expand(items, groups)
        else:
            allowed |= expand(items, groups)
    if not allowed:
        fail("the unit has no SystemCallFilter=")
    return allowed


# Calls that change the file system at the paths they name.
WRITING_CALLS = {"mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "rename", "renameat",
                 "renameat2", "link", "linkat", "symlink", "symlinkat", "truncate", "chmod",
                 "fchmodat", "chown", "lchown", "fchownat", "creat", "mknod", "mknodat"}


def traced_calls(trace_path):
    """System call names, socket families and the absolute paths written to
    in an `strace -f` log, from the service's exec on (before it, strace
    itself switches user)."""
    calls, families, written = set(), set(), set()
    started = False
    line_shape = re.compile(r"^\d+\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()")
    for line in open(trace_path, errors="replace"):
        match = line_shape.match(line)
        if not match:
            continue
        name = match.group(1) or match.group(2)
        if not started:
            started = name == "execve"
            if not started:
                continue
        calls.add(name)
        # An interrupted call's second line ("<... socket resumed>") has no
        # arguments; its first line has them.
        if family := re.match(r"^\d+\s+socket\((\w+)", line):
            families.add(family.group(1))
        opens_for_writing = name in ("open", "openat") and re.search(r"O_WRONLY|O_RDWR|O_CREAT", line)
        if name in WRITING_CALLS or opens_for_writing:
            written.update(re.findall(r'"(/[^"]*)"', line))
    return calls, families, written


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_running_as_unit(root, unit_path, work):
    unit = parse_unit(unit_path)
    service = unit["Service"]
    command = shlex.split(last(service, "ExecStart"))
    executable = os.path.join(root, command[0].lstrip("/"))
    environment = dict(v.split("=", 1) for line in values(service, "Environment")
                       for v in shlex.split(line))

    # The service has no authentication: until a drop-in says otherwise it
    # listens on loopback alone.
    if not environment.get("CRIBWELL_ADDR", "").startswith("127.0.0.1:"):
        fail(f"CRIBWELL_ADDR={environment.get('CRIBWELL_ADDR')} is not on loopback")
    print(f"ok: the unit listens on {environment['CRIBWELL_ADDR']} until told otherwise")

    # The storage root is the unit's state directory.
    state_dir = "/var/lib/" + last(service, "StateDirectory")
    if environment.get("CRIBWELL_DIR") != state_dir:
        fail(f"CRIBWELL_DIR={environment.get('CRIBWELL_DIR')} is not the state directory {state_dir}")
    stop_timeout = seconds(last(service, "TimeoutStopSec"))
    if stop_timeout <= SERVICE_DRAIN_SECONDS:
        fail(f"TimeoutStopSec={stop_timeout}s leaves the {SERVICE_DRAIN_SECONDS} s drain no room")
    kill_signal = getattr(signal, last(service, "KillSignal"))

    # What systemd would provide: a state directory owned by the service's
    # user with StateDirectoryMode, here in a temporary place that a drop-in
    # names, with a drop-in's address.
    user = pwd.getpwnam(UNPRIVILEGED_USER)
    state = os.path.join(work, "state")
    os.mkdir(state, int(last(service, "StateDirectoryMode"), 8))
    os.chown(state, user.pw_uid, user.pw_gid)
    os.chmod(work, 0o755)
    port = free_port()
    environment.update(CRIBWELL_ADDR=f"127.0.0.1:{port}", CRIBWELL_DIR=state)

    umask = int(last(service, "UMask"), 8)
    # As much of LimitNOFILE as this machine lets a process raise itself to.
    nofile = min(int(last(service, "LimitNOFILE")), resource.getrlimit(resource.RLIMIT_NOFILE)[1])

    def limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    trace = os.path.join(work, "strace.log")
    log = open(os.path.join(work, "service.log"), "w+")
    strace = ["strace", "-f", "-qq", "-o", trace, "-u", UNPRIVILEGED_USER]
    for name, value in environment.items():
        strace += ["-E", f"{name}={value}"]
    process = subprocess.Popen(strace + [executable] + command[1:], env={"PATH": os.defpath},
                               umask=umask,
                               preexec_fn=limits, stdout=log, stderr=subprocess.STDOUT)
    service_pid = None
    try:
        for _ in range(400):
            if process.poll() is not None:
                log.seek(0)
                fail(f"the service exited with {process.returncode}:\n{log.read()}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            fail("the service does not accept connections")
        # The service is strace's only child.
        with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
            service_pid = int(f.read().split()[0])

        body = os.urandom(300_000)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        connection.request("POST", "/artifact?id=unit-check.bin", body,
                           {"Content-Type": "application/octet-stream"})
        response = connection.getresponse()
        response.read()
        if response.status not in (200, 201):
            fail(f"upload as the unit runs it: {response.status}")
        connection.request("GET", "/artifact?id=unit-check.bin")
        response = connection.getresponse()
        if response.status != 200 or response.read() != body:
            fail(f"download as the unit runs it: {response.status} or a different body")
        connection.close()
        print(f"ok: upload and download with the unit's ExecStart and environment as "
              f"{UNPRIVILEGED_USER}")

        # UMask=0077 keeps what the service writes to its own user.
        for directory, _, files in os.walk(state):
            for path in [directory] + [os.path.join(directory, f) for f in files]:
                info = os.lstat(path)
                if info.st_uid != user.pw_uid or stat.S_IMODE(info.st_mode) & 0o077:
                    fail(f"{path}: owner {info.st_uid}, mode {oct(stat.S_IMODE(info.st_mode))}")
        print("ok: the storage directory and artifacts belong to the service's user alone")

        # The signal goes to the service itself, as systemd sends it to the
        # unit's main process.
        os.kill(service_pid, kill_signal)
        try:
            code = process.wait(timeout=stop_timeout)
        except subprocess.TimeoutExpired:
            fail(f"the service still runs {stop_timeout} s (TimeoutStopSec) after "
                 f"{last(service, 'KillSignal')}")
        if code != 0:
            log.seek(0)
            fail(f"the service ended with {code} on {last(service, 'KillSignal')}:\n{log.read()}")
        print(f"ok: {last(service, 'KillSignal')} stops the service cleanly")
    finally:
        # A killed strace lets its tracee go on running: end the service
        # first.
        if process.poll() is None:
            if service_pid is not None:
                os.kill(service_pid, signal.SIGKILL)
            process.kill()
            process.wait()

    calls, families, written = traced_calls(trace)
    if "execve" not in calls or len(calls) < 10:
        fail(f"the trace holds too little to judge: {sorted(calls)}")
    refused = sorted(calls - allowed_syscalls(service))
    if refused:
        fail(f"the unit's SystemCallFilter= would refuse {refused}")
    print(f"ok: all {len(calls)} system calls the service made pass SystemCallFilter=")
    permitted_families = set(last(service, "RestrictAddressFamilies").split())
    if not families or families - permitted_families:
        fail(f"sockets of families {sorted(families)}; the unit allows {sorted(permitted_families)}")
    print(f"ok: socket families {sorted(families)} pass RestrictAddressFamilies=")
    # ProtectSystem=strict leaves only the state directory writable.
    outside = sorted(p for p in written if p != state and not p.startswith(state + "/"))
    if outside:
        fail(f"the service writes outside its state directory: {outside}")
    if not written:
        fail("the trace shows no writes at all, not even the storage directory")
    print(f"ok: the service writes only inside its state directory ({len(written)} paths)")


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    if os.geteuid() != 0:
        print("skipped: needs root to run the service as another user")
        sys.exit(77)
    build_dir = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="cribwell-unit-") as work:
        root = os.path.join(work, "root")
        unit_path = install_root(build_dir, root)
        installed = open(unit_path).read()
        if "ExecStart=/usr/bin/cribwell " not in installed:
            fail("the installed unit does not run /usr/bin/cribwell")
        check_verify(root)
        check_security(root)
        check_running_as_unit(root, unit_path, work)
    print("unit: all checks passed")


if __name__ == "__main__":
    main()
