#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses what it installed: a tiny
# consumer of the support library built through find_package(qx) and through
# pkg-config, the man pages, and the installed qxpacker and qxinspect on the
# bundled example. Everything installed carries VERSION.
#
# Usage: install_test.sh CMAKE BUILD_DIR CXX_COMPILER EXAMPLE_XML VERSION
set -euo pipefail

cmake=$1
build=$2
cxx=$3
example=$4
version=$5

fail() {
  printf 'install_test: %s\n' "$*" >&2
  exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qx-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }

# ---- What lands where -----------------------------------------------------------
pc=$(find "$prefix" -name qx-support.pc -path '*/pkgconfig/*')
config=$(find "$prefix" -name qxConfig.cmake -path '*/cmake/qx/*')
[ -n "$pc" ] || fail "no qx-support.pc installed"
[ -n "$config" ] || fail "no qxConfig.cmake installed"
libdir=$(dirname "$(dirname "$pc")")
for f in bin/qxpacker bin/qxinspect bin/keyboxgen include/qx/crc.h \
         share/man/man1/qxpacker.1 share/man/man1/qxinspect.1 share/man/man1/keyboxgen.1; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ -e "$libdir/libqx_support.a" ] || fail "libqx_support.a not installed beside the pkg-config folder"

# The pages render without a warning.
command -v groff >/dev/null 2>&1 || fail "groff not found (package groff-base; scripts/install-deps installs it)"
for page in "$prefix"/share/man/man1/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "$page: $warnings"
  grep -q "^\.TH .* \"qxpacker $version\" " "$page" || fail "$page does not say qxpacker $version on its .TH line"
  other=$(grep -oE '"(qxpacker|qxinspect|keyboxgen) [0-9][0-9.]*"' "$page" | grep -vF " $version\"" || true)
  [ -z "$other" ] || fail "$page names another version: $other"
done

# ---- A consumer of the support library ----------------------------------------------
mkdir "$tmp/consumer"
cat >"$tmp/consumer/main.cpp" <<'EOF'
// Prints the check value of the key file header checksum.
#include <cstdint>
#include <cstdio>

#include "qx/crc.h"

int main() {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  std::printf("%08x\n", qx::CRC32(digits, sizeof digits, nullptr));
  return 0;
}
EOF
cat >"$tmp/consumer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(qx_consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(qx $version REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE qx::support)
EOF

# Through find_package: only the temporary prefix may provide the package.
"$cmake" -S "$tmp/consumer" -B "$tmp/consumer-build" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; fail "the find_package consumer does not configure"; }
found=$(sed -n 's/^qx_DIR:PATH=//p' "$tmp/consumer-build/CMakeCache.txt")
[ "$found" -ef "$(dirname "$config")" ] || fail "find_package(qx) found $found, not the installed package"
"$cmake" --build "$tmp/consumer-build" >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log" >&2; fail "the find_package consumer does not build"; }
out=$("$tmp/consumer-build/consumer") || fail "the find_package consumer failed"
[ "$out" = 889a9615 ] || fail "the find_package consumer printed '$out'"

# Through pkg-config, with the prefix the file works out from where it lies.
command -v pkg-config >/dev/null 2>&1 || fail "pkg-config not found (it is in the set-up's package list)"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs qx-support) || fail "pkg-config does not know qx-support"
[ "$(pkg-config --modversion qx-support)" = "$version" ] || fail "qx-support.pc has the wrong version"
case " $flags " in
  *" -I$prefix/"*) ;;
  *) fail "pkg-config flags do not point into the prefix: $flags" ;;
esac
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++20 "$tmp/consumer/main.cpp" -o "$tmp/consumer-pc" $flags >"$tmp/pc.log" 2>&1 ||
  { cat "$tmp/pc.log" >&2; fail "the pkg-config consumer does not build"; }
out=$("$tmp/consumer-pc") || fail "the pkg-config consumer failed"
[ "$out" = 889a9615 ] || fail "the pkg-config consumer printed '$out'"

# ---- The installed tools ---------------------------------------------------------------
[ "$("$prefix/bin/qxpacker" --version)" = "qxpacker $version" ] || fail "qxpacker --version"
mkdir "$tmp/work"
status=0
(cd "$tmp/work" && "$prefix/bin/qxpacker" "$example" >stdout 2>stderr) || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/work/stderr" >&2; fail "the installed qxpacker exited with $status"; }
[ "$(cat "$tmp/work/stderr")" = "qxpacker: 2 key files written, 0 keyboxes skipped, 0 data files with errors" ] ||
  fail "unexpected standard error: $(cat "$tmp/work/stderr")"
keyfiles=$(cd "$tmp/work/out" && ls)
[ "$keyfiles" = "qx-example-0001.kdb
qx-example-0002.kdb" ] || fail "unexpected key files: $keyfiles"
(cd "$tmp/work" && "$prefix/bin/qxinspect" --quiet out/*.kdb >/dev/null) || fail "qxinspect rejects the key files"

echo "install_test: ok ($prefix)"
