# Shared pieces of bench/quick.sh and bench/compare.sh: starting the servers
# on loopback, the workloads, and reading CPU time and RSS from /proc.
# Sourced, not run. Every workload writes "name<TAB>value" lines through
# `record`; callers decide where they go.
#
# SERVER_CPUS (a taskset list, empty by default) confines the servers and
# the floors to those cores; SERVER_CORES (default nproc) is how many
# workers nginx and the floors run. compare.sh sets both (split_cores).

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
CLK_TCK=$(getconf CLK_TCK)
MIB=1048576

# Temp tree on the same file system as /tmp: data/ (sources), cribwell/
# (storage root), nginx/ (prefix, document root, body temp files).
bench_init() {
  ulimit -n 65536 2>/dev/null || ulimit -n 16384
  WORK=$(mktemp -d /tmp/cribwell-bench.XXXXXX)
  mkdir -p "$WORK/data" "$WORK/cribwell" "$WORK/nginx/root/up" "$WORK/nginx/body_temp"
  SERVER_PIDS=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local pid
  for pid in "${SERVER_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${SERVER_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  [ -n "${BENCH_KEEP:-}" ] && { echo "kept $WORK" >&2; return; }
  rm -rf "$WORK"
}

# pin_args: sets PIN to the command prefix that puts a process on the
# servers' cores (empty when none are set apart). A prefix, not a function,
# for the servers started in the background: taskset execs the command, so
# $! is the server's own pid.
pin_args() {
  PIN=()
  [ -z "${SERVER_CPUS:-}" ] || PIN=(taskset -c "$SERVER_CPUS")
}

# on_server_cores COMMAND...: runs COMMAND (in the foreground) where the
# servers run.
on_server_cores() {
  pin_args
  "${PIN[@]}" "$@"
}

