#!/usr/bin/env bash
# Where cribwell's CPU goes under load, by sampling:
#
#   bench/profile.sh [post|get] [seconds]    # default: post 8
#
# Starts cribwell (CRIBWELL_BIN, default build/cribwell) with a fresh
# storage root under /tmp and gperftools' CPU profiler preloaded, runs the
# small-upload (post) or small-download (get) wrk load of compare.sh, and
# samples only while it runs. Prints the functions that took the most
# samples, by their own samples and with their callees, and keeps the raw
# profile (PROFILE_OUT, default /tmp/cribwell-profile.out) for
# `google-pprof`.
#
# The profiler's timer counts CPU time in user space and in the kernel; a
# sample taken in a system call lands on its libc wrapper (rename, open64,
# sendmsg, ...), so those lines are the kernel's share and the rest is the
# server's own code. Unlike perf, this works where no hardware counters or
# kernel sampling are available, as on many virtual machines.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$BENCH_DIR/lib.sh"
"$REPO_DIR/scripts/bench-bootstrap"

workload=${1:-post}
WRK_SECONDS=${2:-8}
CRIBWELL_BIN=${CRIBWELL_BIN:-$REPO_DIR/build/cribwell}
PROFILE_OUT=${PROFILE_OUT:-/tmp/cribwell-profile.out}
profilers=(/usr/lib/*/libprofiler.so.0)
profiler=${profilers[0]}
[ -e "$profiler" ] || { echo "no libprofiler.so.0 (google-perftools)" >&2; exit 1; }
[ -x "$CRIBWELL_BIN" ] || { echo "no executable $CRIBWELL_BIN (scripts/build build)" >&2; exit 1; }
case $workload in post | get) ;; *) echo "usage: $0 [post|get] [seconds]" >&2; exit 2 ;; esac

record() {
  case $1 in
    *.rps) printf '%-12s %10.0f req/s\n' "${1%.*}" "$2" ;;
    *.p99_ms) printf '%-12s %10.2f ms p99\n' "${1%.*}" "$2" ;;
    *.server_cpu) printf '%-12s %10.2f cores (server)\n' "${1%.*}" "$2" ;;
  esac
}

bench_init
head -c 4096 /dev/urandom >"$WORK/data/small.bin"
rm -f "$PROFILE_OUT" "$PROFILE_OUT".*
# SIGUSR2 starts the profiler and, sent again, stops it and writes the
# profile (as PROFILE_OUT.0), so start-up and shutdown stay out of it.
start_cribwell LD_PRELOAD="$profiler" CPUPROFILE="$PROFILE_OUT" CPUPROFILESIGNAL=12 \
  CPUPROFILE_FREQUENCY=1000
curl -sf -o /dev/null -X POST -T "$WORK/data/small.bin" "$(url_of cribwell small)"

kill -USR2 "$CRIB_PID"
if [ "$workload" = post ]; then
  small_upload cribwell "$workload" profile
else
  small_download cribwell "$workload"
fi
kill -USR2 "$CRIB_PID"
for _ in $(seq 50); do [ -s "$PROFILE_OUT.0" ] && break; sleep 0.1; done
[ -s "$PROFILE_OUT.0" ] || { echo "profile: no samples written" >&2; exit 1; }
mv "$PROFILE_OUT.0" "$PROFILE_OUT"

# Whole listings first: cutting pprof's output short would make it fail.
google-pprof --text "$CRIBWELL_BIN" "$PROFILE_OUT" >"$WORK/flat.txt" 2>/dev/null
google-pprof --text --cum "$CRIBWELL_BIN" "$PROFILE_OUT" >"$WORK/cum.txt" 2>/dev/null
echo
echo "== by own samples"
head -n 31 "$WORK/flat.txt"
echo
echo "== with callees, cribwell's own functions"
grep -E "cribwell::" "$WORK/cum.txt" | head -n 30 || true
echo
echo "profile: $PROFILE_OUT (google-pprof --text $CRIBWELL_BIN $PROFILE_OUT)"
