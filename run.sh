#!/usr/bin/env bash
# Sets the machine up, builds, and runs a transmitter on this PC in ./unit-root on the
# emulated board's defaults. Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

export KV_ROOT="$PWD/unit-root"
export KV_NET="${KV_NET:-0}"
mkdir -p "$KV_ROOT"
echo "Transmitter unit root: $KV_ROOT"
echo "  settings:        $KV_ROOT/plor/sys_cfg.ini"
echo "  emulated world:  $KV_ROOT/emu/world.ini"
echo "  shell commands:  $KV_ROOT/emu/shell.log"
echo "  watchdog pipe:   $KV_ROOT/tmp/daemon_fifo"
echo "  HDMI output:     $KV_ROOT/emu/vo0.png (refreshed once a second)"
echo
echo "Watch its picture once it runs (a few seconds after start):"
echo "  ffplay -rtsp_transport udp rtsp://127.${KV_NET}.100.1:554/test.264"
echo

# Stand in for the watchdog daemon: read the heartbeat pipe so the unit's heartbeat runs.
watchdog() {
  while [ ! -p "$KV_ROOT/tmp/daemon_fifo" ]; do sleep 0.2; done
  cat "$KV_ROOT/tmp/daemon_fifo" >/dev/null
}
watchdog &
wd=$!
trap 'kill "$wd" 2>/dev/null || true' EXIT

exec_status=0
(cd "$KV_ROOT" && exec "$OLDPWD/build/bin/kv210_tx") || exec_status=$?
exit "$exec_status"