# expand_cpus LIST: "0-2,5" gives "0 1 2 5".
expand_cpus() {
  local part
  local -a parts range out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      read -ra range <<<"$(seq -s ' ' "${part%-*}" "${part#*-}")"
      out+=("${range[@]}")
    else
      out+=("$part")
    fi
  done
  echo "${out[*]}"
}

# split_cores: sets SERVER_CPUS and CLIENT_CPUS (taskset lists) and
# SERVER_CORES and CLIENT_CORES (counts) from the cores this shell may run
# on. With 8 or more, the servers get the first half (rounded down) and the
# clients the rest, so that the load generator never competes with the
# server it measures; with fewer, everything shares all of them and
# SERVER_CPUS and CLIENT_CPUS stay empty. BENCH_SPLIT=0 never splits,
# BENCH_SPLIT=1 always does; BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS choose
# the sets by hand (either alone takes the rest of the cores for the other).
split_cores() {
  local -a all server client
  local c
  read -ra all <<<"$(expand_cpus "$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)")"
  SERVER_CPUS=${BENCH_SERVER_CPUS:-}
  CLIENT_CPUS=${BENCH_CLIENT_CPUS:-}
  if [ -z "$SERVER_CPUS$CLIENT_CPUS" ]; then
    local split=${BENCH_SPLIT:-auto}
    if [ "$split" = 1 ] || { [ "$split" = auto ] && ((${#all[@]} >= 8)); }; then
      ((${#all[@]} >= 2)) || { echo "split_cores: one core cannot be split" >&2; return 1; }
      SERVER_CPUS=$(echo "${all[@]:0:${#all[@]}/2}" | tr ' ' ,)
    fi
  fi
  if [ -n "$SERVER_CPUS" ] && [ -z "$CLIENT_CPUS" ]; then
    read -ra server <<<"$(expand_cpus "$SERVER_CPUS")"
    client=()
    for c in "${all[@]}"; do [[ " ${server[*]} " == *" $c "* ]] || client+=("$c"); done
    CLIENT_CPUS=$(echo "${client[@]}" | tr ' ' ,)
  elif [ -z "$SERVER_CPUS" ] && [ -n "$CLIENT_CPUS" ]; then
    read -ra client <<<"$(expand_cpus "$CLIENT_CPUS")"
    server=()
    for c in "${all[@]}"; do [[ " ${client[*]} " == *" $c "* ]] || server+=("$c"); done
    SERVER_CPUS=$(echo "${server[@]}" | tr ' ' ,)
  fi
  if [ -n "$SERVER_CPUS" ]; then
    [ -n "$CLIENT_CPUS" ] || { echo "split_cores: no cores left for the clients" >&2; return 1; }
    SERVER_CORES=$(wc -w <<<"$(expand_cpus "$SERVER_CPUS")")
    CLIENT_CORES=$(wc -w <<<"$(expand_cpus "$CLIENT_CPUS")")
  else
    SERVER_CORES=${#all[@]}
    CLIENT_CORES=${#all[@]}
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_http URL: up to 10 s for any HTTP answer.
wait_http() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

make_file() {  # make_file PATH MIB
  [ -f "$1" ] && [ "$(stat -c %s "$1")" -eq $(($2 * MIB)) ] && return 0
  head -c $(($2 * MIB)) /dev/urandom >"$1"
}

# start_cribwell [NAME=VALUE...]: the settings given go to cribwell's
# environment only, not to the helpers started here.
start_cribwell() {  # sets CRIB_PORT, CRIB_PID, CRIB_LOG
  CRIB_PORT=$(free_port)
  CRIB_LOG=$WORK/cribwell.log
  pin_args
  "${PIN[@]}" env "$@" CRIBWELL_ADDR=127.0.0.1:$CRIB_PORT CRIBWELL_DIR=$WORK/cribwell \
    "$CRIBWELL_BIN" serve 2>"$CRIB_LOG" &
  CRIB_PID=$!
  SERVER_PIDS+=("$CRIB_PID")
  wait_http "http://127.0.0.1:$CRIB_PORT/artifact?id=none"
}

start_nginx() {  # sets NGINX_PORT, NGINX_PID
  NGINX_PORT=$(free_port)
  local prefix=$WORK/nginx
  sed -e "s|@WORKERS@|${SERVER_CORES:-$(nproc)}|g" -e "s|@PREFIX@|$prefix|g" -e "s|@PORT@|$NGINX_PORT|g" \
      -e "s|@ROOT@|$prefix/root|g" -e "s|@BODY_TEMP@|$prefix/body_temp|g" \
      "$BENCH_DIR/nginx.conf.in" >"$prefix/nginx.conf"
  pin_args
  "${PIN[@]}" nginx -p "$prefix/" -e "$prefix/error.log" -c "$prefix/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  SERVER_PIDS+=("$NGINX_PID")
  wait_http "http://127.0.0.1:$NGINX_PORT/"
}

# build_floors: compiles the two floors (floor_download.cpp,
# floor_dir_steps.cpp) into the temp dir with the project's compiler.
build_floors() {  # sets FLOOR_DOWNLOAD_BIN, FLOOR_DIR_STEPS_BIN
  local f
  for f in floor_download floor_dir_steps; do
    "${CXX:-g++}" -std=c++23 -O2 -Wall -Wextra -Wshadow -Werror -pthread \
      -o "$WORK/$f" "$BENCH_DIR/$f.cpp"
  done
  FLOOR_DOWNLOAD_BIN=$WORK/floor_download
  FLOOR_DIR_STEPS_BIN=$WORK/floor_dir_steps
}

# start_floor: the download floor, a thread per server core, serving
# $WORK/floor/root and logging to FLOOR_LOG (default $WORK/floor/access.log;
# /dev/null shows what the log line costs).
start_floor() {  # sets FLOOR_PORT, FLOOR_PID
  FLOOR_PORT=$(free_port)
  mkdir -p "$WORK/floor/root"
  pin_args
  "${PIN[@]}" "$FLOOR_DOWNLOAD_BIN" "$FLOOR_PORT" "$WORK/floor/root" "${FLOOR_LOG:-$WORK/floor/access.log}" \
    "${SERVER_CORES:-$(nproc)}" &
  FLOOR_PID=$!
  SERVER_PIDS+=("$FLOOR_PID")
  wait_http "http://127.0.0.1:$FLOOR_PORT/"
}

# The processes that do the serving: cribwell itself; nginx's workers.
server_pids() {
  case $1 in
    cribwell) echo "$CRIB_PID" ;;
    nginx) pgrep -P "$NGINX_PID" | tr '\n' ' ' ;;
    floor) echo "$FLOOR_PID" ;;
  esac
}

cores_of() { taskset -pc "$1" | awk '{print $NF}'; }  # cores_of PID: its affinity list

cpu_ticks() {  # utime+stime summed over the server's processes
  local total=0 pid
  for pid in $(server_pids "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

rss_kib() {
  local total=0 pid
  for pid in $(server_pids "$1"); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")))
  done
  echo "$total"
}

port_of() {
  case $1 in
    cribwell) echo "$CRIB_PORT" ;;
    nginx) echo "$NGINX_PORT" ;;
    floor) echo "$FLOOR_PORT" ;;
  esac
}

path_of() {  # path_of SERVER ID
  case $1 in
    cribwell) echo "/artifact?id=$2" ;;
    nginx) echo "/up/$2" ;;
    floor) echo "/$2" ;;
  esac
}

url_of() { echo "http://127.0.0.1:$(port_of "$1")$(path_of "$1" "$2")"; }

now() { date +%s.%N; }

# Measurement bracket: cpu_begin SERVER, then cpu_end SERVER NAME records the
# server's CPU use during the step in cores (1.00 = one core busy).
# Also records how busy the whole machine was (every process, in cores), so
# the share left to others (other jobs on the machine) shows.
busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }
cpu_begin() { _T0=$(now); _C0=$(cpu_ticks "$1"); _B0=$(busy_ticks); }
cpu_end() {
  local t1 c1 b1
  t1=$(now); c1=$(cpu_ticks "$1"); b1=$(busy_ticks)
  record "$2.server_cpu" "$(echo "($c1 - $_C0) / $CLK_TCK / ($t1 - $_T0)" | bc -l)"
  record "$2.machine_cpu" "$(echo "($b1 - $_B0) / $CLK_TCK / ($t1 - $_T0)" | bc -l)"
}

# Client CPU of the last timed command, in cores, from bash's `time`.
TIMEFORMAT='%R %U %S'
client_cpu() {  # client_cpu FILE NAME
  read -r real user sys <"$1"
  record "$2.client_cpu" "$(echo "($user + $sys) / $real" | bc -l)"
}

# Touches memory of the upload's size right before a large upload: memory
# the guest freed goes back to the host and is slow to fault in again.
prefault() {  # prefault MIB
  dd if=/dev/zero of="$WORK/scratch" bs=1M count="$1" status=none
  rm -f "$WORK/scratch"
}

# Extra curl options per server: cribwell's uploads go by POST; whether a
# side waits for 100 Continue is decided by check_expect.
upload_opts() {
  if [ "$1" = cribwell ]; then echo "-X POST ${CRIB_EXPECT_OPT:-}"; else echo "${NGINX_EXPECT_OPT:-}"; fi
}

# check_expect SERVER: does curl's "Expect: 100-continue" cost this server a
# wait (curl gives up waiting after 1 s)? Prints the seconds of 4 MiB uploads
# with and without the header.
check_expect() {
  local s=$1 with without f=$WORK/data/expect.bin
  make_file "$f" 4
  local base
  base="curl -s -o /dev/null -w %{time_total} -T $f"
  [ "$s" = cribwell ] && base="$base -X POST"
  with=$($base "$(url_of "$s" expect-probe)")
  without=$($base -H 'Expect:' "$(url_of "$s" expect-probe)")
  echo "$with $without"
}

# upload SERVER FILE ID MODE(cl|chunked) NAME: one large upload, MiB/s.
upload_one() {
  local s=$1 f=$2 id=$3 mode=$4 name=$5 out code
  local -a extra=()
  [ "$mode" = chunked ] && extra=(-H 'Transfer-Encoding: chunked')
  prefault $(($(stat -c %s "$f") / MIB))
  cpu_begin "$s"
  { time curl -s -o /dev/null -w '%{http_code} %{size_upload} %{time_total}\n' \
      $(upload_opts "$s") "${extra[@]}" -T "$f" "$(url_of "$s" "$id")" >"$WORK/curl.out"; } 2>"$WORK/time.out"
  cpu_end "$s" "$name"
  client_cpu "$WORK/time.out" "$name"
  read -r code size secs <"$WORK/curl.out"
  case $code in 200|201|204) ;; *) echo "$s $name: HTTP $code" >&2; record "$name.errors" 1 ;; esac
  record "$name.mibps" "$(echo "$size / $MIB / $secs" | bc -l)"
}

