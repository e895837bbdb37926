#!/usr/bin/env bash
# Builds Orvalune and starts it on the user's sound server. Where none answers, it starts a
# private demo server with three demo outputs for the session (scripts/demo-server.sh), which
# stops when Orvalune quits. ORVALUNE_DEMO_SERVER=pipewire or pulseaudio chooses that server;
# ORVALUNE_BUILD_DIR builds somewhere other than build/default.
# shellcheck disable=SC1111 # German quotation marks
set -euo pipefail
cd "$(dirname "$0")/.."

# The application checks this too; here it spares the build and a server that no window
# would use.
display_problem() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "Weder DISPLAY noch WAYLAND_DISPLAY ist gesetzt."
  elif [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; then
    echo "Die Anzeige „$DISPLAY“ lässt sich nicht öffnen."
  fi
}
problem=$(display_problem)
if [ -n "$problem" ]; then
  echo "Orvalune braucht eine grafische Sitzung: $problem" >&2
  exit 1
fi

scripts/deps.sh
build=${ORVALUNE_BUILD_DIR:-build/default}
cmake --preset default -B "$build" -DORVALUNE_TESTS=OFF -DORVALUNE_BENCH=OFF >/dev/null
cmake --build "$build" --target orvalune
app=$build/src/app/orvalune

# The server libpulse would use: PULSE_SERVER, the client configuration, the X11 root window's
# announcement or the user's runtime directory. Without pactl, a socket in the usual place.
user_server_answers() {
  if command -v pactl >/dev/null; then
    timeout 5 pactl info >/dev/null 2>&1
    return
  fi
  local address=${PULSE_SERVER:-}
  case $address in
    "") address=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/pulse/native ;;
    unix:*) address=${address#unix:} ;;
    /*) ;;
    *) return 0 ;;
  esac
  [ -S "$address" ]
}

if user_server_answers; then
  exec "$app" "$@"
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/orvalune-demo.XXXXXXXX")
if ! server=$(scripts/demo-server.sh start "$demo" $$); then
  rmdir "$demo" 2>/dev/null || true
  echo "Kein Soundserver gefunden, und der Demo-Server ließ sich nicht starten: Orvalune läuft ohne Soundserver." >&2
  exec "$app" "$@"
fi
echo "Kein Soundserver gefunden: Orvalune läuft mit einem eigenen Demo-Server ($(<"$demo/name")) und drei Demo-Ausgaben." >&2
# Orvalune takes over this process, so the demo server, which watches it, stops once Orvalune
# has quit, however it ends; Ctrl+C reaches Orvalune alone, which still needs the server to put
# the default output back.
PULSE_SERVER=$server exec "$app" "$@"
