# shellcheck shell=bash
# Builds the support library's example user (tests/consumer) against an
# installed copy of the library, once through find_package(qx) and once
# through pkg-config, and runs both. Sourced by install_test.sh and
# deb_test.sh, which have fail() from sh_common.sh.
#
# check_consumers CMAKE CXX_COMPILER VERSION PREFIX WORK_DIR
#   PREFIX is the only place the package may come from; WORK_DIR is an empty
#   scratch folder.
check_consumers() {
  local cmake=$1 cxx=$2 version=$3 prefix=$4 work=$5
  local src pc config found out flags
  src=$(dirname "${BASH_SOURCE[0]}")/consumer
  pc=$(find "$prefix" -name qx-support.pc -path '*/pkgconfig/*')
  config=$(find "$prefix" -name qxConfig.cmake -path '*/cmake/qx/*')
  [ -n "$pc" ] || fail "no qx-support.pc under $prefix"
  [ -n "$config" ] || fail "no qxConfig.cmake under $prefix"

  # Through find_package: only the prefix may provide the package.
  "$cmake" -S "$src" -B "$work/consumer-build" -DCMAKE_CXX_COMPILER="$cxx" -DQX_VERSION="$version" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "the find_package consumer does not configure"; }
  found=$(sed -n 's/^qx_DIR:PATH=//p' "$work/consumer-build/CMakeCache.txt")
  [ "$found" -ef "$(dirname "$config")" ] || fail "find_package(qx) found $found, not the package under $prefix"
  "$cmake" --build "$work/consumer-build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the find_package consumer does not build"; }
  out=$("$work/consumer-build/consumer") || fail "the find_package consumer failed"
  [ "$out" = 889a9615 ] || fail "the find_package consumer printed '$out'"

  # Through pkg-config, with the prefix the file works out from where it lies.
  command -v pkg-config >/dev/null 2>&1 || fail "pkg-config not found (it is in the set-up's package list)"
  flags=$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs qx-support) ||
    fail "pkg-config does not know qx-support"
  [ "$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --modversion qx-support)" = "$version" ] ||
    fail "qx-support.pc has the wrong version"
  case " $flags " in
    *" -I$prefix/"*) ;;
    *) fail "pkg-config flags do not point into $prefix: $flags" ;;
  esac
  # shellcheck disable=SC2086  # the flags are words
  "$cxx" -std=c++20 "$src/main.cpp" -o "$work/consumer-pc" $flags >"$work/pc.log" 2>&1 ||
    { cat "$work/pc.log" >&2; fail "the pkg-config consumer does not build"; }
  out=$("$work/consumer-pc") || fail "the pkg-config consumer failed"
  [ "$out" = 889a9615 ] || fail "the pkg-config consumer printed '$out'"
}
