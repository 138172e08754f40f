#!/usr/bin/env bash
# Sets the machine up, builds, and runs a transmitter and a receiver on this PC, each in a
# root of its own under ./unit-root, sharing one emulated Wi-Fi air. On the first run both
# start in their pairing modes and pair over the air. While they run it prints one status
# line per unit every few seconds; Ctrl+C ends both.
set -euo pipefail
cd "$(dirname "$0")"
here="$PWD"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
# Only what runs here: the program (with its role links) and the panel simulator.
cmake --build build -j "$(nproc)" --target kv210 panel_sim

base="$here/unit-root"
export KV_NET="${KV_NET:-0}"
export KV_AIR="$base/air"
mkdir -p "$base/tx" "$base/rx" "$KV_AIR"

# The pair counts as paired when the receiver keeps the credentials it got from pairing and
# both settings files name a Wi-Fi mode. Otherwise (a root that has never run, a run ended
# before the pair paired, a settings file lost or cut short) both units start in their
# pairing modes and pair over the air, as a pair fresh from the factory does; every other
# setting of an existing file is kept. A paired pair keeps what the units saved.
set_wifi_mode() {  # <settings file> <mode>
  mkdir -p "$(dirname "$1")"
  python3 - "$1" "$2" <<'PY'
import re, sys
path, mode = sys.argv[1], sys.argv[2]
try:
    lines = open(path, errors="replace").read().splitlines()
except FileNotFoundError:
    lines = []
out, section, done = [], "", False
for line in lines:
    head = re.match(r"\s*\[([^\]]*)\]", line)
    if head:
        if section == "wifi" and not done:
            out.append(f"wifi_mode = {mode}")
            done = True
        section = head.group(1).strip().lower()
    elif section == "wifi" and re.match(r"\s*wifi_mode\s*(=|$)", line):
        if not done:
            out.append(f"wifi_mode = {mode}")
            done = True
        continue
    out.append(line)
if not done:
    if section != "wifi":
        out.append("[wifi]")
    out.append(f"wifi_mode = {mode}")
open(path, "w").write("\n".join(out) + "\n")
PY
}
has_wifi_mode() { grep -qE '^[[:space:]]*wifi_mode[[:space:]]*=[[:space:]]*[a-z]' "$1/plor/sys_cfg.ini" 2>/dev/null; }
if [ -s "$base/rx/plor/empty.conf" ] && has_wifi_mode "$base/tx" && has_wifi_mode "$base/rx"; then
  echo "  the pair paired on an earlier run: both keep their saved Wi-Fi modes"
else
  set_wifi_mode "$base/tx/plor/sys_cfg.ini" mode_ap_wps
  set_wifi_mode "$base/rx/plor/sys_cfg.ini" mode_sta_wps
  echo "  the pair has not paired yet: both start in their pairing modes (mode_ap_wps, mode_sta_wps)"
fi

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
echo "The sources are the [audio] keys of each world.ini (hdmi_in, mic_in = tone:HZ | pulse:HZ | silence | wav:PATH)."
echo "The intercom (ao0.wav) stays silent unless \"ephone:speak_listen\" in the units' sys_cfg.ini"
echo "is 2 (listen and speak; 1 listens only) when they start."
echo

pids=()
sleeper=""
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}" ${sleeper:+"$sleeper"}; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo
  echo "Both units ended. Their full logs: $base/tx-out.log and $base/rx-out.log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Stand in for the watchdog daemon: read each unit's heartbeat pipe so its heartbeat runs.
watchdog() {
  local root=$1
  while [ ! -p "$root/tmp/daemon_fifo" ]; do sleep 0.2; done
  cat "$root/tmp/daemon_fifo" >/dev/null
}

unit_pids=()
start_unit() {
  local unit=$1 role=$2 root="$base/$1"
  watchdog "$root" &
  pids+=("$!")
  (cd "$root" && KV_ROOT="$root" exec "$here/build/bin/$role") >"$root-out.log" 2>&1 &
  pids+=("$!")
  unit_pids+=("$!")
  echo "started $role (pid $!) in $root"
}
start_unit tx kv210_tx
start_unit rx kv210_rx

# One value of a "key=value" stats file, or of a "key = value" line of an INI file.
stat_of() { { sed -n "s/^$2=//p" "$1" 2>/dev/null || true; } | tail -n 1; }
ini_of() { { sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*//p" "$1" 2>/dev/null || true; } | tail -n 1 | tr -d '[:space:]'; }

# One line per unit from its emu/stats, its settings and its log: role, paired or not, the
# format in its settings, the frames it encoded (tx) or showed (rx) per second since the last
# line, the last capture-to-display latency, frames lost, and whether its HDMI audio output
# (ao1.wav) grew.
declare -A last_frames last_audio
status_line() {
  local unit=$1 role=$2 root="$base/$1" stats="$base/$1/emu/stats" cfg="$base/$1/plor/sys_cfg.ini"
  local mode paired frames counter fps latency lost audio size
  mode=$(ini_of "$cfg" wifi_mode)
  case "$mode" in
    mode_ap | mode_sta) paired="paired" ;;
    mode_ap_wps | mode_sta_wps) paired="pairing" ;;
    *) paired="${mode:-starting}" ;;
  esac
  if [ "$unit" = tx ]; then counter=encoded; else counter=shown_stream; fi
  frames=$(stat_of "$stats" "$counter")
  fps="-"
  # A count below the last one has started again (the stats file of the last run, read
  # before the unit wrote its own): there is no rate until the next line.
  if [ -n "$frames" ] && [ -n "${last_frames[$unit]:-}" ] && [ "$frames" -ge "${last_frames[$unit]}" ]; then
    fps=$(( (frames - ${last_frames[$unit]}) / interval ))
  fi
  last_frames[$unit]=${frames:-}
  latency=$(stat_of "$stats" latency_us)
  if [ -n "$latency" ] && [ "$latency" -ge 0 ] 2>/dev/null; then latency="$((latency / 1000)) ms"; else latency="-"; fi
  lost=$(stat_of "$stats" lost)
  size=$(stat -c %s "$root/emu/ao1.wav" 2>/dev/null || echo 0)
  if [ "$size" -gt "${last_audio[$unit]:-0}" ]; then audio="playing"; else audio="silent"; fi
  last_audio[$unit]=$size
  printf '%s  %-8s %-8s format %sx%s@%s  %s %s/s  latency %s  lost %s  audio %s\n' \
    "$(date +%T)" "$role" "$paired" "$(ini_of "$cfg" video_width)" "$(ini_of "$cfg" video_height)" \
    "$(ini_of "$cfg" video_fps)" "$counter" "$fps" "$latency" "${lost:--}" "$audio"
}

interval=5
echo "Both units run; Ctrl+C ends them. A status line per unit every ${interval} s;"
echo "the full logs are $base/tx-out.log and $base/rx-out.log."
while kill -0 "${unit_pids[0]}" 2>/dev/null && kill -0 "${unit_pids[1]}" 2>/dev/null; do
  status_line tx kv210_tx
  status_line rx kv210_rx
  # A wait the units' end cuts short (sleep in the background, so a signal is taken at once).
  sleep "$interval" &
  sleeper=$!
  wait "$sleeper" || true
  sleeper=""
done
echo "A unit ended; the end of its log:"
for unit in tx rx; do
  if ! kill -0 "${unit_pids[$([ $unit = tx ] && echo 0 || echo 1)]}" 2>/dev/null; then
    tail -n 20 "$base/$unit-out.log"
  fi
done
