#!/usr/bin/env bash
# Side-by-side load benchmark of cribwell and nginx on loopback.
#
#   bench/compare.sh                 # ROUNDS=4 by default
#   ROUNDS=6 bench/compare.sh
#
# Installs what it needs (scripts/bootstrap, scripts/bench-bootstrap), builds
# cribwell into build-bench (skip both with BENCH_NO_BUILD=1, or point
# CRIBWELL_BIN at an executable), starts cribwell and nginx on 127.0.0.1 with
# storage under a temp dir in /tmp, runs every workload against each server in
# turn (cribwell first in odd rounds, nginx first in even ones) for ROUNDS
# rounds, with a sync before each run, and prints the medians per server and
# the ratio cribwell/nginx.
# The raw figures go to BENCH_OUT (a TSV file; default under /tmp). Run as
# root.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$BENCH_DIR/lib.sh"

# An even number: whichever server runs first in a round makes more small
# uploads per second, so each should run first as often as the other.
ROUNDS=${ROUNDS:-4}
IDLE_CONNS=${IDLE_CONNS:-2000}
SERVERS=${BENCH_SERVERS:-cribwell nginx}  # either alone is for trying the script out
BENCH_OUT=${BENCH_OUT:-/tmp/cribwell-compare-$(date +%Y%m%d-%H%M%S).tsv}
if [ -z "${BENCH_NO_BUILD:-}" ] && [ -z "${CRIBWELL_BIN:-}" ]; then
  "$REPO_DIR/scripts/bootstrap"
  "$REPO_DIR/scripts/bench-bootstrap"
  "$REPO_DIR/scripts/build" "$REPO_DIR/build-bench" >/dev/null
fi
CRIBWELL_BIN=${CRIBWELL_BIN:-$REPO_DIR/build-bench/cribwell}

bench_init
: >"$BENCH_OUT"
ROUND=0
CUR=machine
record() { printf '%s\t%s\t%s\t%s\n' "$ROUND" "$CUR" "$1" "$2" >>"$BENCH_OUT"; }

echo "compare: $(nproc) cores, $ROUNDS rounds, work dir $WORK, raw figures in $BENCH_OUT"
make_file "$WORK/data/big.bin" 1024
make_file "$WORK/data/par.bin" 256
head -c 4096 /dev/urandom >"$WORK/data/small.bin"

for s in $SERVERS; do
  case $s in
    cribwell) start_cribwell; echo "compare: cribwell pid $CRIB_PID port $CRIB_PORT" ;;
    nginx) start_nginx; echo "compare: nginx master $NGINX_PID port $NGINX_PORT ($(nginx -v 2>&1))" ;;
  esac
done

for s in $SERVERS; do
  read -r with without <<<"$(check_expect "$s")"
  echo "compare: $s 4 MiB upload with Expect: 100-continue ${with}s, without ${without}s"
  if [ "$(echo "$with - $without > 0.5" | bc -l)" = 1 ]; then
    echo "compare: $s charges a wait for Expect: 100-continue"
    # Only nginx gets the header turned off; cribwell is measured as clients
    # meet it.
    [ "$s" = nginx ] && NGINX_EXPECT_OPT="-H Expect:"
  fi
  curl -sf -o /dev/null $(upload_opts "$s") -T "$WORK/data/small.bin" "$(url_of "$s" small)"
done

# each WORKLOAD-FUNCTION ARGS...: run it against both servers in turn, in
# the listed order in odd rounds and the other way round in even ones.
# Every run starts with nothing left to write back: without the sync, the
# kernel writing back the gigabytes (or the hundred thousand small files)
# of the runs before fell inside whichever server ran next, and the
# small-upload p99 followed the order more than the server.
each() {
  local order=$SERVERS
  if [ $((ROUND % 2)) = 0 ]; then
    order=$(printf '%s\n' $SERVERS | tac | tr '\n' ' ')
  fi
  for CUR in $order; do
    sync
    "$@" "$CUR"
  done
  CUR=machine
}
w_upload_cl() { upload_one "$1" "$WORK/data/big.bin" big cl large_upload_1g_cl; }
w_upload_chunked() { upload_one "$1" "$WORK/data/big.bin" big chunked large_upload_1g_chunked; }
w_upload_4x() { upload_concurrent "$1" "$WORK/data/par.bin" 4 large_upload_4x256m; }
w_download() { download_concurrent "$1" big 1 $((1024 * MIB)) large_download_1g; }
w_download_4x() { download_concurrent "$1" big 4 $((1024 * MIB)) large_download_4x1g; }
w_small_download() { small_download "$1" small_download; }
w_small_upload() { small_upload "$1" small_upload "r$ROUND"; }
w_small_download_close() { small_download_close "$1" small_download_close; }
w_small_upload_close() { small_upload_close "$1" small_upload_close "c$ROUND"; }
w_idle() { idle_download "$1" idle_small_download "$IDLE_CONNS"; }

started=$(date +%s)
for ROUND in $(seq "$ROUNDS"); do
  echo "compare: round $ROUND/$ROUNDS ($(($(date +%s) - started)) s so far)"
  machine_limits
  for w in w_upload_cl w_upload_chunked w_upload_4x w_download w_download_4x \
           w_small_download w_small_upload w_small_download_close w_small_upload_close w_idle; do
    each "$w"
  done
done
echo "compare: done in $(($(date +%s) - started)) s"

# Memory per live artifact in the store, from the store's own micro-benchmark
# (built beside the executable when Google Benchmark is there).
store_bench=$(dirname "$CRIBWELL_BIN")/bench/store_bench
if [ -x "$store_bench" ]; then
  echo "compare: store memory ($store_bench)"
  CUR=cribwell
  record store.bytes_per_artifact "$(timeout 300 "$store_bench" --benchmark_filter=MemoryPerLiveArtifact \
    --benchmark_format=json 2>/dev/null | python3 -c 'import json, sys
print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_artifact"])')" || echo "compare: store_bench failed" >&2
  CUR=machine
fi

python3 "$BENCH_DIR/summarize.py" "$BENCH_OUT"
[ -f "$WORK/cribwell.log" ] && echo "compare: cribwell log $(wc -l <"$WORK/cribwell.log") lines"
[ -f "$WORK/nginx/access.log" ] && echo "compare: nginx access log $(wc -l <"$WORK/nginx/access.log") lines"
true
