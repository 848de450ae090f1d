#!/usr/bin/env bash
# What the HAProxy front of deploy/haproxy/cribwell.cfg costs: three
# cribwell instances behind it on loopback, and each workload run once
# against the instance that owns the id directly and once through the front,
# interleaved, for ROUNDS rounds (default 3). Prints the median of each
# figure both ways and the ratio front/direct.
#
#   bench/proxy.sh                      # uses build-bench/cribwell
#   CRIBWELL_BIN=build/cribwell bench/proxy.sh
#
# Workloads: wrk GET of a 4 KiB artifact (2 threads, 64 connections,
# WRK_SECONDS=10; req/s and p99), a 1 GiB upload with Content-Length and a
# 1 GiB download (curl, MiB/s). Also records the CPU the owning instance and
# HAProxy used (cores). Needs haproxy, wrk, curl and bc (scripts/bootstrap
# and scripts/bench-bootstrap install them). About 4 minutes.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$BENCH_DIR/lib.sh"
CRIBWELL_BIN=${CRIBWELL_BIN:-$REPO_DIR/build-bench/cribwell}
[ -x "$CRIBWELL_BIN" ] || { echo "no executable $CRIBWELL_BIN (scripts/build build-bench)" >&2; exit 1; }
ROUNDS=${ROUNDS:-3}
OUT=${BENCH_OUT:-$(mktemp /tmp/cribwell-proxy-XXXXXX.tsv)}
: >"$OUT"

SIDE=direct
record() { printf '%s\t%s\t%s\n' "$SIDE" "$1" "$2" >>"$OUT"; }

bench_init

# Three instances, each with a storage root of its own.
INSTANCE_PORTS=()
INSTANCE_PIDS=()
for n in 1 2 3; do
  port=$(free_port)
  mkdir -p "$WORK/instance$n"
  CRIBWELL_ADDR=127.0.0.1:$port CRIBWELL_DIR=$WORK/instance$n \
    "$CRIBWELL_BIN" serve 2>"$WORK/instance$n.log" &
  INSTANCE_PIDS+=("$!")
  INSTANCE_PORTS+=("$port")
  SERVER_PIDS+=("$!")
  wait_http "http://127.0.0.1:$port/openapi.yaml"
done

# The shipped configuration with this run's front port and instances.
FRONT_PORT=$(free_port)
printf 'global\n    maxconn 4096\n' >"$WORK/global.cfg"
awk -v front="$FRONT_PORT" -v ports="${INSTANCE_PORTS[*]}" '
  BEGIN { n = split(ports, port, " ") }
  /^backend / { emitted = 0 }
  /^ *bind / { print "    bind 127.0.0.1:" front; next }
  /^ *server / {
    if (emitted) next
    emitted = 1
    options = $0; sub(/^ *server +[^ ]+ +[^ ]+ +id +[0-9]+/, "", options)
    for (i = 1; i <= n; i++) print "    server cribwell" i " 127.0.0.1:" port[i] " id " i options
    next
  }
  { print }' "$REPO_DIR/deploy/haproxy/cribwell.cfg" >"$WORK/cribwell.cfg"
haproxy -db -f "$WORK/global.cfg" -f "$WORK/cribwell.cfg" >"$WORK/haproxy.log" 2>&1 &
HAPROXY_PID=$!
SERVER_PIDS+=("$HAPROXY_PID")
wait_http "http://127.0.0.1:$FRONT_PORT/openapi.yaml"

# The instance that owns an id, found by asking each one directly.
owner_of() {
  local i
  for i in 0 1 2; do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' \
            "http://127.0.0.1:${INSTANCE_PORTS[$i]}/artifact?id=$1")" = 200 ]; then
      echo "$i"
      return
    fi
  done
  echo "no instance holds $1" >&2
  exit 1
}

