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
# On 8 or more cores the servers run on one half of them and the load
# generators on the other (split_cores in lib.sh), and wrk's threads and
# connections follow the clients' cores. The small-request workloads also
# run against two floors built from bench/: floor_download, the system calls
# of a download and nothing else, under the same wrk runs as the GETs; and
# floor_dir_steps, the directory steps of an upload and nothing else, for
# the uploads. The summary shows each server as a fraction of its floor.
# The raw figures go to BENCH_OUT (a TSV file; default under /tmp), with
# what the run was (date, commit, command, machine); beside it go the
# figures as bench/RESULTS.md shows them (.md, summarize.py --markdown) and
# their chart (.svg, chart.sh). Run as root.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$BENCH_DIR/lib.sh"

# The command that repeats this run: the settings it was given, and the
# cores it was confined to. Read before anything below fills in defaults.
run_command() {
  local v value cpus
  local -a words=()
  for v in ROUNDS CRIBWELL_BIN BENCH_NO_BUILD BENCH_SERVERS BENCH_WORKLOADS WRK_SECONDS WRK_THREADS WRK_CONNS \
           MIXED_GET_CONNS MIXED_UPLOAD_CONNS IDLE_CONNS IPERF_SECONDS BENCH_SPLIT BENCH_SERVER_CPUS BENCH_CLIENT_CPUS; do
    [ -n "${!v:-}" ] || continue
    value=${!v#"$REPO_DIR"/}
    [[ $value != *[[:space:]]* ]] || value="\"$(tr -s '[:space:]' ' ' <<<"$value" | sed 's/ $//')\""
    words+=("$v=$value")
  done
  cpus=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
  [ "$cpus" = "0-$(($(nproc --all) - 1))" ] || words+=(taskset -c "$cpus")
  echo "${words[*]} bench/compare.sh" | sed 's/^ //'
}
RUN_COMMAND=$(run_command)

# "15 cores of AMD EPYC (family 26) under KVM, 24 GiB, Linux 7.3, storage
# on ext4": what the figures depend on, in one line.
describe_machine() {
  local cpu
  cpu=$(lscpu | awk -F': *' '/^Model name/ {m = $2} /^CPU family/ {f = $2} /^Hypervisor vendor/ {h = $2}
    END {printf "%s%s%s", m, f ? " (family " f ")" : "", h ? " under " h : ""}')
  echo "$(nproc --all) cores of $cpu, $(awk '/^MemTotal/ {printf "%.0f", $2 / 1048576}' /proc/meminfo) GiB," \
    "Linux $(uname -r | cut -d. -f1,2), storage on $(df -T "$WORK" | awk 'NR == 2 {print $2}')"
}

# An even number: whichever server runs first in a round makes more small
# uploads per second, so each should run first as often as the other.
ROUNDS=${ROUNDS:-4}
IDLE_CONNS=${IDLE_CONNS:-2000}
# Any of them alone is for trying the script out; "floor" stands for both
# floors.
SERVERS=${BENCH_SERVERS:-cribwell nginx floor}
SERVED=$(printf '%s\n' $SERVERS | grep -vx floor | tr '\n' ' ' || true)  # the real servers
WORKLOADS=${BENCH_WORKLOADS:-upload_cl upload_chunked upload_4x download download_4x small_download
  small_upload small_download_close small_upload_close mixed idle}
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

# What the run was, for the page that shows its figures (meta.* lines).
record meta.date "$(date -u '+%Y-%m-%d %H:%M UTC')"
record meta.commit "$(git -C "$REPO_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
  [ -z "$(git -C "$REPO_DIR" status --porcelain --untracked-files=no 2>/dev/null)" ] || echo ' with changes')"
record meta.command "$RUN_COMMAND"
record meta.machine "$(describe_machine)"
record meta.rounds "$ROUNDS"

split_cores
if [ -n "$SERVER_CPUS" ]; then
  # wrk keeps a core busy per thread; 32 connections a thread give each
  # server loop enough requests in flight to stay busy.
  WRK_THREADS=${WRK_THREADS:-$CLIENT_CORES}
  WRK_CONNS=${WRK_CONNS:-$((32 * WRK_THREADS))}
  cores="server on cores $SERVER_CPUS, clients on $CLIENT_CPUS"
else
  cores="servers and clients share them"
fi
export WRK_THREADS=${WRK_THREADS:-2} WRK_CONNS=${WRK_CONNS:-64}
export MIXED_GET_CONNS=${MIXED_GET_CONNS:-64} MIXED_UPLOAD_CONNS=${MIXED_UPLOAD_CONNS:-128}
echo "compare: $(nproc) cores ($cores), wrk $WRK_THREADS threads and $WRK_CONNS connections" \
  "for ${WRK_SECONDS:-10} s; $ROUNDS rounds, work dir $WORK, raw figures in $BENCH_OUT"
record meta.server_cpus "${SERVER_CPUS:-all}"
record meta.client_cpus "${CLIENT_CPUS:-all}"
[[ " $SERVERS " != *" nginx "* ]] || record meta.nginx "$(nginx -v 2>&1 | sed 's|.*nginx/|nginx |')"
record setup.server_cores "$SERVER_CORES"
record setup.client_cores "$CLIENT_CORES"
record setup.split "$([ -n "$SERVER_CPUS" ] && echo 1 || echo 0)"
record setup.wrk_threads "$WRK_THREADS"
record setup.wrk_conns "$WRK_CONNS"
record setup.mixed_get_conns "$MIXED_GET_CONNS"
record setup.mixed_upload_conns "$MIXED_UPLOAD_CONNS"
make_file "$WORK/data/big.bin" 1024
make_file "$WORK/data/par.bin" 256
head -c 4096 /dev/urandom >"$WORK/data/small.bin"

for s in $SERVERS; do
  case $s in
    cribwell)
      start_cribwell
      echo "compare: cribwell pid $CRIB_PID port $CRIB_PORT, cores $(cores_of "$CRIB_PID")" ;;
    nginx)
      start_nginx
      echo "compare: nginx master $NGINX_PID port $NGINX_PORT ($(nginx -v 2>&1)), $(server_pids nginx | wc -w)" \
        "workers, cores $(cores_of "$(server_pids nginx | awk '{print $1}')")" ;;
    floor)
      build_floors
      start_floor
      cp "$WORK/data/small.bin" "$WORK/floor/root/small"
      echo "compare: download floor pid $FLOOR_PID port $FLOOR_PORT, cores $(cores_of "$FLOOR_PID")" ;;
  esac
