#!/usr/bin/env bash
# Quick load check of cribwell alone, one pass of each workload:
#
#   bench/quick.sh                   # uses build-bench/cribwell
#   CRIBWELL_BIN=build/cribwell bench/quick.sh
#
# Starts cribwell on 127.0.0.1 with a temp storage root under /tmp, uploads a
# 1 GiB artifact with Content-Length and chunked, downloads it to /dev/null,
# then runs wrk (2 threads, 64 connections, WRK_SECONDS=10) on GET of a 4 KiB
# artifact and on POST of 4 KiB bodies under a new id each. Needs curl, wrk
# and bc (scripts/bench-bootstrap installs them).
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$BENCH_DIR/lib.sh"
CRIBWELL_BIN=${CRIBWELL_BIN:-$REPO_DIR/build-bench/cribwell}
[ -x "$CRIBWELL_BIN" ] || { echo "no executable $CRIBWELL_BIN (scripts/build build-bench)" >&2; exit 1; }

record() {
  case $1 in
    *.mibps) printf '%-32s %10.1f MiB/s\n' "${1%.*}" "$2" ;;
    *.rps) printf '%-32s %10.0f req/s\n' "${1%.*}" "$2" ;;
    *.p99_ms) printf '%-32s %10.2f ms p99\n' "${1%.*}" "$2" ;;
    *.server_cpu) printf '%-32s %10.2f cores (server)\n' "${1%.*}" "$2" ;;
    *.errors) [ "$2" = 0 ] || printf '%-32s %10s errors\n' "${1%.*}" "$2" ;;
  esac
}

bench_init
make_file "$WORK/data/big.bin" 1024
head -c 4096 /dev/urandom >"$WORK/data/small.bin"
start_cribwell
echo "quick: cribwell pid $CRIB_PID on 127.0.0.1:$CRIB_PORT, storage $WORK/cribwell"
curl -sf -o /dev/null -X POST -T "$WORK/data/small.bin" "$(url_of cribwell small)"

upload_one cribwell "$WORK/data/big.bin" big cl upload_1g_content_length
upload_one cribwell "$WORK/data/big.bin" big chunked upload_1g_chunked
download_concurrent cribwell big 1 $((1024 * MIB)) download_1g
small_download cribwell get_4k_wrk
small_upload cribwell post_4k_wrk quick
