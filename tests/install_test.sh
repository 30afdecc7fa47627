#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses what it installed: a tiny
# consumer of the support library built through find_package(qx) and through
# pkg-config, the man pages, and the installed qxpacker and qxinspect on the
# bundled example. Everything installed carries VERSION.
#
# Usage: install_test.sh CMAKE BUILD_DIR CXX_COMPILER EXAMPLE_XML VERSION
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=sh_common.sh
source "$(dirname "$0")/sh_common.sh" install_test
# shellcheck source-path=SCRIPTDIR source=consumer.sh
source "$(dirname "$0")/consumer.sh"

cmake=$1 build=$2 cxx=$3 example=$4 version=$5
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
         share/man/man1/qxpacker.1 share/man/man1/qxinspect.1 share/man/man1/keyboxgen.1 \
         share/doc/qxpacker/key-file-format.md share/bash-completion/completions/qxpacker \
         share/bash-completion/completions/qxinspect share/bash-completion/completions/keyboxgen; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
# The copyright, changelog and lintian overrides belong to the Debian packages alone.
debian_only=$(find "$prefix" -name 'changelog.Debian*' -o -name copyright -o -path '*/lintian/*')
[ -z "$debian_only" ] || fail "a plain install holds the Debian packages' files: $debian_only"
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
check_consumers "$cmake" "$cxx" "$version" "$prefix" "$tmp/consumer"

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