done
# From here on, everything this script starts (wrk, curl, the idle
# connections' holder) runs on the clients' cores; what runs where the
# servers do says so (pin_args, on_server_cores).
[ -z "$CLIENT_CPUS" ] || taskset -pc "$CLIENT_CPUS" $$ >/dev/null

for s in $SERVED; do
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

# each SERVERS WORKLOAD-FUNCTION: run it against each of SERVERS in turn, in
# the listed order in odd rounds and the other way round in even ones.
# Every run starts with nothing left to write back: without the sync, the
# kernel writing back the gigabytes (or the hundred thousand small files)
# of the runs before fell inside whichever server ran next, and the
# small-upload p99 followed the order more than the server.
each() {
  local order=$1
  if [ $((ROUND % 2)) = 0 ]; then
    order=$(printf '%s\n' $1 | tac | tr '\n' ' ')
  fi
  for CUR in $order; do
    sync
    "$2" "$CUR"
  done
  CUR=machine
}
w_upload_cl() { upload_one "$1" "$WORK/data/big.bin" big cl large_upload_1g_cl; }
w_upload_chunked() { upload_one "$1" "$WORK/data/big.bin" big chunked large_upload_1g_chunked; }
w_upload_4x() { upload_concurrent "$1" "$WORK/data/par.bin" 4 large_upload_4x256m; }
w_download() { download_concurrent "$1" big 1 $((1024 * MIB)) large_download_1g; }
w_download_4x() { download_concurrent "$1" big 4 $((1024 * MIB)) large_download_4x1g; }
# The small-request workloads have a floor: for GETs the same wrk run
# against floor_download, for uploads the directory steps alone.
w_small_download() { small_download "$1" small_download; }
w_small_upload() {
  if [ "$1" = floor ]; then dir_steps small_upload "fr$ROUND"; else small_upload "$1" small_upload "r$ROUND"; fi
}
w_small_download_close() { small_download_close "$1" small_download_close; }
w_small_upload_close() {
  if [ "$1" = floor ]; then dir_steps small_upload_close "fc$ROUND"; else small_upload_close "$1" small_upload_close "c$ROUND"; fi
}
# GETs while small uploads keep the server busy; the floor is that of the
# uploads alone (the GETs have none: any floor for them would depend on
# how the uploads share the cores).
w_mixed() {
  if [ "$1" = floor ]; then dir_steps mixed_upload "fm$ROUND" mixed; else mixed_load "$1" mixed "m$ROUND"; fi
}
w_idle() { idle_download "$1" idle_small_download "$IDLE_CONNS"; }

started=$(date +%s)
for ROUND in $(seq "$ROUNDS"); do
  echo "compare: round $ROUND/$ROUNDS ($(($(date +%s) - started)) s so far)"
  machine_limits
  for w in $WORKLOADS; do
    case $w in
      small_* | mixed | idle) each "$SERVERS" "w_$w" ;;
      *) each "$SERVED" "w_$w" ;;
    esac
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
python3 "$BENCH_DIR/summarize.py" --markdown "$BENCH_OUT" >"${BENCH_OUT%.tsv}.md"
echo "compare: the figures as bench/RESULTS.md shows them in ${BENCH_OUT%.tsv}.md"
"$BENCH_DIR/chart.sh" "$BENCH_OUT" "${BENCH_OUT%.tsv}.svg" || echo "compare: no chart" >&2
[ -f "$WORK/cribwell.log" ] && echo "compare: cribwell log $(wc -l <"$WORK/cribwell.log") lines"
[ -f "$WORK/nginx/access.log" ] && echo "compare: nginx access log $(wc -l <"$WORK/nginx/access.log") lines"
[ -f "$WORK/floor/access.log" ] && echo "compare: download floor log $(wc -l <"$WORK/floor/access.log") lines"
true
