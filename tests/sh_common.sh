# shellcheck shell=bash
# The start every shell test shares: strict mode, how a check fails, and a
# scratch folder that goes when the test ends, however it ends.
#
# Sourced after `set -euo pipefail`, as `source sh_common.sh NAME` (NAME as
# in deb_test):
#   fail MESSAGE...  says "NAME: MESSAGE" on standard error and ends the test;
#   $tmp             an empty folder of its own, qx-<NAME without _test>-*.
sh_test_name=$1

fail() {
  printf '%s: %s\n' "$sh_test_name" "$*" >&2
  exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qx-${sh_test_name%_test}-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
