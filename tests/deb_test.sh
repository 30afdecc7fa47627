#!/usr/bin/env bash
# Makes the Debian packages from the build it runs in, with the CPack
# configuration `make deb` uses (`make deb` differs only in building Release
# with the prefix /usr in a folder of its own), and checks them without
# installing them: their control fields and Depends, lintian's verdict, what
# each holds (nothing outside /usr, the documentation Debian asks for), and,
# both unpacked with dpkg-deb -x into a temporary folder, that each tool runs,
# that the completions load, and that the support library builds a program
# through find_package and through pkg-config.
#
# Usage: deb_test.sh CPACK BUILD_DIR CMAKE CXX_COMPILER VERSION
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=sh_common.sh
source "$(dirname "$0")/sh_common.sh" deb_test
# shellcheck source-path=SCRIPTDIR source=consumer.sh
source "$(dirname "$0")/consumer.sh"

cpack=$1 build=$2 cmake=$3 cxx=$4 version=$5

for tool in dpkg dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (dpkg-dev is in the set-up's package list)"
done
command -v lintian >/dev/null 2>&1 || fail "lintian not found (package lintian; scripts/install-deps installs it)"


"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
debs=$(cd "$tmp/pkg" && echo ./*.deb)
tools=$tmp/pkg/qxpacker_${version}-1_$arch.deb
dev=$tmp/pkg/libqx-support-dev_${version}-1_$arch.deb
for deb in "$tools" "$dev"; do
  [ -f "$deb" ] || fail "no $(basename "$deb"): $debs"
done
[ "$(find "$tmp/pkg" -maxdepth 1 -name '*.deb' | wc -l)" -eq 2 ] || fail "more packages than the two: $debs"

# ---- Control fields -----------------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
check_fields() {  # check_fields DEB PACKAGE SECTION
  local deb=$1 name
  [ "$(field "$deb" Package)" = "$2" ] || fail "Package: $(field "$deb" Package), not $2"
  [ "$(field "$deb" Version)" = "$version-1" ] || fail "$2 Version: $(field "$deb" Version)"
  [ "$(field "$deb" Section)" = "$3" ] || fail "$2 Section: $(field "$deb" Section), not $3"
  [ "$(field "$deb" Source)" = qxpacker ] || fail "$2 Source: $(field "$deb" Source)"
  for name in Maintainer Description; do
    [ -n "$(field "$deb" "$name")" ] || fail "$2 has no $name field"
  done
  # The maintainer is a name and an address, never the old placeholder.
  [[ $(field "$deb" Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "$2 Maintainer: $(field "$deb" Maintainer)"
  case $(field "$deb" Maintainer) in
    *example* | *noreply*) fail "$2 Maintainer is a placeholder: $(field "$deb" Maintainer)" ;;
  esac
}
check_fields "$tools" qxpacker utils
check_fields "$dev" libqx-support-dev libdevel
[ "$(field "$tools" Description | head -n1)" != "$(field "$dev" Description | head -n1)" ] ||
  fail "both packages have the same description"

# Depends, as dpkg-shlibdeps found it from the linked libraries (a sanitized
# build adds its runtime), with expat raised to the patched release.
depends=$(field "$tools" Depends)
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
# What the CMake package and the pkg-config file look for.
dev_depends=$(field "$dev" Depends)
[ "$dev_depends" = "libssl-dev (>= 3.0)" ] || fail "libqx-support-dev Depends: $dev_depends"

# ---- lintian ----------------------------------------------------------------------------
# No error or warning beyond the overrides each package ships. The test build
# keeps its pkg-config file in lib/ (its prefix is /usr/local), not in the
# multiarch folder a build for /usr (make deb) uses, which lintian warns of.
suppress=()
if dpkg-deb -c "$dev" | grep -c ' \./usr/lib/pkgconfig/' >/dev/null; then  # grep -c reads it all: no broken pipe
  suppress=(--suppress-tags pkg-config-unavailable-for-cross-compilation)
fi
lintian --fail-on error,warning "${suppress[@]}" "$tools" "$dev" >"$tmp/lintian.log" 2>&1 ||
  { cat "$tmp/lintian.log" >&2; fail "lintian found errors or warnings"; }
if grep -E '^[EW]: ' "$tmp/lintian.log" >&2; then fail "lintian found errors or warnings"; fi

# ---- Contents ------------------------------------------------------------------------
for deb in "$tools" "$dev"; do
  dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/contents"
  stray=$(grep -v -e '^\./$' -e '^\./usr/' "$tmp/contents" || true)
  [ -z "$stray" ] || fail "$(basename "$deb"): files outside /usr: $stray"
  dpkg-deb -x "$deb" "$tmp/root"
done
# What goes where: the library in its package only, the tools in theirs.
dpkg-deb -c "$tools" | grep -E '\.a$|/include/|\.pc$|/cmake/' && fail "the tools' package holds parts of the library"
dpkg-deb -c "$dev" | grep -E '/bin/|/man/' && fail "the library's package holds tools"
usr=$tmp/root/usr
for package in qxpacker libqx-support-dev; do
  doc=$usr/share/doc/$package
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" ||
    fail "$doc/copyright is not in the machine-readable format"
  grep -qx 'License: Apache-2.0' "$doc/copyright" || fail "$doc/copyright names no Apache-2.0 licence"
  grep -qF '/usr/share/common-licenses/Apache-2.0' "$doc/copyright" || fail "$doc/copyright does not point to the licence's text"
  gzip -t "$doc/changelog.Debian.gz" || fail "$doc/changelog.Debian.gz is not gzip"
  [ "$(zcat "$doc/changelog.Debian.gz" | head -n1)" = "qxpacker ($version-1) unstable; urgency=medium" ] ||
    fail "$doc/changelog.Debian.gz starts: $(zcat "$doc/changelog.Debian.gz" | head -n1)"
done
cmp "$usr/share/doc/qxpacker/key-file-format.md" "$(dirname "$0")/../docs/key-file-format.md" ||
  fail "/usr/share/doc/qxpacker/key-file-format.md is not docs/key-file-format.md"
for tool in qxpacker qxinspect keyboxgen; do
  [ -x "$usr/bin/$tool" ] || fail "no /usr/bin/$tool"
  page=$usr/share/man/man1/$tool.1.gz
  [ -f "$page" ] || fail "no /usr/share/man/man1/$tool.1.gz"
  gzip -t "$page" || fail "$page is not gzip"
  [ ! -e "$usr/share/man/man1/$tool.1" ] || fail "an uncompressed $tool.1 beside the gzipped one"
  out=$("$usr/bin/$tool" --version) || fail "the unpacked $tool --version failed"
  [ "$out" = "$tool $version" ] || fail "the unpacked $tool --version printed '$out'"
  # bash-completion looks the script up by the command's name.
  completion=$usr/share/bash-completion/completions/$tool
  [ -f "$completion" ] || fail "no completion for $tool"
  # shellcheck source=/dev/null  # the unpacked package's copy
  (source "$completion" && complete -p "$tool") >/dev/null 2>&1 || fail "$completion registers no completion for $tool"
done
[ -f "$usr/include/qx/crc.h" ] || fail "no /usr/include/qx/crc.h"

# ---- The support library ----------------------------------------------------------------
mkdir "$tmp/consumer"
check_consumers "$cmake" "$cxx" "$version" "$usr" "$tmp/consumer"

echo "deb_test: ok ($(basename "$tools"): Depends: $depends; $(basename "$dev"): Depends: $dev_depends)"
