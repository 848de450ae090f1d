#!/usr/bin/env python3
"""The README's "Using it from CI" commands, run as written there against a
real instance (CRIBWELL_URL names it, CI_PIPELINE_ID is set as GitLab CI
sets it, and `${{ github.run_id }}` is filled in as GitHub Actions does):

  - the upload stores the file under the run's id with its type, and a
    second run of it (a retry) is harmless;
  - the upload and the download, whose first attempt is cut off while the
    service restarts, retry and move the whole file;
  - the download fetches it; for an id never uploaded it fails (curl's
    exit status 22, after its retries) and leaves no file;
  - the GitHub Actions pair uploads and downloads under the run's id;
  - the waiting download, started before the upload, gets the whole file
    once the upload is done;
  - the existence check exits 0 with the header when the artifact is there
    and 22 when not.

Also: every test that the README's "What it promises" names is one that
ctest knows in this build directory; and every constant that the README
names instead of stating its figure (`kName`, `kName` in `path`) is defined
in the code, in the file it names, so that the pointer cannot lose its way.

usage: ci_recipes_test.py EXECUTABLE SOURCE_DIR BUILD_DIR
"""
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

# The shared README reader, imported without leaving bytecode in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_blocks  # noqa: E402

PIPELINE = "4711"
GITHUB_RUN = "9876543210"
CURL_FAILED = 22  # curl's exit status for an error answer under --fail
# The download's five retries wait 1 + 2 + 4 + 8 + 16 s.
FAILING_DOWNLOAD_SECONDS = 120


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, executable, work, name, port=None):
        self.executable = executable
        self.port = port or free_port()
        self.log_path = os.path.join(work, name + ".log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, CRIBWELL_ADDR=f"127.0.0.1:{self.port}",
                   CRIBWELL_DIR=os.path.join(work, name))
        self.process = subprocess.Popen([executable, "serve"], env=env, stdout=self.log,
                                        stderr=self.log)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    fail("the service does not start:\n" + open(self.log_path).read())
                time.sleep(0.05)

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def get(self, artifact_id):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("GET", "/artifact?id=" + artifact_id)
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            connection.close()

    def post(self, artifact_id, body):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("POST", "/artifact?id=" + artifact_id, body,
                               {"Content-Type": "application/gzip"})
            return connection.getresponse().status
        finally:
            connection.close()

    def wait_for_log(self, msg, artifact_id, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.log_path) as f:
                for line in f:
                    try:
                        event = json.loads(line)
                    except ValueError:  # a line still being written
                        continue
                    if event.get("msg") == msg and event.get("id") == artifact_id:
                        return
            time.sleep(0.05)
        fail(f"no {msg!r} for {artifact_id} in the log within {timeout} s")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=40)


