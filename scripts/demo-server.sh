#!/usr/bin/env bash
# A private sound server with three demo outputs, for a machine on which none runs.
#
#   scripts/demo-server.sh start DIR [OWNER_PID]
#       Starts the server in DIR (created, or empty) and prints its address, the
#       value for PULSE_SERVER. With OWNER_PID the server also stops on its own once that
#       process has gone, however it ended.
#   scripts/demo-server.sh stop DIR
#       Stops every process of the server by its PID and removes DIR.
#
# ORVALUNE_DEMO_SERVER=pipewire or pulseaudio chooses the server; without it PipeWire's pulse
# server is used where PipeWire and WirePlumber are installed, and PulseAudio otherwise.
# Messages go to stderr; the servers' own output goes to log files in DIR.
# German quotation marks are meant; the runtime directory's parent exists before each mkdir.
# shellcheck disable=SC1111,SC2174
set -euo pipefail

script=$(readlink -f "$0")
marker=.orvalune-demo-server

usage() {
  echo "Aufruf: $0 start VERZEICHNIS [PID] | stop VERZEICHNIS" >&2
  exit 2
}

# Each output is a null sink shaped like the real device: the bus and form factor decide the
# kind the application shows; the HDMI one also carries an HDMI card profile, which is what
# tells a display from a built-in card on the PCI bus.
sinks=(
  "demo.bluetooth_speaker|Demo: Bluetooth-Lautsprecher|device.bus=bluetooth device.form_factor=speaker"
  "demo.usb_headset|Demo: USB-Headset|device.bus=usb device.form_factor=headset"
  "demo.hdmi_display|Demo: HDMI-Bildschirm|device.bus=pci device.form_factor=tv device.profile.name=hdmi-stereo"
)

