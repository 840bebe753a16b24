#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the program, the local host and the sample state in
# the GNU layout, and the installed host serving a one-shot call and a session with the source
# and build trees out of reach (hidden under empty mounts in a namespace of its own).
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "install"; }
for f in bin/wirl-dev-host bin/wirl-delivery-checker-tools share/wirl-delivery-checker-tools/sample-state.json; do
  [ -f "$prefix/$f" ] || fail "the install holds no $f: $(cd "$prefix" && find . -type f)"
done
[ -x "$prefix/bin/wirl-dev-host" ] && [ -x "$prefix/bin/wirl-delivery-checker-tools" ] || fail "not executable"

if ! unshare -rm true 2>/dev/null; then
  echo "skipped: no user and mount namespace here to hide the source tree in"
  exit 77
fi
# Inside: both trees hidden, then the installed host on its own.
cat >"$work/inside.sh" <<'INSIDE'
set -eu
source=$1; build=$2; prefix=$3
mount -t tmpfs none "$source"
case "$build" in "$source"/*) ;; *) mount -t tmpfs none "$build" ;; esac
[ -z "$(ls -A "$source")" ] || { echo "the source tree is still there"; exit 1; }
[ ! -e "$build/tools/dev-host/wirl-dev-host" ] || { echo "the build tree is still there"; exit 1; }
cd /
WIRL_CHECKER_CAPACITY=ci-1=2 "$prefix/bin/wirl-dev-host" --memory --sample call checker_pull repository=acme/api number=17
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"checker_try_read","arguments":{"id":"try-1742984100000000000"}}}' |
  "$prefix/bin/wirl-dev-host" --memory --sample
INSIDE
out=$(unshare -rm sh "$work/inside.sh" "$source" "$build" "$prefix" 2>"$work/err") || fail "inside: $(cat "$work/err") $out"
grep -q '"key": "feature/login.45c438c4605e"' <<<"$out" || fail "the one-shot call answered: $out"
grep -q '"result":{"content":\[{"text":"{\\"v\\":1,\\"id\\":\\"try-1742984100000000000\\"' <<<"$out" || fail "the session answered: $out"
# The installed host says which state it serves.
grep -q 'wirl-dev-host: state in memory, gone at exit (buckets: kept 3 keys' "$work/err" || fail "stderr: $(cat "$work/err")"
echo "ok"