def fail_once_then_serve(executable, work, name, answer):
    """A port whose first connection is answered with answer, possibly
    cut short, and closed; the service takes the port over once that
    connection is closed, for the retry to find."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    listener.settimeout(30)
    port = listener.getsockname()[1]

    def serve_once():
        connection, _ = listener.accept()
        connection.settimeout(30)
        connection.recv(65536)  # the request line and header
        connection.sendall(answer)
        if answer.startswith(b"HTTP/1.1 100"):
            connection.recv(65536)  # part of the body
        connection.close()
        listener.close()
        return Service(executable, work, name, port)
    return port, serve_once


class Recipes:
    """Each README block, run by bash in a working directory of its own."""

    def __init__(self, source, service, work):
        blocks = readme_blocks.blocks_run_by(readme_blocks.readme_path(source), "deploy.ci_recipes")
        self.blocks = blocks
        self.blocks["github"] = self.blocks["github"].replace("${{ github.run_id }}", GITHUB_RUN)
        if "${{" in self.blocks["github"]:
            fail("the GitHub Actions block holds an expression the test does not fill in")
        self.service = service
        self.work = work
        self.count = 0

    def directory(self, files=None):
        self.count += 1
        path = os.path.join(self.work, f"job-{self.count}")
        os.mkdir(path)
        for name, content in (files or {}).items():
            with open(os.path.join(path, name), "wb") as f:
                f.write(content)
        return path

    def start(self, name, cwd, pipeline=PIPELINE, url=None):
        env = dict(os.environ, CRIBWELL_URL=url or self.service.url(), CI_PIPELINE_ID=pipeline)
        return subprocess.Popen(["bash", "-e", "-c", self.blocks[name]], cwd=cwd, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def run(self, name, cwd, pipeline=PIPELINE, expect=0, timeout=60):
        return self.finish(name, self.start(name, cwd, pipeline), expect, timeout)

    def finish(self, name, process, expect=0, timeout=60):
        out, err = process.communicate(timeout=timeout)
        if process.returncode != expect:
            fail(f"the {name!r} block exited with {process.returncode}, not {expect}:\n"
                 f"{self.blocks[name]}\n{out}{err}")
        return out


def read(directory, name):
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def check_recipes(recipes, service):
    artifact = f"{PIPELINE}-build.tgz"
    body = os.urandom(3 << 20)

    # Started first, it takes its five retries while the rest goes on.
    missing_dir = recipes.directory()
    missing = recipes.start("download", missing_dir, pipeline="never-uploaded")

    upload_dir = recipes.directory({"build.tgz": body})
    for attempt in ("upload", "the same upload again"):
        recipes.run("upload", upload_dir)
        if service.get(artifact) != (200, "application/gzip", body):
            fail(f"after {attempt}, the service does not hold build.tgz under {artifact}")
    print(f"ok: upload stores build.tgz under {artifact}; running it again is harmless")

    download_dir = recipes.directory()
    recipes.run("download", download_dir)
    if read(download_dir, "build.tgz") != body:
        fail("download: build.tgz differs from the upload")
    print("ok: download")

    github_body = os.urandom(1 << 20)
    github_dir = recipes.directory({"build.tgz": github_body})
    recipes.run("github", github_dir)
    if service.get(f"{GITHUB_RUN}-build.tgz")[2] != github_body or \
            read(github_dir, "build.tgz") != github_body:
        fail("the GitHub Actions pair does not upload and download build.tgz")
    print("ok: the GitHub Actions upload and download")

    out = recipes.run("exists", recipes.directory())
    if not out.startswith("HTTP/1.1 200") or f"content-length: {len(body)}" not in out.lower():
        fail(f"exists, for an uploaded artifact, printed:\n{out}")
    recipes.run("exists", recipes.directory(), pipeline="never-uploaded", expect=CURL_FAILED)
    print("ok: exists: status 0 and the header when there, 22 when not")

    # Retries: an upload whose first attempt is cut off after part of the
    # body, and a download whose first answer is cut off after part of a
    # file, both while the service is not there yet, end with the whole file.
    executable = service.executable
    port, serve = fail_once_then_serve(executable, recipes.work, "restarting-1",
                                       b"HTTP/1.1 100 Continue\r\n\r\n")
    retried = recipes.start("upload", upload_dir, url=f"http://127.0.0.1:{port}")
    restarted = serve()
    recipes.finish("upload", retried)
    if restarted.get(artifact) != (200, "application/gzip", body):
        fail("the retried upload did not store the whole file")
    restarted.stop()
    garbage = b"HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n" + b"x" * 100000
    port, serve = fail_once_then_serve(executable, recipes.work, "restarting-2", garbage)
    retry_dir = recipes.directory()
    retried = recipes.start("download", retry_dir, url=f"http://127.0.0.1:{port}")
    restarted = serve()
    if restarted.post(artifact, body) != 201:
        fail("the upload to the restarted service was not stored")
    recipes.finish("download", retried)
    if read(retry_dir, "build.tgz") != body:
        fail("the retried download is not the file alone")
    restarted.stop()
    print("ok: upload and download retried after a cut-off first attempt, with the whole file")

    late = f"{PIPELINE}-late-build.tgz"
    wait_dir = recipes.directory()
    waiting = recipes.start("wait-for-upload", wait_dir, pipeline=f"{PIPELINE}-late")
    service.wait_for_log("artifact download rejected: not found", late)
    late_body = os.urandom(2 << 20)
    if service.post(late, late_body) != 201:
        fail("the late upload was not stored")
    recipes.finish("wait-for-upload", waiting, timeout=60)
    if read(wait_dir, "build.tgz") != late_body:
        fail("the waiting download did not get the late upload")
    print("ok: the waiting download gets the file uploaded after it started")

    recipes.finish("download", missing, expect=CURL_FAILED, timeout=FAILING_DOWNLOAD_SECONDS)
    if os.listdir(missing_dir):
        fail(f"the failed download left {os.listdir(missing_dir)}")
    print("ok: a download of an id never uploaded fails with 22 and leaves no file")


def check_promises(source, build):
    """The tests that "What it promises" names are tests of this build."""
    lines = open(readme_blocks.readme_path(source), encoding="utf-8").read().splitlines()
    start = lines.index("## What it promises")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("## "))
    named = set(re.findall(r"`([A-Za-z/]+\.[A-Za-z0-9_/.]+)`", "\n".join(lines[start:end])))
    listed = subprocess.run(["ctest", "--test-dir", build, "-N"], capture_output=True, text=True,
                            timeout=120).stdout
    known = set(re.findall(r"Test +#\d+: (\S+)", listed))
    if len(named) < 5 or named - known:
        fail(f"What it promises names tests that ctest does not know: {sorted(named - known)}")
    print(f"ok: the {len(named)} tests that \"What it promises\" names exist")


def code_files(source):
    """The service's own C++ sources and headers: path relative to source -> text."""
    skip = {"tests", "bench", "fuzz", "third_party", "node_modules", ".git"}
    files = {}
    for root, dirs, names in os.walk(source):
        dirs[:] = [d for d in dirs if d not in skip and not d.startswith("build")]
        for name in names:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(root, name)
                files[os.path.relpath(path, source)] = open(path, encoding="utf-8").read()
    return files


