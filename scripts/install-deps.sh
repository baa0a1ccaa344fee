#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need (as root, or through sudo).
set -euo pipefail

packages=(
  build-essential cmake pkgconf ccache
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libssl-dev
  libgtest-dev libgmock-dev
  iproute2 util-linux curl openssl python3
  # front end: the browser check drives Debian's Chromium; CJK fonts for the page's Chinese text
  chromium fonts-noto-cjk
  # the desktop program, its embedded page and its window tests (Xvfb, a private session bus,
  # WebKitWebDriver)
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libx11-dev libxtst-dev libbrotli-dev brotli
  xvfb xauth dbus-daemon dbus-x11 webkit2gtk-driver imagemagick
  # the install and its Debian package: the menu entry's check, dpkg-shlibdeps and dpkg-deb,
  # and `file`, which CPack's library scan needs to find the programs
  desktop-file-utils dpkg-dev file
)
# The machine's own Node (20) comes with npm; only a machine without one takes Debian's.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
# The unversioned libboost-*-dev (1.74) conflicts with libboost1.81-dev: never pull it in.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
