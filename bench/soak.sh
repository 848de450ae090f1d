#!/usr/bin/env bash
# Integrity soak: many clients upload, overwrite, download and HEAD a few
# artifacts at once for some minutes, and every answer is checked against
# what was acknowledged (the rule is in soak.py's header).
#
#   bench/soak.sh            # 10 minutes
#   bench/soak.sh 3          # 3 minutes
#
# Starts build/cribwell (or CRIBWELL_BIN; built first when missing) on a
# free loopback port with its storage root in a temp dir under /tmp, runs
# soak.py against it, then stops it gracefully and checks that it shut down
# cleanly and logged no ERROR line. Prints the operations, errors,
# mismatches and the server's RSS and open descriptors before, during and
# after. Exit status non-zero on any mismatch, error or server fault (with
# a sanitizer build, any report of the sanitizers among them).
#
# Settings (environment): SOAK_CLIENTS (16), SOAK_SHARED_IDS (4),
# SOAK_EVERY (seconds between progress lines, 30), SOAK_SEED, BENCH_KEEP=1
# (keep the temp dir and the server's log). Disk use stays below about
# (SOAK_SHARED_IDS + 2 * SOAK_CLIENTS) x 8 MiB plus the uploads in flight.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$BENCH_DIR/lib.sh"

minutes=${1:-10}
CRIBWELL_BIN=${CRIBWELL_BIN:-$REPO_DIR/build/cribwell}
if [ ! -x "$CRIBWELL_BIN" ]; then
  "$REPO_DIR/scripts/bootstrap"
  "$REPO_DIR/scripts/build" "$REPO_DIR/build" >/dev/null
fi

bench_init
start_cribwell
echo "soak: cribwell pid $CRIB_PID port $CRIB_PORT ($("$CRIBWELL_BIN" version)), work dir $WORK"

status=0
python3 "$BENCH_DIR/soak.py" --port "$CRIB_PORT" --pid "$CRIB_PID" --minutes "$minutes" \
  --clients "${SOAK_CLIENTS:-16}" --shared-ids "${SOAK_SHARED_IDS:-4}" \
  --every "${SOAK_EVERY:-30}" ${SOAK_SEED:+--seed "$SOAK_SEED"} \
  --storage "$WORK/cribwell" || status=$?

# Graceful stop: the service must end by itself with status 0.
# A shutdown that hangs is a failure too: past its 30 s drain and a margin,
# the process is killed rather than waited for.
if kill -TERM "$CRIB_PID" 2>/dev/null; then
  for _ in $(seq 450); do kill -0 "$CRIB_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$CRIB_PID" 2>/dev/null; then
    echo "soak: cribwell still running 45 s after SIGTERM; killed"
    kill -9 "$CRIB_PID" 2>/dev/null || true
  fi
  rc=0
  wait "$CRIB_PID" || rc=$?
  echo "soak: cribwell exited with status $rc after SIGTERM"
  [ "$rc" = 0 ] || [ "$status" != 0 ] || status=1
else
  echo "soak: cribwell was not running at the end"
  [ "$status" != 0 ] || status=1
fi
# A sanitizer build (CRIBWELL_BIN=build-asan/cribwell) reports on standard
# error, which is the log: any report fails the soak.
reports=$(grep -c -E 'Sanitizer|runtime error:' "$CRIB_LOG" || true)
echo "soak: sanitizer reports: $reports"
if [ "$reports" != 0 ]; then
  grep -E -m 5 'Sanitizer|runtime error:' "$CRIB_LOG"
  [ "$status" != 0 ] || status=1
fi
errors=$(grep -c '"level":"ERROR"' "$CRIB_LOG" || true)
echo "soak: server log: $(wc -l <"$CRIB_LOG") lines, $errors at ERROR"
if [ "$errors" != 0 ]; then
  grep '"level":"ERROR"' "$CRIB_LOG" | head -5
  [ "$status" != 0 ] || status=1
fi
[ "$status" = 0 ] && echo "soak: passed" || echo "soak: FAILED (status $status)"
exit "$status"
