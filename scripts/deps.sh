#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test Orvalune.
# As root it installs what is missing; otherwise it prints the apt-get line and fails.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
  libpulse-dev libxcb1-dev libxcb-keysyms1-dev libxcb-xkb-dev
  # Where a Wayland session has no XWayland, the window needs Qt's Wayland plugin.
  qt6-wayland
)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# scripts/run.sh asks the user's sound server with pactl, and starts a demo server where none
# answers: a machine without any sound server gets PulseAudio for that, a desktop keeps its own.
packages+=(pulseaudio-utils)
if ! installed pipewire-pulse && ! installed pulseaudio; then
  packages+=(pulseaudio)
fi
if [ "${1:-}" = "--test" ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev pulseaudio pulseaudio-utils xvfb xdotool x11-utils python3 python3-pil)
  # The benchmarks that time from a key press inject it through XTEST themselves.
  packages+=(libxcb-xtest0-dev)
  # The tests' second sound server: pipewire, wireplumber and pipewire-pulse on a private session bus.
  packages+=(pipewire pipewire-bin pipewire-pulse wireplumber dbus dbus-daemon)
  # A second compiler, only so that CI also builds with clang and catches what gcc lets through,
  # and clang-tidy, which test.sh runs over that build.
  packages+=(clang clang-tidy)
  # The desktop checks: install files, a StatusNotifier host for the tray, the accessibility bus,
  # and xwd for screenshots of the window.
  packages+=(desktop-file-utils appstream haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils)
  # An XEmbed system tray, the other kind of tray host.
  packages+=(trayer)
  packages+=(at-spi2-core python3-pyatspi x11-apps)
  # The global-shortcuts portal's real front end, and gdbus for talking to the session bus.
  packages+=(xdg-desktop-portal libglib2.0-bin python3-dbus python3-gi)
  # The network-sync benchmark's delaying link between two network namespaces (the kernel here
  # has no netem): vde_switch, vde_plug2tap and wirefilter, and ip for the namespaces.
  packages+=(vde2 iproute2)
  # A generic Qt mixer for the same server, run beside the program by the desktop benchmark.
  packages+=(pavucontrol-qt)
  # A headless Wayland compositor, for the program in a session without an X server.
  packages+=(weston)
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
