#!/usr/bin/env bash
# The install as a user gets it: `cmake --install` into a scratch DESTDIR must lay down the two
# programs, a valid menu entry and its icons and nothing else; `cpack -G DEB` must build the
# package with its fields and library dependencies filled in.
#   check_package.sh <build-dir>
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect() { [ "$2" = "$3" ] || fail "$1: expected [$3], got [$2]"; }

description='Corvanta - 局域网跨端文件互传系统 (桌面端)'
sizes=(16 32 48 128 256)
want_files=(bin/corvanta bin/corvanta-headless share/applications/corvanta.desktop)
for s in "${sizes[@]}"; do want_files+=("share/icons/hicolor/${s}x${s}/apps/corvanta.png"); done
want=$(printf '%s\n' "${want_files[@]}" | sort)

# --- cmake --install ---------------------------------------------------------------------
DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >/dev/null
root="$scratch/root/usr"
expect "installed files" "$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)" "$want"
for p in corvanta corvanta-headless; do [ -x "$root/bin/$p" ] || fail "bin/$p is not executable"; done

entry="$root/share/applications/corvanta.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
key() { sed -n "s/^$1=//p" "$entry"; }
expect "Name" "$(key Name)" "Corvanta"
expect "Comment" "$(key Comment)" "$description"
expect "Exec's program is installed" "$([ -x "$root/bin/$(key Exec | cut -d' ' -f1)" ] && echo yes)" "yes"
expect "Icon" "$(key Icon)" "corvanta"
[ -n "$(key Categories)" ] || fail "the entry has no Categories"
[ -n "$(key StartupWMClass)" ] || fail "the entry has no StartupWMClass"
for s in "${sizes[@]}"; do
  icon="$root/share/icons/hicolor/${s}x${s}/apps/corvanta.png"
  expect "icon in ${s}x${s}" "$(identify -format '%m %wx%h' "$icon")" "PNG ${s}x${s}"
done

# --- cpack -G DEB -------------------------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(find "$scratch/package" -maxdepth 1 -name '*.deb')
expect "package file" "$(basename "$deb")" "corvanta-desktop_0.1.0_$(dpkg --print-architecture).deb"
if [ -f "$deb" ]; then
  field() { dpkg-deb -f "$deb" "$1"; }
  expect "Package" "$(field Package)" "corvanta-desktop"
  expect "Version" "$(field Version)" "0.1.0"
  expect "Maintainer" "$(field Maintainer)" "Corvanta"
  expect "Description" "$(field Description)" "$description"
  expect "Architecture" "$(field Architecture)" "$(dpkg --print-architecture)"
  # Computed from the programs' libraries, not written by hand.
  depends=$(field Depends)
  for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 libssl3 libbrotli1; do
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
  done
  expect "package contents" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr/||' | sort)" "$want"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install and package checks passed"
