#!/usr/bin/env python3
"""Holds many idle keep-alive connections open against one HTTP server.

Opens COUNT connections to 127.0.0.1:PORT, sends one GET of PATH on each and
reads the whole answer, so every connection sits idle in keep-alive state.
Writes "ready N" to READY_FILE once they are all open, then holds them until
SIGTERM or HOLD_SECONDS, and on the way out prints how many are still open.
Standard library only.
"""
import os
import select
import signal
import socket
import sys
import time


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the header ended")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the body ended")
        rest += chunk
    return head.split(b"\r\n")[0]


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: idle_conns.py PORT PATH COUNT READY_FILE HOLD_SECONDS")
    port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    ready_file, hold = sys.argv[4], float(sys.argv[5])
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
    socks = []
    failed = 0
    deadline = time.monotonic() + 60
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            status = read_response(s)
            if b" 200 " not in status + b" ":
                failed += 1
            socks.append(s)
        except OSError as e:
            failed += 1
            print("idle_conns: %s" % e, file=sys.stderr)
    with open(ready_file + ".tmp", "w") as f:
        f.write("ready %d failed %d\n" % (len(socks), failed))
    os.rename(ready_file + ".tmp", ready_file)
    end = time.monotonic() + hold
    while not stop and time.monotonic() < end:
        time.sleep(0.1)
    still_open = 0
    for s in socks:
        s.setblocking(False)
        try:
            # select() cannot take descriptors past 1023; poll can.
            poller = select.poll()
            poller.register(s, select.POLLIN)
            if not poller.poll(0) or s.recv(1, socket.MSG_PEEK):
                still_open += 1
        except OSError:
            pass
        s.close()
    print("opened %d failed %d still_open %d" % (len(socks), failed, still_open))


if __name__ == "__main__":
    main()
