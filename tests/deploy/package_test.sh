#!/usr/bin/env bash
# The Debian package, made by cpack from an existing build directory:
#  - its file name, control fields and Depends (what dpkg-shlibdeps finds
#    for the packaged executable);
#  - its contents, exactly, and the unit in it running /usr/bin/cribwell;
#  - its maintainer scripts do nothing where systemd is not running;
#  - lintian reports no error or warning;
#  - the executable extracted into a temporary root prints its version and
#    serves an upload and a download.
#
# usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3

work=$(mktemp -d /tmp/cribwell-package.XXXXXX)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$work/out/cribwell_${version}_amd64.deb
[ -f "$deb" ] || fail "cpack made $(ls "$work/out"), not $(basename "$deb")"
echo "ok: $(basename "$deb")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = cribwell ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
dpkg-deb -x "$deb" "$work/root"
mkdir -p "$work/shlibdeps/debian"
touch "$work/shlibdeps/debian/control"
wanted=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O -e "$work/root/usr/bin/cribwell" 2>/dev/null |
         sed -n 's/^shlibs:Depends=//p')
[ -n "$wanted" ] || fail "dpkg-shlibdeps found nothing for the executable"
[ "$(field Depends)" = "$wanted" ] || fail "Depends: $(field Depends); dpkg-shlibdeps: $wanted"
echo "ok: Depends: $wanted"

# Contents: these files and no others.
expected="./usr/bin/cribwell
./usr/lib/systemd/system/cribwell.service
./usr/share/doc/cribwell/changelog.gz
./usr/share/doc/cribwell/copyright
./usr/share/doc/cribwell/swagger-ui-dist/LICENSE
./usr/share/doc/cribwell/swagger-ui-dist/NOTICE
./usr/share/man/man1/cribwell.1.gz"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$actual" = "$expected" ] || fail "contents differ:
$(diff <(echo "$expected") <(echo "$actual"))"
dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/cribwell" && $1 == "-rwxr-xr-x" && $2 == "root/root" {ok = 1}
  END {exit !ok}' || fail "usr/bin/cribwell is not root-owned 0755"
cmp -s "$work/root/usr/lib/systemd/system/cribwell.service" "$source/deploy/cribwell.service" ||
  fail "the packaged unit differs from deploy/cribwell.service"
cmp -s "$work/root/usr/share/doc/cribwell/swagger-ui-dist/LICENSE" \
  "$source/third_party/swagger-ui-dist/LICENSE" || fail "the Swagger UI LICENSE differs"
echo "ok: contents"

# Maintainer scripts: without a running systemd (no /run/systemd/system)
# they succeed and leave no enable state behind.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
if [ -d /run/systemd/system ]; then
  echo "skipped running the maintainer scripts: systemd runs on this machine"
else
  "$work/control/postinst" configure || fail "postinst configure"
  "$work/control/prerm" remove || fail "prerm remove"
  "$work/control/postrm" remove || fail "postrm remove"
  for trace in /etc/systemd/system/multi-user.target.wants/cribwell.service \
               /var/lib/systemd/deb-systemd-helper-enabled/cribwell.service.dsh-also; do
    [ ! -e "$trace" ] || fail "the maintainer scripts left $trace without systemd running"
  done
  echo "ok: maintainer scripts do nothing without systemd"
fi

# lintian: the info-level findings are known and kept (see the README).
lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian"; }
echo "ok: lintian reports no error or warning"

# The extracted executable runs.
binary=$work/root/usr/bin/cribwell
[ "$("$binary" version)" = "$version" ] || fail "version prints $("$binary" version)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
CRIBWELL_ADDR=127.0.0.1:$port CRIBWELL_DIR=$work/state "$binary" serve 2>"$work/serve.log" &
service_pid=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/openapi.yaml" && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/serve.log"; fail "serve exited"; }
  sleep 0.05
done
head -c 100000 /dev/urandom >"$work/body"
code=$(curl -s -o /dev/null -w '%{http_code}' --data-binary @"$work/body" \
  -H 'Content-Type: application/octet-stream' "http://127.0.0.1:$port/artifact?id=pkg-check")
[ "$code" = 201 ] || [ "$code" = 200 ] || fail "upload: HTTP $code"
curl -sf -o "$work/back" "http://127.0.0.1:$port/artifact?id=pkg-check" || fail "download"
cmp -s "$work/body" "$work/back" || fail "the download differs from the upload"
kill -TERM "$service_pid"
wait "$service_pid" || fail "serve ended with $? on SIGTERM"
service_pid=
echo "ok: the extracted executable prints $version and serves an upload and its download"
echo "package: all checks passed"