# upload_concurrent SERVER FILE N NAME: N uploads of FILE at once, total MiB/s.
upload_concurrent() {
  local s=$1 f=$2 n=$3 name=$4 i t0 t1 bad=0
  prefault $((n * $(stat -c %s "$f") / MIB))
  cpu_begin "$s"
  t0=$(now)
  { time (
    for i in $(seq "$n"); do
      curl -s -o /dev/null -w '%{http_code}\n' $(upload_opts "$s") -T "$f" \
        "$(url_of "$s" "par-$i")" >"$WORK/curl.$i" &
    done
    wait
  ); } 2>"$WORK/time.out"
  t1=$(now)
  cpu_end "$s" "$name"
  client_cpu "$WORK/time.out" "$name"
  for i in $(seq "$n"); do grep -qE '^(200|201|204)$' "$WORK/curl.$i" || bad=1; done
  [ $bad = 0 ] || { echo "$s $name: a transfer failed" >&2; record "$name.errors" 1; }
  record "$name.mibps" "$(echo "$n * $(stat -c %s "$f") / $MIB / ($t1 - $t0)" | bc -l)"
}

# download_concurrent SERVER ID N SIZE NAME: N downloads of ID at once.
download_concurrent() {
  local s=$1 id=$2 n=$3 size=$4 name=$5 i t0 t1 bad=0
  cpu_begin "$s"
  t0=$(now)
  { time (
    for i in $(seq "$n"); do
      curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "$(url_of "$s" "$id")" >"$WORK/curl.$i" &
    done
    wait
  ); } 2>"$WORK/time.out"
  t1=$(now)
  cpu_end "$s" "$name"
  client_cpu "$WORK/time.out" "$name"
  for i in $(seq "$n"); do grep -qx "200 $size" "$WORK/curl.$i" || bad=1; done
  [ $bad = 0 ] || { echo "$s $name: a transfer failed: $(cat "$WORK"/curl.*)" >&2; record "$name.errors" 1; }
  record "$name.mibps" "$(echo "$n * $size / $MIB / ($t1 - $t0)" | bc -l)"
}