make_file "$WORK/data/big.bin" 1024
head -c 4096 /dev/urandom >"$WORK/data/small.bin"
curl -sf -o /dev/null -X POST -T "$WORK/data/small.bin" "http://127.0.0.1:$FRONT_PORT/artifact?id=small"
curl -sf -o /dev/null -X POST -T "$WORK/data/small.bin" "http://127.0.0.1:$FRONT_PORT/artifact?id=big"
SMALL_OWNER=$(owner_of small)
BIG_OWNER=$(owner_of big)
echo "proxy: front 127.0.0.1:$FRONT_PORT, instances ${INSTANCE_PORTS[*]}; small on instance" \
     "$((SMALL_OWNER + 1)), big on $((BIG_OWNER + 1)); raw figures in $OUT"

# lib.sh's workloads talk to "cribwell" at CRIB_PORT and measure CRIB_PID:
# point them at the owner directly or at the front, measuring the owner.
use_side() {  # use_side direct|front OWNER_INDEX
  SIDE=$1
  CRIB_PID=${INSTANCE_PIDS[$2]}
  if [ "$1" = direct ]; then CRIB_PORT=${INSTANCE_PORTS[$2]}; else CRIB_PORT=$FRONT_PORT; fi
}
haproxy_ticks() { awk '{print $14 + $15}' "/proc/$HAPROXY_PID/stat"; }
with_haproxy_cpu() {  # with_haproxy_cpu NAME command...: records HAProxy's cores too
  local name=$1 t0 t1 h0 h1
  shift
  t0=$(now); h0=$(haproxy_ticks)
  "$@"
  t1=$(now); h1=$(haproxy_ticks)
  record "$name.haproxy_cpu" "$(echo "($h1 - $h0) / $CLK_TCK / ($t1 - $t0)" | bc -l)"
}

for round in $(seq "$ROUNDS"); do
  echo "proxy: round $round of $ROUNDS"
  for side in direct front; do
    use_side "$side" "$SMALL_OWNER"
    with_haproxy_cpu get_4k_wrk small_download cribwell get_4k_wrk
    use_side "$side" "$BIG_OWNER"
    with_haproxy_cpu upload_1g upload_one cribwell "$WORK/data/big.bin" big cl upload_1g
    with_haproxy_cpu download_1g download_concurrent cribwell big 1 $((1024 * MIB)) download_1g
  done
done

python3 - "$OUT" <<'EOF'
import os, statistics, sys
figures = {}
for line in open(sys.argv[1]):
    side, name, value = line.rstrip("\n").split("\t")
    figures.setdefault(name, {}).setdefault(side, []).append(float(value))
rows = [("get_4k_wrk.rps", "small GET 4 KiB (req/s)"), ("get_4k_wrk.p99_ms", "small GET p99 (ms)"),
        ("upload_1g.mibps", "upload 1 GiB (MiB/s)"), ("download_1g.mibps", "download 1 GiB (MiB/s)")]
print("| workload | direct | through HAProxy | ratio front/direct |")
print("|---|---|---|---|")
for key, label in rows:
    direct = statistics.median(figures[key]["direct"])
    front = statistics.median(figures[key]["front"])
    print(f"| {label} | {direct:,.1f} | {front:,.1f} | {front / direct:.2f} |")
print()
for workload in ("get_4k_wrk", "upload_1g", "download_1g"):
    parts = []
    for side in ("direct", "front"):
        get = lambda n: statistics.median(figures[f"{workload}.{n}"][side])
        parts.append(f"{side} instance {get('server_cpu'):.2f} / haproxy {get('haproxy_cpu'):.2f} / "
                     f"client {get('client_cpu'):.2f} / machine {get('machine_cpu'):.2f}")
    print(f"CPU {workload} (cores of {os.cpu_count()}, median): " + "; ".join(parts))
errors = sum(v for n, s in figures.items() if n.endswith(".errors") for vs in s.values() for v in vs)
print(f"errors: {errors:.0f}")
EOF
