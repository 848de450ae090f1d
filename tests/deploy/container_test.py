#!/usr/bin/env python3
"""The OCI image that deploy/container/build makes, built and run with podman.

  - built twice from this build directory it has the same image ID, holds
    at most 20 MB, and its configuration is what the README says: entry
    point `cribwell serve`, the two variables, port 8080, SIGTERM, a
    non-root user, the org.opencontainers.image labels;
  - its one layer holds exactly the stripped executable, the libraries and
    the loader that ldd names, /etc/passwd and /etc/group, and the storage
    root owned by the service's user; every file has the image's time;
  - the README's `podman` block, run as written (the published port
    substituted), loads the archive and starts it read-only, without
    capabilities or new privileges, with its storage on a volume and its
    port published on 127.0.0.1 alone; it serves an upload and download of
    a few MiB, /openapi.yaml and /swagger/; `podman stop` ends it with exit
    status 0 after "shutdown complete", and every line of `podman logs` is
    a JSON object;
  - the image saved with `podman save`, removed and loaded again runs with
    the README's `docker` block (through a `docker` that is podman: no
    Docker engine runs here) on the same volume, which the restart has
    emptied.

Everything podman and buildah keep goes into a temporary directory, under
the test's own containers.conf (see the comment in it): the test runs in
network, mount and PID namespaces of its own, where /run is a fresh tmpfs,
/var/tmp a directory of the test's and /var/lib read-only, so nothing of
the machine's podman state is read or written. Needs root; exits 77 (skipped) otherwise.

usage: container_test.py BUILD_DIR SOURCE_DIR VERSION
"""
import hashlib
import http.client
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import time

# The shared README reader, imported without leaving bytecode in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_blocks  # noqa: E402

IMAGE_LIMIT_BYTES = 20_000_000
STORAGE = "/var/lib/cribwell"
README_PORT = "127.0.0.1:8080:8080"
NAME = "cribwell"  # the container's and the volume's name in the README
START_SECONDS = 30
# Less than ctest's time limit for the test, so that the clean-up below
# still runs when something hangs.
INNER_SECONDS = 240
# podman's parent cgroup for containers, with cgroupfs.
CGROUP_PARENT = "libpod_parent"
TOOLS = ["buildah", "podman", "runc", "slirp4netns", "unshare", "ip", "readelf"]


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def run(command, timeout=120, check=True, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        fail(f"{' '.join(command)} exited with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def podman(*args, check=True, timeout=120):
    return run(["podman", *args], check=check, timeout=timeout)


def inspect(kind, name):
    return json.loads(podman(kind, "inspect", name).stdout)[0]


# The outer process: namespaces, and the clean-up that must happen even when
# the inner one fails or is killed.

def main():
    if os.geteuid() != 0:
        print("skipped: podman as root is what the test runs")
        sys.exit(77)
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        fail(f"not installed: {missing} (scripts/bootstrap installs them)")
    work = tempfile.mkdtemp(prefix="cribwell-container.")
    # podman puts containers in cgroups under CGROUP_PARENT: whichever of
    # its directories the test makes, it removes.
    made = [path for path in cgroup_parents() if not os.path.isdir(path)]
    try:
        # A PID namespace too: when the inner process ends, however it ends,
        # the kernel ends every process it started (conmon, the network
        # helpers, the containers).
        inner = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private",
                                "--pid", "--fork", "--kill-child", "--mount-proc",
                                sys.executable, os.path.abspath(__file__), "--inner", work,
                                *sys.argv[1:]], timeout=INNER_SECONDS)
        code = inner.returncode
    except subprocess.TimeoutExpired:
        print(f"FAIL: still running after {INNER_SECONDS} s", flush=True)
        code = 1
    finally:
        for top in made:
            for directory, _, _ in sorted(os.walk(top), key=lambda entry: -len(entry[0])):
                try:
                    os.rmdir(directory)
                except OSError:
                    pass
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)