# wrk_load OUT THREADS CONNECTIONS wrk-args...: one wrk run of WRK_SECONDS
# (10), its report in OUT.
wrk_load() {
  local out=$1 threads=$2 conns=$3
  shift 3
  wrk -t"$threads" -c"$conns" -d"${WRK_SECONDS:-10}"s --latency "$@" >"$out"
}

# wrk_results SERVER NAME OUT: records req/s, p99 (ms), errors of a report.
wrk_results() {
  local s=$1 name=$2 out=$3 bad
  record "$name.rps" "$(awk '/^Requests\/sec:/ {print $2}' "$out")"
  record "$name.p99_ms" "$(awk '$1 == "99%" {v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1; print v * f}' "$out")"
  bad=$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {n += $4 + $6 + $8 + $10} END {print n + 0}' \
        "$out" | tr -d ,)
  [ "$bad" = 0 ] || { echo "$s $name: $bad errors: $(grep -E 'Non-2xx|Socket errors' "$out")" >&2; }
  record "$name.errors" "$bad"
}

# wrk_run SERVER NAME wrk-args...: WRK_THREADS (2) threads and WRK_CONNS
# (64) connections; records req/s, p99 (ms), errors and the CPU used.
wrk_run() {
  local s=$1 name=$2
  shift 2
  cpu_begin "$s"
  { time wrk_load "$WORK/wrk.out" "${WRK_THREADS:-2}" "${WRK_CONNS:-64}" "$@"; } 2>"$WORK/time.out"
  cpu_end "$s" "$name"
  client_cpu "$WORK/time.out" "$name"
  wrk_results "$s" "$name" "$WORK/wrk.out"
}

small_download() {  # small_download SERVER NAME [wrk-args...]
  local s=$1 name=$2
  shift 2
  wrk_run "$s" "$name" "$@" "http://127.0.0.1:$(port_of "$s")$(path_of "$s" small)"
}

small_upload() {  # small_upload SERVER NAME TAG
  BENCH_STYLE=$1 BENCH_TAG=$3 wrk_run "$1" "$2" -s "$BENCH_DIR/upload.lua" "http://127.0.0.1:$(port_of "$1")"
}

# The same two with a connection per request, as a job's curl makes them:
# each answer ends its connection and wrk opens the next.
small_download_close() {  # small_download_close SERVER NAME
  small_download "$1" "$2" -H "Connection: close"
}

small_upload_close() {  # small_upload_close SERVER NAME TAG
  BENCH_CLOSE=1 small_upload "$@"
}

