#!/usr/bin/env bash
# Makes the Debian package from the build it runs in, with the CPack
# configuration `make deb` uses (`make deb` differs only in building Release
# with the prefix /usr in a folder of its own), and checks it without
# installing it: its control fields and Depends, that it holds nothing outside
# /usr, and, unpacked with dpkg-deb -x into a temporary folder, that each tool
# runs and that the support library builds a program through find_package and
# through pkg-config.
#
# Usage: deb_test.sh CPACK BUILD_DIR CMAKE CXX_COMPILER VERSION
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=consumer.sh
source "$(dirname "$0")/consumer.sh"

cpack=$1
build=$2
cmake=$3
cxx=$4
version=$5

fail() {
  printf 'deb_test: %s\n' "$*" >&2
  exit 1
}

for tool in dpkg dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (dpkg-dev is in the set-up's package list)"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qx-deb-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb=$tmp/pkg/qxpacker_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(cd "$tmp/pkg" && echo *.deb)"

# ---- Control fields -----------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qxpacker ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
for name in Maintainer Section Description; do
  [ -n "$(field "$name")" ] || fail "no $name field"
done

# Depends, as dpkg-shlibdeps found it from the linked libraries (a sanitized
# build adds its runtime), with expat raised to the patched release.
depends=$(field Depends)
for lib in libc6 libstdc++6 libssl3 libexpat1; do
  case ", $depends, " in
    *", $lib ("*) ;;
    *) fail "Depends lacks $lib: $depends" ;;
  esac
done
expat=$(printf '%s\n' "$depends" | tr ',' '\n' | sed -n 's/^ *libexpat1 //p')
lowest='^\(>= (.+)\)$'
if [ "$(grep -c . <<<"$expat")" -ne 1 ] || [[ ! $expat =~ $lowest ]]; then
  fail "libexpat1 is not one entry with a lowest version: $depends"
fi
expat=${BASH_REMATCH[1]}
dpkg --compare-versions "$expat" ge 2.5.0-1+deb12u2 ||
  fail "Depends lets in an expat without the stack overflow and rescan fixes: libexpat1 (>= $expat)"

# ---- Contents ------------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/contents"
stray=$(grep -v -e '^\./$' -e '^\./usr/' "$tmp/contents" || true)
[ -z "$stray" ] || fail "files outside /usr: $stray"
dpkg-deb -x "$deb" "$tmp/root"
usr=$tmp/root/usr
for tool in qxpacker qxinspect keyboxgen; do
  [ -x "$usr/bin/$tool" ] || fail "no /usr/bin/$tool"
  page=$usr/share/man/man1/$tool.1.gz
  [ -f "$page" ] || fail "no /usr/share/man/man1/$tool.1.gz"
  gzip -t "$page" || fail "$page is not gzip"
  [ ! -e "$usr/share/man/man1/$tool.1" ] || fail "an uncompressed $tool.1 beside the gzipped one"
  out=$("$usr/bin/$tool" --version) || fail "the unpacked $tool --version failed"
  [ "$out" = "$tool $version" ] || fail "the unpacked $tool --version printed '$out'"
done
[ -f "$usr/include/qx/crc.h" ] || fail "no /usr/include/qx/crc.h"

# ---- The support library ----------------------------------------------------------------
mkdir "$tmp/consumer"
check_consumers "$cmake" "$cxx" "$version" "$usr" "$tmp/consumer"

echo "deb_test: ok ($(basename "$deb"): Depends: $depends)"
