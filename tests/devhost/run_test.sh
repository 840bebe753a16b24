#!/usr/bin/env bash
# scripts/run over a stand-in build: its build says nothing unless it fails, and a start that its
# caller abandons (the script killed alone, as an MCP client kills a server it gave up on) leaves
# no build running. Usage: run_test.sh SCRIPTS_RUN
set -euo pipefail
run_script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/scripts" "$work/build/tools/dev-host" "$work/examples"
cp "$run_script" "$work/scripts/run"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/setup"
chmod +x "$work/scripts/run" "$work/scripts/setup"
# The host the script starts once built: it tells its arguments.
host="$work/build/tools/dev-host/wirl-dev-host"

# A build of the two targets the script asks for; MODE says how it goes.
build_file() {
  cat >"$work/build/build.ninja" <<NINJA
rule slow
  command = echo compiling the host; sleep 600; touch \$out
rule fail
  command = echo 'host.cpp:1: error: it went wrong'; exit 1
rule quick
  command = echo compiling the host; printf '#!/bin/sh\\necho served "\$\$@"\\n' > \$out; chmod +x \$out
build tools/dev-host/wirl-dev-host: $1
build wirl-dev-host: phony tools/dev-host/wirl-dev-host
build wirl-delivery-checker-tools: phony
NINJA
  rm -f "$host"
}

# Quiet when the build works: the host's answer alone, nothing on standard error.
build_file quick
out=$("$work/scripts/run" tools 2>"$work/err")
[ "$out" = "served --seed $work/examples/sample-state.json tools" ] || fail "quiet build: output $out"
[ ! -s "$work/err" ] || fail "quiet build: standard error holds $(cat "$work/err")"

# A failing build says what failed, and the script fails.
build_file fail
if "$work/scripts/run" tools >"$work/out" 2>"$work/err"; then fail "a failed build passed"; fi
grep -q 'host.cpp:1: error: it went wrong' "$work/err" || fail "a failed build said: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "a failed build wrote to standard output"

# Every process below pid, itself excluded, from /proc alone (no procps on a bare machine).
descendants() {
  local all p stat
  all=$(for p in /proc/[0-9]*; do
    stat=$(cat "$p/stat" 2>/dev/null) || continue
    set -- ${stat##*) }
    echo "${p#/proc/} $2"
  done)
  local queue=$1 next found=""
  while [ -n "$queue" ]; do
    next=""
    for q in $queue; do
      for p in $(awk -v parent="$q" '$2 == parent { print $1 }' <<<"$all"); do
        found="$found $p"
        next="$next $p"
      done
    done
    queue=$next
  done
  echo $found
}

# Whether one of the pids runs the stand-in compile step.
compiling() {
  for p in "$@"; do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q '^sleep 600' && return 0
  done
  return 1
}

for signal in TERM KILL; do
  build_file slow
  "$work/scripts/run" tools >/dev/null 2>&1 &
  script=$!
  # Until the compile step runs.
  for _ in $(seq 100); do
    compiling $(descendants $script) && break
    sleep 0.1
  done
  below=$(descendants $script)
  [ -n "$below" ] || fail "$signal: no build ran"
  kill -$signal $script
  wait $script 2>/dev/null || true
  for _ in $(seq 100); do
    left=""
    for p in $below; do kill -0 "$p" 2>/dev/null && left="$left $p"; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    for p in $left; do echo "left running: $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" >&2; done
    for p in $left; do kill -KILL "$p" 2>/dev/null || true; done
    fail "$signal: the build went on after the script was killed"
  fi
done
echo "ok"