# mixed_load SERVER NAME TAG: GETs of the 4 KiB artifact on
# MIXED_GET_CONNS (64) connections while MIXED_UPLOAD_CONNS (128) upload
# 4 KiB bodies under new ids, both for WRK_SECONDS, each wrk with half of
# WRK_THREADS. Records NAME_get.* and NAME_upload.* (req/s, p99, errors)
# and the CPU of the two together under NAME.
mixed_load() {
  local s=$1 name=$2 tag=$3 threads
  threads=$((${WRK_THREADS:-2} / 2))
  ((threads >= 1)) || threads=1
  cpu_begin "$s"
  { time (
    BENCH_STYLE=$s BENCH_TAG=$tag wrk_load "$WORK/wrk-upload.out" "$threads" "${MIXED_UPLOAD_CONNS:-128}" \
      -s "$BENCH_DIR/upload.lua" "http://127.0.0.1:$(port_of "$s")" &
    wrk_load "$WORK/wrk-get.out" "$threads" "${MIXED_GET_CONNS:-64}" "$(url_of "$s" small)" &
    wait
  ); } 2>"$WORK/time.out"
  cpu_end "$s" "$name"
  client_cpu "$WORK/time.out" "$name"
  wrk_results "$s" "${name}_get" "$WORK/wrk-get.out"
  wrk_results "$s" "${name}_upload" "$WORK/wrk-upload.out"
}

# dir_steps NAME TAG [CPU_NAME]: the floor of an upload workload,
# SERVER_CORES threads doing an upload's directory steps beside the download
# floor's files for WRK_SECONDS (floor_dir_steps.cpp); records NAME.rps and
# the CPU used under CPU_NAME (default NAME).
dir_steps() {
  local name=$1 tag=$2 cpu_name=${3:-$1} t0 t1 b0 b1 rate cores ops
  t0=$(now)
  b0=$(busy_ticks)
  if on_server_cores "$FLOOR_DIR_STEPS_BIN" "$WORK/floor/root" "${SERVER_CORES:-$(nproc)}" \
       "${WRK_SECONDS:-10}" "$tag" >"$WORK/steps.out"; then
    record "$name.errors" 0
  else
    echo "floor $name: the directory steps failed" >&2
    record "$name.errors" 1
  fi
  t1=$(now)
  b1=$(busy_ticks)
  read -r rate cores ops <"$WORK/steps.out" || true
  record "$name.rps" "$rate"
  record "$cpu_name.server_cpu" "$cores"
  record "$cpu_name.machine_cpu" "$(echo "($b1 - $b0) / $CLK_TCK / ($t1 - $t0)" | bc -l)"
}

# idle_download SERVER NAME COUNT: COUNT idle keep-alive connections held
# while the small download runs; records RSS per idle connection (bytes).
idle_download() {
  local s=$1 name=$2 count=$3 before after holder line
  rm -f "$WORK/idle.ready"
  sleep 1
  before=$(rss_kib "$s")
  python3 "$BENCH_DIR/idle_conns.py" "$(port_of "$s")" "$(path_of "$s" small)" "$count" \
    "$WORK/idle.ready" 120 >"$WORK/idle.out" 2>"$WORK/idle.err" &
  holder=$!
  for _ in $(seq 900); do [ -f "$WORK/idle.ready" ] && break; sleep 0.1; done
  sleep 1
  after=$(rss_kib "$s")
  line=$(cat "$WORK/idle.ready" 2>/dev/null || echo "ready 0 failed $count")
  record "$name.idle_opened" "$(echo "$line" | awk '{print $2}')"
  record "$name.rss_per_idle_conn" "$(echo "($after - $before) * 1024 / $count" | bc -l)"
  small_download "$s" "$name"
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  record "$name.idle_still_open" "$(awk '{print $6}' "$WORK/idle.out")"
}

# Loopback TCP throughput (MiB/s) and page-cache write throughput of the
# storage file system (MiB/s). The iperf3 server and the writing dd run
# where the servers do.
machine_limits() {
  local port json
  port=$(free_port)
  pin_args
  "${PIN[@]}" iperf3 -s -1 -B 127.0.0.1 -p "$port" >/dev/null 2>&1 &
  local srv=$!
  sleep 0.5
  json=$(timeout 20 iperf3 -c 127.0.0.1 -p "$port" -t "${IPERF_SECONDS:-4}" -J)
  wait "$srv" 2>/dev/null
  record "limit.loopback_tcp.mibps" "$(echo "$json" | python3 -c \
    'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8 / 1048576)')"
  local t0 t1
  prefault 1024  # measured like the uploads: on memory just touched
  t0=$(now)
  on_server_cores dd if=/dev/zero of="$WORK/pagecache.bin" bs=1M count=1024 status=none
  t1=$(now)
  rm -f "$WORK/pagecache.bin"
  record "limit.pagecache_write.mibps" "$(echo "1024 / ($t1 - $t0)" | bc -l)"
}
