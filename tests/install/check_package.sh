#!/usr/bin/env bash
# The install as a user gets it: `cmake --install` into a scratch DESTDIR must lay down the two
# programs, a valid menu entry, its icons, the manual pages, copyright and changelog and nothing
# else; `cpack -G DEB` must build the package with its fields and library dependencies filled
# in, and with programs built hardened as Debian builds them.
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
docs=share/doc/corvanta-desktop
want_files+=("$docs/copyright" "$docs/changelog.gz" share/man/man1/corvanta.1.gz share/man/man1/corvanta-headless.1.gz)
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
[ -n "$(key Keywords)" ] || fail "the entry has no Keywords"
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
  expect "Description's summary" "$(field Description | head -n 1)" "$description"
  [ -n "$(field Description | tail -n +2 | tr -d ' .\n')" ] || fail "the Description has no extended description"
  expect "Architecture" "$(field Architecture)" "$(dpkg --print-architecture)"
  # Computed from the programs' libraries, not written by hand.
  depends=$(field Depends)
  for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 libssl3 libbrotli1; do
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
  done
  # The page's Chinese text: no library dependency brings a CJK font, even through Recommends.
  [[ ", $depends," == *", fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei,"* ]] ||
    fail "Depends lacks the CJK fonts: $depends"
  expect "package contents" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr/||' | sort)" "$want"

  dpkg-deb -x "$deb" "$scratch/deb"
  unpacked="$scratch/deb/usr"
  head -n 1 "$unpacked/$docs/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
  grep -qx 'Files: \*' "$unpacked/$docs/copyright" || fail "copyright has no paragraph for all files"
  # Compressed with neither a name nor a time stamp (gzip -n): the same bytes from every build.
  for gz in "$unpacked/$docs/changelog.gz" "$unpacked"/share/man/man1/*.gz; do
    gzip -t "$gz" 2>/dev/null || fail "$(basename "$gz") is not gzip data"
    expect "$(basename "$gz")'s flags and time stamp" "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ')" "0000000000"
  done
  gzip -dc "$unpacked/$docs/changelog.gz" >"$scratch/changelog"
  expect "changelog's package" "$(dpkg-parsechangelog -l "$scratch/changelog" -S Source)" "$(field Package)"
  expect "changelog's version" "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" "$(field Version)"

  # Debian's hardening: full RELRO (read-only relocations, bound at start) everywhere, and
  # glibc's checked functions where the build is optimised (_FORTIFY_SOURCE needs that, and
  # ASan stands in for them in the sanitizer build).
  cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  fortified=no
  if [[ "$(cache CMAKE_BUILD_TYPE)" =~ ^(Release|RelWithDebInfo|MinSizeRel)$ && "$(cache CORVANTA_SANITIZE)" != ON ]]; then
    fortified=yes
  fi
  for p in corvanta corvanta-headless; do
    program="$unpacked/bin/$p"
    # Read whole before matching: grep -q ending early would fail the pipe under pipefail.
    segments=$(readelf -lW "$program") dynamic=$(readelf -dW "$program") symbols=$(readelf --dyn-syms -W "$program")
    grep -q GNU_RELRO <<<"$segments" || fail "$p has no RELRO segment"
    grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' <<<"$dynamic" || fail "$p is not bound at start (BIND_NOW)"
    if [ "$fortified" = yes ]; then
      # __stack_chk_fail comes from the stack protector, not from _FORTIFY_SOURCE.
      checked=$(grep -Eo ' __[a-z0-9_]+_chk@' <<<"$symbols" | grep -v __stack_chk_fail || true)
      [ -n "$checked" ] || fail "$p calls none of glibc's checked functions"
    fi
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install and package checks passed"