null_sink_arguments() {
  local name=${1%%|*} rest=${1#*|}
  local description=${rest%%|*} properties=${rest#*|}
  # The description in double quotes inside single-quoted properties: both servers read this
  # form alike.
  printf "sink_name=%s rate=48000 channels=2 norewinds=1 sink_properties='device.description=\"%s\" %s'" \
    "$name" "$description" "$properties"
}

# A process counts as gone once it has exited, even while nobody has reaped it yet.
alive() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  state=$(sed -n 's/^[0-9]* (.*) \([A-Z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

wait_gone() { # PID TENTHS
  local i
  for ((i = 0; i < $2; i++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

# Started in a session of its own, so that Ctrl+C in the terminal reaches only the application,
# which still needs the server to put the default output back.
launch() { # LOG PROGRAM ARGS...
  local log=$1
  shift
  setsid "$@" </dev/null >>"$dir/$log" 2>&1 &
  echo $! >>"$dir/pids"
}

fail() {
  echo "Demo-Server: $1" >&2
  local f
  for f in "$dir"/*.log; do
    [ -s "$f" ] && { echo "== $(basename "$f") ==" >&2; tail -n 15 "$f" >&2; }
  done
  stop
  exit 1
}

wait_for_socket() { # PATH PID WHAT
  local i
  for ((i = 0; i < 100; i++)); do
    [ -S "$1" ] && return 0
    alive "$2" || fail "$3 hat sich beendet."
    sleep 0.05
  done
  fail "$3 hat nicht geantwortet."
}

wait_for_pulse() {
  local i pid
  for ((i = 0; i < 200; i++)); do
    pactl info >/dev/null 2>&1 && return 0
    while read -r pid; do
      alive "$pid" || fail "ein Prozess des Servers hat sich beendet."
    done <"$dir/pids"
    sleep 0.05
  done
  fail "der Server hat nicht geantwortet."
}

wait_for_sinks() {
  local i s listed missing
  for ((i = 0; i < 200; i++)); do
    listed=$(pactl list short sinks 2>/dev/null | cut -f2) || listed=
    missing=0
    for s in "${sinks[@]}"; do
      grep -qxF "${s%%|*}" <<<"$listed" || missing=1
    done
    [ $missing -eq 0 ] && return 0
    sleep 0.05
  done
  fail "die Demo-Ausgaben sind nicht erschienen."
}

private_environment() {
  export XDG_RUNTIME_DIR=$dir/run PULSE_RUNTIME_PATH=$dir/run/pulse PIPEWIRE_RUNTIME_DIR=$dir/run
  export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_STATE_HOME=$dir/home/.local/state
  export PULSE_SERVER=unix:$dir/run/pulse/native DISABLE_RTKIT=1
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_CORE \
    PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME PIPEWIRE_DEBUG JOURNAL_STREAM NOTIFY_SOCKET
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
}

start_pulseaudio() {
  {
    echo ".fail"
    echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/run/pulse/native"
    local s
    for s in "${sinks[@]}"; do
      echo "load-module module-null-sink $(null_sink_arguments "$s")"
    done
    echo "set-default-sink demo.usb_headset"
  } >"$dir/demo.pa"
  launch pulseaudio.log pulseaudio --system=false --daemonize=no -n -F "$dir/demo.pa" \
    --exit-idle-time=-1 --disallow-exit --log-target=stderr
  wait_for_pulse
}

start_pipewire() {
  # Only the demo outputs: none of the machine's cards, cameras or Bluetooth devices. The
  # Bluetooth monitor would also fail without logind.
  local wp=$XDG_CONFIG_HOME/wireplumber
  mkdir -p "$wp/bluetooth.lua.d" "$wp/main.lua.d"
  echo "bluez_monitor.enabled = false" >"$wp/bluetooth.lua.d/60-orvalune-demo.lua"
  printf '%s\n' "alsa_monitor.enabled = false" "v4l2_monitor.enabled = false" \
    "libcamera_monitor.enabled = false" >"$wp/main.lua.d/60-orvalune-demo.lua"

  # A session bus of its own: WirePlumber exits without one, and on the user's bus the demo
  # server would claim the names of a real one.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus
  launch dbus-daemon.log dbus-daemon --session "--address=$DBUS_SESSION_BUS_ADDRESS" --nofork
  wait_for_socket "$dir/run/bus" "$(tail -n 1 "$dir/pids")" dbus-daemon
  # WirePlumber and pipewire-pulse give up at once when PipeWire does not listen yet.
  launch pipewire.log pipewire
  wait_for_socket "$dir/run/pipewire-0" "$(tail -n 1 "$dir/pids")" PipeWire
  launch wireplumber.log wireplumber
  launch pipewire-pulse.log pipewire-pulse
  wait_for_pulse

  # The placeholder sink pipewire-pulse keeps while no other sink exists.
  pactl unload-module module-always-sink >/dev/null 2>&1 || true
  local s
  for s in "${sinks[@]}"; do
    pactl load-module module-null-sink "$(null_sink_arguments "$s")" >/dev/null ||
      fail "die Demo-Ausgabe „${s%%|*}“ ließ sich nicht anlegen."
  done
  wait_for_sinks
  pactl set-default-sink demo.usb_headset || true
}

start() {
  local owner=${1:-}
  if [ -n "$owner" ] && ! alive "$owner"; then
    echo "Demo-Server: Prozess $owner läuft nicht." >&2
    exit 2
  fi
  command -v pactl >/dev/null || {
    echo "Demo-Server: pactl fehlt (Paket pulseaudio-utils)." >&2
    exit 1
  }
  local server=${ORVALUNE_DEMO_SERVER:-}
  if [ -z "$server" ]; then
    if command -v pipewire >/dev/null && command -v wireplumber >/dev/null &&
      command -v pipewire-pulse >/dev/null && command -v dbus-daemon >/dev/null; then
      server=pipewire
    elif command -v pulseaudio >/dev/null; then
      server=pulseaudio
    else
      echo "Demo-Server: weder PipeWire (pipewire, wireplumber, pipewire-pulse) noch PulseAudio ist installiert." >&2
      exit 1
    fi
  fi
  case $server in
    pipewire | pulseaudio) ;;
    *)
      echo "Demo-Server: ORVALUNE_DEMO_SERVER muss pipewire oder pulseaudio sein, nicht „$server“." >&2
      exit 2
      ;;
  esac

  mkdir -p "$dir"
  dir=$(readlink -f "$dir")
  if [ -n "$(ls -A "$dir")" ]; then
    echo "Demo-Server: $dir ist nicht leer." >&2
    exit 2
  fi
  : >"$dir/$marker"
  if [ "$server" = pipewire ]; then echo PipeWire; else echo PulseAudio; fi >"$dir/name"
  : >"$dir/pids"
  (
    private_environment
    if [ "$server" = pipewire ]; then start_pipewire; else start_pulseaudio; fi
  ) || exit 1
  if [ -n "$owner" ]; then
    # tail --pid notices the owner's end however it came, without being its parent.
    # shellcheck disable=SC2016
    setsid bash -c 'tail --pid="$1" -s 0.2 -f /dev/null; exec "$2" stop "$3"' watcher "$owner" "$script" "$dir" \
      </dev/null >>"$dir/watcher.log" 2>&1 &
    echo $! >"$dir/watcher"
  fi
  echo "unix:$dir/run/pulse/native"
}

stop() {
  [ -f "$dir/$marker" ] || {
    echo "Demo-Server: $dir ist kein Verzeichnis eines Demo-Servers." >&2
    return 1
  }
  local pid pids=()
  # The watcher first, as a whole group, unless this is the watcher stopping the server.
  if [ -s "$dir/watcher" ]; then
    pid=$(<"$dir/watcher")
    if [ "$pid" != $$ ]; then kill -TERM -- "-$pid" 2>/dev/null || true; fi
  fi
  [ -f "$dir/pids" ] && mapfile -t pids <"$dir/pids"
  # The last started first: it owns the pulse socket, and the others would log its loss.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -CONT "${pids[i]}" 2>/dev/null || true
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    wait_gone "${pids[i]}" 20 || { kill -KILL "${pids[i]}" 2>/dev/null || true; wait_gone "${pids[i]}" 20 || true; }
  done
  rm -rf -- "$dir"
}

[ $# -ge 2 ] || usage
dir=$2
case $1 in
  start)
    [ $# -le 3 ] || usage
    start "${3:-}"
    ;;
  stop)
    [ $# -eq 2 ] || usage
    [ -d "$dir" ] || exit 0
    dir=$(readlink -f "$dir")
    stop
    ;;
  *) usage ;;
esac
