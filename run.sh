#!/usr/bin/env bash
# Sets the machine up, builds, and runs a transmitter and a receiver on this PC, each in a
# root of its own under ./unit-root, sharing one emulated Wi-Fi air. On the first run both
# start in their pairing modes and pair over the air. Ctrl+C ends both.
set -euo pipefail
cd "$(dirname "$0")"
here="$PWD"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

base="$here/unit-root"
export KV_NET="${KV_NET:-0}"
export KV_AIR="$base/air"
mkdir -p "$base/tx" "$base/rx" "$KV_AIR"

# A root that has never run gets its pairing mode, as a pair fresh from the factory is set
# up for its first pairing; later runs keep what the units saved (the secure modes).
first_run() {
  local root=$1 mode=$2
  if [ ! -s "$root/plor/sys_cfg.ini" ]; then
    mkdir -p "$root/plor"
    printf '[wifi]\nwifi_mode = %s\n' "$mode" >"$root/plor/sys_cfg.ini"
    echo "  $root: first run, pairing mode $mode"
  fi
}
first_run "$base/tx" mode_ap_wps
first_run "$base/rx" mode_sta_wps

for unit in tx rx; do
  root="$base/$unit"
  echo "Unit $unit: root $root"
  echo "  settings:        $root/plor/sys_cfg.ini"
  echo "  emulated world:  $root/emu/world.ini"
  echo "  shell commands:  $root/emu/shell.log"
  echo "  log:             $root-out.log"
  echo "  HDMI output:     $root/emu/vo0.png (refreshed once a second)"
  echo "  HDMI audio out:  $root/emu/ao1.wav (the programme sound)"
  echo "  speaker:         $root/emu/ao0.wav (the intercom: what the other unit's microphone says)"
done
echo "Shared Wi-Fi air:  $KV_AIR"
echo "  the receiver's Wi-Fi credentials once paired: $base/rx/plor/empty.conf"
echo
echo "Watch the transmitter's picture once it runs (a few seconds after start):"
echo "  ffplay -rtsp_transport udp rtsp://127.${KV_NET}.100.1:554/test.264"
echo "What the receiver shows on its HDMI output (the standby picture until the stream comes):"
echo "  $base/rx/emu/vo0.png, and its figures (frames shown, last frame, latency) in $base/rx/emu/stats"
echo "The receiver serves the stream again once it plays it:"
echo "  ffplay -rtsp_transport udp rtsp://127.${KV_NET}.100.2:554/test.264"
echo "The audio outputs are WAV files written as they play (48 kHz, 16 bit, stereo, header kept"
echo "up to date). Hear what the receiver's HDMI output has played so far, or follow it live:"
echo "  ffplay -nodisp -autoexit $base/rx/emu/ao1.wav"
echo "  tail -c +45 -f $base/rx/emu/ao1.wav | ffplay -nodisp -f s16le -ar 48000 -ac 2 -i -"
echo "The sources are the [audio] keys of each world.ini (hdmi_in, mic_in = tone:HZ | silence | wav:PATH)."
echo "The intercom (ao0.wav) stays silent unless \"ephone:speak_listen\" in the units' sys_cfg.ini"
echo "is 2 (listen and speak; 1 listens only) when they start."
echo

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# Stand in for the watchdog daemon: read each unit's heartbeat pipe so its heartbeat runs.
watchdog() {
  local root=$1
  while [ ! -p "$root/tmp/daemon_fifo" ]; do sleep 0.2; done
  cat "$root/tmp/daemon_fifo" >/dev/null
}

start_unit() {
  local unit=$1 role=$2 root="$base/$1"
  watchdog "$root" &
  pids+=("$!")
  (cd "$root" && KV_ROOT="$root" exec "$here/build/bin/$role") >"$root-out.log" 2>&1 &
  pids+=("$!")
  echo "started $role (pid $!) in $root"
}
start_unit tx kv210_tx
start_unit rx kv210_rx

echo "Both units run; Ctrl+C ends them. Following the receiver's log:"
tail -n +1 -F "$base/rx-out.log" &
pids+=("$!")
wait "${pids[1]}" "${pids[3]}" || true
