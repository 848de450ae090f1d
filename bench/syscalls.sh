#!/usr/bin/env bash
# System calls per request, cribwell beside nginx.
#
#   bench/syscalls.sh            # 2,000 requests per workload and server
#   bench/syscalls.sh 5000
#
# Installs what it needs (scripts/bench-bootstrap: nginx, strace), uses
# build/cribwell (or CRIBWELL_BIN; built first when missing), starts cribwell
# and nginx as bench/compare.sh does (same nginx.conf.in: a worker per core,
# access log on) on loopback ports with storage in a temp dir, stores a 4 KiB
# artifact "small" on each, and runs syscount.py: for a GET of that artifact
# and for a 4 KiB upload under a new id each time, N requests one after the
# other on one keep-alive connection (Python http.client) after a warm-up,
# and for the same GET on a connection of its own each time, counted by
# `strace -f -c` attached to all of cribwell's threads and to all of nginx's
# worker processes. Prints a Markdown table of calls per request (all,
# failed, epoll_wait, futex, epoll_ctl, the most frequent calls) and whether
# the targets hold on the keep-alive connection: cribwell makes no more
# calls per request than nginx, and no futex or epoll_ctl, but for what an
# upload's hand-over to the store's directory threads costs (syscount.py's
# HAND_OVER: four calls, two of them futex).
#
# Settings (environment): SYSCALL_WARMUP (200 requests), SYSCALL_ROUNDS (3;
# the table shows medians, and the range of the totals), SYSCALL_RAW (directory for strace's raw
# summaries; default /tmp/cribwell-syscalls-DATE). Run as root (strace
# attaches to running processes).
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$BENCH_DIR/lib.sh"

requests=${1:-2000}
"$REPO_DIR/scripts/bench-bootstrap"
CRIBWELL_BIN=${CRIBWELL_BIN:-$REPO_DIR/build/cribwell}
if [ ! -x "$CRIBWELL_BIN" ]; then
  "$REPO_DIR/scripts/bootstrap"
  "$REPO_DIR/scripts/build" "$REPO_DIR/build" >/dev/null
fi
raw=${SYSCALL_RAW:-/tmp/cribwell-syscalls-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$raw"

bench_init
start_cribwell
start_nginx
head -c 4096 /dev/urandom >"$WORK/data/small.bin"
curl -sf -o /dev/null -X POST -T "$WORK/data/small.bin" "$(url_of cribwell small)"
curl -sf -o /dev/null -T "$WORK/data/small.bin" "$(url_of nginx small)"

workers=$(server_pids nginx | tr ' ' ',' | sed 's/,*$//')
echo "syscalls: cribwell pid $CRIB_PID ($(find "/proc/$CRIB_PID/task" -mindepth 1 -maxdepth 1 | wc -l) threads) port $CRIB_PORT;" \
  "nginx workers $workers port $NGINX_PORT ($(nginx -v 2>&1)); raw summaries in $raw"

python3 "$BENCH_DIR/syscount.py" --requests "$requests" --warmup "${SYSCALL_WARMUP:-200}" \
  --rounds "${SYSCALL_ROUNDS:-3}" --raw "$raw" \
  "cribwell:cribwell:$CRIB_PORT:$CRIB_PID" "nginx:nginx:$NGINX_PORT:$workers"
