#!/usr/bin/env bash
# Makes the README's screenshot of the main window: Orvalune on a private X server against the
# demo outputs (scripts/demo-server.sh), with two saved zones, one of them switched on through
# its hot key, so that two outputs play together.
#
#   scripts/screenshot.sh [--appearance light|dark|system] [--output FILE]
#
# The default is the light appearance and docs/screenshots/main-window.png. ORVALUNE_BUILD_DIR
# and ORVALUNE_DEMO_SERVER work as for scripts/run.sh.
# shellcheck disable=SC1111 # German quotation marks
set -euo pipefail
cd "$(dirname "$0")/.."

appearance=light
output=docs/screenshots/main-window.png
while [ $# -gt 0 ]; do
  case $1 in
    --appearance) appearance=${2:?}; shift 2 ;;
    --output) output=${2:?}; shift 2 ;;
    *) echo "Aufruf: $0 [--appearance light|dark|system] [--output DATEI]" >&2; exit 2 ;;
  esac
done
case $appearance in light | dark | system) ;; *) echo "Unbekannte Darstellung „$appearance“." >&2; exit 2 ;; esac

# PIL comes with the distribution's interpreter, not with whichever python3 is first on the path.
python=/usr/bin/python3
missing=()
for tool in Xvfb:xvfb xdotool:xdotool xwd:x11-apps pactl:pulseaudio-utils; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
"$python" -c "import PIL" 2>/dev/null || missing+=(python3-pil)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Für das Bildschirmfoto fehlt: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

scripts/deps.sh
build=${ORVALUNE_BUILD_DIR:-build/default}
cmake --preset default -B "$build" -DORVALUNE_TESTS=OFF -DORVALUNE_BENCH=OFF >/dev/null
cmake --build "$build" --target orvalune
app=$build/src/app/orvalune

work=$(mktemp -d "${TMPDIR:-/tmp}/orvalune-screenshot.XXXXXXXX")
xvfb_pid=
app_pid=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  [ -z "$app_pid" ] || { kill -TERM "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null; } || true
  [ -z "$xvfb_pid" ] || { kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null; } || true
  [ ! -d "$work/demo" ] || scripts/demo-server.sh stop "$work/demo" || true
  rm -rf -- "$work"
}
trap cleanup EXIT

fail() {
  echo "Bildschirmfoto: $1" >&2
  [ ! -s "$work/orvalune.log" ] || tail -n 20 "$work/orvalune.log" >&2
  exit 1
}

# A display number of the X server's own choosing, so that none in use is taken.
Xvfb -displayfd 3 -noreset -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || fail "Xvfb ist nicht gestartet."
display=:$(<"$work/display")

server=$(scripts/demo-server.sh start "$work/demo" $$) || fail "der Demo-Server ist nicht gestartet."

# Preferences of its own: the user's zones stay out of the picture and untouched. Two zones of
# demo outputs, with hot keys Strg+Alt+1 and Strg+Alt+2 (key codes 18 and 19, control and
# option).
zone() { # ID NAME KEYCODE KEY UID...
  local id=$1 name=$2 code=$3 key=$4
  shift 4
  local uids
  uids=$(printf '"%s",' "$@")
  printf '{"id":"%s","name":"%s","deviceUIDs":[%s],"hotKey":{"keyCode":%s,"modifiers":6144,"display":"Strg+Alt+%s"}}' \
    "$id" "$name" "${uids%,}" "$code" "$key"
}
zones="[$(zone 6F1D2A4C-3B5E-4F60-8A71-92B3C4D5E6F7 Wohnzimmer 18 1 demo.bluetooth_speaker demo.hdmi_display),$(
  zone 0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9 Schreibtisch 19 2 demo.usb_headset demo.hdmi_display)]"
mkdir -p "$work/home/.config/Orvalune" && mkdir -m 0700 "$work/run"
{
  echo "[General]"
  echo "appearance=$appearance"
  # QSettings' form of a byte array: quoted, with its quotes escaped.
  echo "orvalune.zones.v1=\"@ByteArray(${zones//\"/\\\"})\""
} >"$work/home/.config/Orvalune/Orvalune.conf"

env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" PULSE_SERVER="$server" HOME="$work/home" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run" "$app" >"$work/orvalune.log" 2>&1 &
app_pid=$!

export DISPLAY=$display
# The main window is the largest of the program's visible windows.
window=
for _ in $(seq 200); do
  kill -0 "$app_pid" 2>/dev/null || fail "Orvalune hat sich beendet."
  for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$WIDTH" -gt 200 ] && [ "$HEIGHT" -gt 200 ] && window=$w
  done
  [ -n "$window" ] && break
  sleep 0.05
done
[ -n "$window" ] || fail "das Hauptfenster ist nicht erschienen."
# The launch animation plays for under two seconds, then fades.
sleep 3

xdotool key ctrl+alt+1
for _ in $(seq 200); do
  [ "$(PULSE_SERVER=$server pactl get-default-sink 2>/dev/null)" = org.orvalune.Orvalune.multioutput ] && break
  sleep 0.05
done
[ "$(PULSE_SERVER=$server pactl get-default-sink 2>/dev/null)" = org.orvalune.Orvalune.multioutput ] ||
  fail "Strg+Alt+1 hat die Zone „Wohnzimmer“ nicht eingeschaltet."
# No hover highlight in the picture, and time for the status to settle.
xdotool mousemove 1279 899
sleep 1

mkdir -p "$(dirname "$output")"
xwd -id "$window" -silent -out "$work/window.xwd"
"$python" - "$work/window.xwd" "$output" <<'EOF'
# Pillow reads no XWD files; the format is a header, a colour map and the pixels.
import struct, sys
from PIL import Image

data = open(sys.argv[1], 'rb').read()
fields = struct.unpack('>25I', data[:100])
header_size, pixmap_format, width, height = fields[0], fields[2], fields[4], fields[5]
byte_order, bits_per_pixel, bytes_per_line, colours = fields[7], fields[11], fields[12], fields[19]
if pixmap_format != 2 or bits_per_pixel not in (24, 32):
    sys.exit(f'xwd: format {pixmap_format} with {bits_per_pixel} bits per pixel is not read here')
mode = {(24, 0): 'BGR', (24, 1): 'RGB', (32, 0): 'BGRX', (32, 1): 'XRGB'}[bits_per_pixel, byte_order]
pixels = data[header_size + 12 * colours:]
Image.frombuffer('RGB', (width, height), pixels, 'raw', mode, bytes_per_line, 1).save(sys.argv[2], optimize=True)
EOF
echo "$output"