def cgroup_parents():
    """Its place in each cgroup hierarchy: one for the unified hierarchy,
    one per controller otherwise."""
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        return [os.path.join("/sys/fs/cgroup", CGROUP_PARENT)]
    return [os.path.join(hierarchy.path, CGROUP_PARENT) for hierarchy in os.scandir("/sys/fs/cgroup")
            if hierarchy.is_dir()]


# The inner process, in its own namespaces.

def isolate(work):
    """The machine's run-time state out of sight, its /var/lib (where
    buildah keeps a cache whatever its storage is) read-only, /var/tmp
    (where `podman load` unpacks an archive whatever TMPDIR says) the
    test's own, the loopback interface up."""
    for name in ("libpod", "tmp", "var-tmp", "storage", "runroot", "bin", "out", "saved"):
        os.mkdir(os.path.join(work, name))
    run(["mount", "-t", "tmpfs", "tmpfs", "/run"])
    run(["mount", "--bind", "/var/lib", "/var/lib"])
    run(["mount", "-o", "remount,bind,ro", "/var/lib"])
    run(["mount", "--bind", os.path.join(work, "var-tmp"), "/var/tmp"])
    run(["ip", "link", "set", "lo", "up"])
    template = os.path.join(os.path.dirname(os.path.abspath(__file__)), "containers.conf")
    with open(template) as f:
        settings = f.read().replace("@WORK@", work)
    with open(os.path.join(work, "containers.conf"), "w") as f:
        f.write(settings)
    with open(os.path.join(work, "storage.conf"), "w") as f:
        f.write(f'[storage]\ndriver = "overlay"\ngraphroot = "{work}/storage"\n'
                f'runroot = "{work}/runroot"\n')
    # The README's `docker` lines go to podman, whose command line takes them.
    docker = os.path.join(work, "bin", "docker")
    with open(docker, "w") as f:
        f.write('#!/bin/sh\nexec podman "$@"\n')
    os.chmod(docker, 0o755)
    os.environ.update(CONTAINERS_CONF=os.path.join(work, "containers.conf"),
                      CONTAINERS_STORAGE_CONF=os.path.join(work, "storage.conf"),
                      TMPDIR=os.path.join(work, "tmp"),
                      PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"])


def build_twice(source, build, out):
    ids = []
    for _ in range(2):
        result = run([os.path.join(source, "deploy/container/build"), build, out], cwd=source)
        words = [line.split() for line in result.stdout.splitlines() if line.startswith("build: localhost/")]
        if len(words) != 1:
            fail(f"the build printed no image line:\n{result.stdout}{result.stderr}")
        ids.append(words[0][2])
    if ids[0] != ids[1]:
        fail(f"two builds of one tree gave two images: {ids}")
    print(f"ok: built twice, the same image {ids[0]}")
    return ids[0]


def check_configuration(image, version):
    info = inspect("image", image)
    config = info["Config"]
    user = config.get("User", "")
    uid = user.split(":")[0]
    if not uid.isdigit() or int(uid) == 0:
        fail(f"the image runs as {user!r}, not as a numeric non-root user")
    expected = {
        "Entrypoint": ["/usr/bin/cribwell", "serve"],
        "StopSignal": "SIGTERM",
        "ExposedPorts": {"8080/tcp": {}},
    }
    for key, value in expected.items():
        if config.get(key) != value:
            fail(f"{key} is {config.get(key)!r}, not {value!r}")
    if config.get("Cmd"):
        fail(f"the image has a Cmd {config['Cmd']!r}: arguments after serve are the operator's")
    env = dict(entry.split("=", 1) for entry in config.get("Env", []))
    for name, value in {"CRIBWELL_ADDR": "0.0.0.0:8080", "CRIBWELL_DIR": STORAGE}.items():
        if env.get(name) != value:
            fail(f"{name} is {env.get(name)!r}, not {value!r}")
    labels = config.get("Labels") or {}
    if labels.get("org.opencontainers.image.version") != version:
        fail(f"org.opencontainers.image.version is {labels.get('org.opencontainers.image.version')!r}")
    for label in ("title", "description", "source"):
        if not labels.get("org.opencontainers.image." + label):
            fail(f"no org.opencontainers.image.{label} label")
    size = info["Size"]
    print(f"image size: {size} bytes (limit {IMAGE_LIMIT_BYTES})")
    if size > IMAGE_LIMIT_BYTES:
        fail(f"the image holds {size} bytes, more than {IMAGE_LIMIT_BYTES}")
    print(f"ok: configuration, labels, user {user}")
    return int(uid)


def libraries_of(executable):
    """The paths ldd names for the executable: libraries and the loader."""
    paths = set()
    for line in run(["ldd", executable]).stdout.splitlines():
        words = line.split()
        if "=>" in words and words[words.index("=>") + 1].startswith("/"):
            paths.add(words[words.index("=>") + 1])
        elif words and words[0].startswith("/"):
            paths.add(words[0])
    return paths


def check_layer(archive, image_id, build, uid, work):
    """The archive's one image and its one layer, entry by entry."""
    with tarfile.open(archive) as outer:
        def blob(digest):
            return outer.extractfile("blobs/sha256/" + digest.split(":")[1])
        index = json.load(outer.extractfile("index.json"))
        manifest = json.load(blob(index["manifests"][0]["digest"]))
        if manifest["config"]["digest"] != "sha256:" + image_id:
            fail(f"the archive holds {manifest['config']['digest']}, not the built image")
        config = json.load(blob(manifest["config"]["digest"]))
        if len(manifest["layers"]) != 1:
            fail(f"{len(manifest['layers'])} layers, expected one")
        with tarfile.open(fileobj=blob(manifest["layers"][0]["digest"])) as layer:
            members = {m.name.strip("/").removeprefix("./"): m for m in layer.getmembers()}
            libraries = libraries_of(os.path.join(build, "cribwell"))
            files = {"usr/bin/cribwell", "etc/passwd", "etc/group"} | {p.lstrip("/") for p in libraries}
            directories = {STORAGE.lstrip("/")}
            for path in files | directories:
                parent = os.path.dirname(path)
                while parent:
                    directories.add(parent)
                    parent = os.path.dirname(parent)
            if set(members) != files | directories:
                fail(f"the layer holds {sorted(set(members) - files - directories)} besides, "
                     f"and lacks {sorted(files | directories - set(members))}")
            created = config["created"]
            times = {m.mtime for m in members.values()}
            if len(times) != 1:
                fail(f"the layer's files have {len(times)} different times")
            for path, member in members.items():
                owner = (member.uid, member.gid)
                wanted = (uid, uid) if path == STORAGE.lstrip("/") else (0, 0)
                if owner != wanted or (path in directories) != member.isdir():
                    fail(f"{path}: owner {owner}, type {member.type!r}")
            if stat.S_IMODE(members[STORAGE.lstrip("/")].mode) != 0o700:
                fail(f"{STORAGE} has mode {oct(members[STORAGE.lstrip('/')].mode)}")
            for path in libraries:
                with open(path, "rb") as host:
                    if layer.extractfile(members[path.lstrip("/")]).read() != host.read():
                        fail(f"{path} in the image differs from the machine's")
            executable = os.path.join(work, "cribwell")
            with open(executable, "wb") as f:
                f.write(layer.extractfile(members["usr/bin/cribwell"]).read())
            sections = run(["readelf", "-S", "-W", executable]).stdout
            if ".symtab" in sections or ".debug_" in sections:
                fail("the executable in the image is not stripped")
            passwd = layer.extractfile(members["etc/passwd"]).read().decode()
            group = layer.extractfile(members["etc/group"]).read().decode()
            if not any(line.split(":")[2:4] == [str(uid), str(uid)] for line in passwd.splitlines()):
                fail(f"/etc/passwd has no user {uid}:\n{passwd}")
            if not any(line.split(":")[2] == str(uid) for line in group.splitlines()):
                fail(f"/etc/group has no group {uid}:\n{group}")
    print(f"ok: the layer holds the stripped executable, {len(libraries)} files from ldd, "
          f"passwd, group and {STORAGE}, all dated {created}")


def run_readme_block(code, cwd):
    result = subprocess.run(["bash", "-e", "-c", code], cwd=cwd, capture_output=True, text=True,
                            timeout=120)
    if result.returncode != 0:
        fail(f"the README's block exited with {result.returncode}:\n{code}\n"
             f"{result.stdout}{result.stderr}")


def request(port, method, target, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request(method, target, body, headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def wait_until_serving(port):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        state = inspect("container", NAME)["State"]
        if state["Status"] != "running":
            fail(f"the container is {state['Status']} (exit {state['ExitCode']}):\n"
                 + podman("logs", NAME, check=False).stderr)
        try:
            if request(port, "GET", "/openapi.yaml")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    fail(f"the container does not serve on 127.0.0.1:{port} within {START_SECONDS} s")


def check_confinement(port):
    container = inspect("container", NAME)
    host = container["HostConfig"]
    if host.get("PortBindings") != {"8080/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(port)}]}:
        fail(f"port bindings {host.get('PortBindings')}")
    # podman stop waits this long before it kills: more than the 30 s the
    # service gives transfers in progress.
    if container["Config"].get("StopTimeout") != 45:
        fail(f"stop timeout {container['Config'].get('StopTimeout')}, not 45 s")
    if not host.get("ReadonlyRootfs"):
        fail("the root file system is writable")
    mounts = [(m["Type"], m.get("Name"), m["Destination"]) for m in container["Mounts"]]
    if mounts != [("volume", NAME, STORAGE)]:
        fail(f"mounts {mounts}")
    # What the kernel says of the service process itself.
    status = {}
    with open(f"/proc/{container['State']['Pid']}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    if len(set(status["Uid"])) != 1 or status["Uid"][0] == "0":
        fail(f"the service runs with user ids {status['Uid']}")
    for key in ("CapEff", "CapPrm", "CapBnd"):
        if int(status[key][0], 16) != 0:
            fail(f"the service has capabilities: {key} {status[key][0]}")
    if status["NoNewPrivs"] != ["1"]:
        fail("the service may gain privileges (NoNewPrivs is not set)")
    print(f"ok: read-only, no capabilities, no new privileges, user {status['Uid'][0]}, "
          f"storage on volume {NAME}, port on 127.0.0.1:{port} only")


def check_traffic(port, source, uid):
    body = os.urandom(4 << 20)
    status, _, _ = request(port, "POST", "/artifact?id=image-check.tgz", body,
                           {"Content-Type": "application/gzip"})
    if status != 201:
        fail(f"upload: {status}")
    status, headers, back = request(port, "GET", "/artifact?id=image-check.tgz")
    if status != 200 or hashlib.sha256(back).digest() != hashlib.sha256(body).digest():
        fail(f"download: {status}, {len(back)} bytes, not the upload's")
    if headers.get("Content-Type") != "application/gzip":
        fail(f"download: Content-Type {headers.get('Content-Type')}")
    stored = os.path.join(inspect("volume", NAME)["Mountpoint"], "content", "image-check.tgz")
    info = os.stat(stored)
    if info.st_uid != uid or stat.S_IMODE(info.st_mode) != 0o600 or info.st_size != len(body):
        fail(f"{stored}: owner {info.st_uid}, mode {oct(info.st_mode)}, {info.st_size} bytes")
    with open(os.path.join(source, "openapi.yaml"), "rb") as f:
        document = f.read()
    status, _, served = request(port, "GET", "/openapi.yaml")
    if status != 200 or served != document:
        fail(f"/openapi.yaml: {status}, not the repository's document")
    status, headers, page = request(port, "GET", "/swagger/")
    if status != 200 or not headers.get("Content-Type", "").startswith("text/html") or b"swagger" not in page:
        fail(f"/swagger/: {status} {headers.get('Content-Type')}")
    print(f"ok: {len(body)} bytes up and down (SHA-256 equal), on the volume as the service's "
          "user; /openapi.yaml and /swagger/")


def stop_and_check_log(expected):
    podman("stop", NAME)
    state = inspect("container", NAME)["State"]
    if state["Status"] != "exited" or state["ExitCode"] != 0:
        fail(f"after podman stop: {state['Status']}, exit status {state['ExitCode']}")
    logs = podman("logs", NAME)
    messages = []
    for line in (logs.stdout + logs.stderr).splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            fail(f"a log line is not JSON: {line!r}")
        if not isinstance(event, dict) or not {"time", "level", "msg"} <= set(event):
            fail(f"a log line is not a log event: {line!r}")
        messages.append(event)
    listening = [e for e in messages if e["msg"] == "cribwell listening"]
    if len(listening) != 1 or listening[0].get("addr") != "0.0.0.0:8080" \
            or listening[0].get("dir") != STORAGE + "/content":
        fail(f"the start line: {listening}")
    seen = [e["msg"] for e in messages]
    for msg in expected:
        if msg not in seen:
            fail(f"no {msg!r} in the log: {seen}")
    if seen[-1] != "shutdown complete":
        fail(f"the log ends with {seen[-1]!r}, not 'shutdown complete'")
    print(f"ok: podman stop: exit status 0, {len(messages)} JSON log lines ending in 'shutdown complete'")


def inner(work, build, source, version):
    isolate(work)
    image = f"localhost/cribwell:{version}"
    out = os.path.join(work, "out")
    archive_name = f"cribwell_{version}_{run(['dpkg', '--print-architecture']).stdout.strip()}.oci.tar"
    readme = readme_blocks.blocks_run_by(readme_blocks.readme_path(source), "deploy.container")
    port = free_port()
    published = f"127.0.0.1:{port}:8080"
    for name in ("podman", "docker"):
        readme[name] = readme_blocks.substitute(readme[name], README_PORT, published)
    try:
        image_id = build_twice(source, build, out)
        uid = check_configuration(image, version)
        check_layer(os.path.join(out, archive_name), image_id, build, uid, work)

        # The README's podman block loads the archive the build wrote.
        podman("rmi", image)
        run_readme_block(readme["podman"], out)
        if inspect("image", image)["Id"] != image_id:
            fail("the archive loads as another image")
        wait_until_serving(port)
        check_confinement(port)
        check_traffic(port, source, uid)
        stop_and_check_log(["artifact uploaded", "artifact downloaded",
                            "shutting down, waiting for active connections to finish"])

        # Saved, removed, loaded, run again with the README's docker block.
        saved = os.path.join(work, "saved", archive_name)
        podman("save", "--format", "oci-archive", "--output", saved, image)
        podman("rm", NAME)
        podman("rmi", image)
        if podman("image", "exists", image, check=False).returncode == 0:
            fail("the image is still there after podman rmi")
        podman("load", "--input", saved)
        if inspect("image", image)["Id"] != image_id:
            fail("the saved image loads as another image")
        run_readme_block(readme["docker"], os.path.join(work, "saved"))
        wait_until_serving(port)
        # The restart emptied the store on the volume.
        if request(port, "GET", "/artifact?id=image-check.tgz")[0] != 404:
            fail("an artifact of the earlier run is still served")
        if os.listdir(os.path.join(inspect("volume", NAME)["Mountpoint"], "content")):
            fail("the storage directory is not empty after the restart")
        body = os.urandom(1 << 20)
        if request(port, "POST", "/artifact?id=again", body)[0] != 201 or \
                request(port, "GET", "/artifact?id=again")[2] != body:
            fail("upload and download after the reload")
        stop_and_check_log(["artifact uploaded", "artifact downloaded"])
        print("ok: saved, removed, loaded and run again on the same volume, emptied by the restart")
    finally:
        podman("rm", "--all", "--force", "--time", "0", check=False)
        podman("volume", "rm", "--all", "--force", check=False)
        podman("rmi", "--all", "--force", check=False)
    print("container: all checks passed")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        inner(*sys.argv[2:6])
    else:
        main()
