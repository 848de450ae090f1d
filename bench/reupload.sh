#!/usr/bin/env bash
# Re-uploads over a large artifact, and what they do to the other requests
# the server is serving meanwhile.
#
#   bench/reupload.sh            # cribwell and nginx, ROUNDS (3) rounds
#
# Stores a 1 GiB artifact "big" and a 4 KiB one "small" on each server, then
# per round and server: runs wrk GETs of "small" (1 thread, 16 connections,
# WRK_SECONDS, default 12) while curl uploads 1 GiB over "big" REUPLOADS
# times (default 3) one after the other. Prints the uploads' MiB/s and the
# GETs' req/s, p99, longest wait and failed requests. Each re-upload
# replaces a file of the same size, so what the server makes the file
# system do at the replacement shows in both. The servers take turns going
# first, as in compare.sh. Uses build/cribwell or CRIBWELL_BIN; nginx as in
# compare.sh (WebDAV PUT, nginx.conf.in).
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$BENCH_DIR/lib.sh"

"$REPO_DIR/scripts/bench-bootstrap"
CRIBWELL_BIN=${CRIBWELL_BIN:-$REPO_DIR/build/cribwell}
ROUNDS=${ROUNDS:-3}
REUPLOADS=${REUPLOADS:-3}
SERVERS=${BENCH_SERVERS:-cribwell nginx}

bench_init
make_file "$WORK/data/big.bin" 1024
head -c 4096 /dev/urandom >"$WORK/data/small.bin"
NGINX_EXPECT_OPT="-H Expect:"  # nginx would wait a second for it
for s in $SERVERS; do
  case $s in cribwell) start_cribwell ;; nginx) start_nginx ;; esac
  curl -sf -o /dev/null $(upload_opts "$s") -T "$WORK/data/big.bin" "$(url_of "$s" big)"
  curl -sf -o /dev/null $(upload_opts "$s") -T "$WORK/data/small.bin" "$(url_of "$s" small)"
done

printf '%-6s %-9s %16s %10s %12s %12s %10s\n' round server "re-upload MiB/s" "GET req/s" "GET p99" "GET longest" "failed"
for round in $(seq "$ROUNDS"); do
  order=$SERVERS
  [ $((round % 2)) = 0 ] && order=$(printf '%s\n' $SERVERS | tac | tr '\n' ' ')
  for s in $order; do
    wrk -t1 -c16 -d"${WRK_SECONDS:-12}"s --latency "http://127.0.0.1:$(port_of "$s")$(path_of "$s" small)" >"$WORK/wrk.out" &
    wrk_pid=$!
    sleep 1
    t0=$(now)
    for _ in $(seq "$REUPLOADS"); do
      curl -sf -o /dev/null $(upload_opts "$s") -T "$WORK/data/big.bin" "$(url_of "$s" big)"
    done
    t1=$(now)
    wait "$wrk_pid"
    printf '%-6s %-9s %16.0f %10.0f %12s %12s %10s\n' "$round" "$s" \
      "$(echo "$REUPLOADS * 1024 / ($t1 - $t0)" | bc -l)" \
      "$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.out")" \
      "$(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")" \
      "$(awk '$1 == "Latency" {print $4; exit}' "$WORK/wrk.out")" \
      "$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {n += $4 + $6 + $8 + $10} END {print n + 0}' "$WORK/wrk.out")"
  done
done