def check_pointers(source):
    """The constants and names that the README points to are where it says."""
    text = " ".join(open(readme_blocks.readme_path(source), encoding="utf-8").read().split())
    files = code_files(source)

    def defines(code, name):
        return re.search(rf"constexpr\b[^;]*\b{name}\b\s*[={{]", code) is not None

    constants = set(re.findall(r"`(k[A-Z]\w*)`", text))
    undefined = sorted(n for n in constants if not any(defines(c, n) for c in files.values()))
    if len(constants) < 5 or undefined:
        fail(f"the README names constants that no source file defines: {undefined}")
    # "`a`, `b` and `c` in `dir/file.h`": each is named in that file, and
    # a constant is defined there.
    pointers = re.findall(r"((?:`\w+`(?:, and |, | and ))*`\w+`) in `([\w/]+\.(?:h|cpp))`", text)
    wrong = []
    pointed = 0
    for names, path in pointers:
        for name in re.findall(r"`(\w+)`", names):
            pointed += 1
            code = files.get(path, "")
            found = defines(code, name) if name in constants else re.search(rf"\b{name}\b", code)
            if not found:
                wrong.append(f"{name} in {path}")
    if len(pointers) < 5 or wrong:
        fail(f"the README points to names that are not where it says: {wrong}")
    print(f"ok: the {len(constants)} constants the README names are defined, and the "
          f"{pointed} names it places in a file are there")


def main():
    executable, source, build = sys.argv[1:4]
    check_pointers(source)
    with tempfile.TemporaryDirectory(prefix="cribwell-recipes.") as work:
        service = Service(executable, work, "service")
        try:
            check_recipes(Recipes(source, service, work), service)
        finally:
            service.stop()
    check_promises(source, build)
    print("ci recipes: all checks passed")


if __name__ == "__main__":
    main()
