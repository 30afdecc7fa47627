#!/usr/bin/env bash
# Sources the bash completion of the three tools in a plain bash (no
# bash-completion helpers) and checks what a few command lines complete to,
# in a temporary folder of data files, key files and directories.
#
# Usage: completion_test.sh COMPLETION_FILE
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=sh_common.sh
source "$(dirname "$0")/sh_common.sh" completion_test

script=$1

[ -f "$script" ] || fail "no completion script $script"
# shellcheck source=/dev/null
source "$script"
for tool in qxpacker qxinspect keyboxgen; do
  complete -p "$tool" >/dev/null 2>&1 || fail "sourcing $script registers no completion for $tool"
done

cd "$tmp"
mkdir batches 'two words'
touch a.xml b.xml notes.txt c.kdb batches/x.xml 'two words/y.xml'

# The candidates bash would offer for the last of the words, sorted, one a
# line, as the function registered for the first word computes them.
candidates() {
  local function
  function=$(complete -p "$1" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect WANTED WORD...: the words complete to exactly WANTED (lines).
expect() {
  local wanted=$1 got
  shift
  got=$(candidates "$@")
  [ "$got" = "$wanted" ] || fail "'$*' completes to [${got//$'\n'/ }], not [${wanted//$'\n'/ }]"
}

# expect_jobs WORD...: after the words come the job counts 1 to the CPUs.
expect_jobs() {
  expect "$(seq 1 "$(nproc)" | sort)" "$@" ''
}

# qxpacker: options, their values, data files and directories.
expect $'--type' qxpacker --ty
expect $'--out-dir\n--output' qxpacker --ou
expect $'--no-clobber' qxpacker --no
expect $'--trust' qxpacker --tr
# "-", standard input, is among what a lone dash offers.
candidates qxpacker -q - | grep -x -- - >/dev/null || fail "'qxpacker -q -' does not offer '-'"
expect $'binary\nkeybox\ntext' qxpacker -t ''
expect $'text' qxpacker --type te
expect $'batches\ntwo words' qxpacker --out-dir ''
expect $'a.xml\nb.xml\nbatches\ntwo words' qxpacker -q ''
expect $'batches/x.xml' qxpacker batches/
expect $'two words/y.xml' qxpacker 'two words/'
expect $'a.xml\nb.xml\nbatches\nc.kdb\nnotes.txt\ntwo words' qxpacker --report ''
expect $'a.xml\nb.xml\nbatches\nc.kdb\nnotes.txt\ntwo words' qxpacker --report = ''
expect $'notes.txt' qxpacker --report = no
expect $'notes.txt' qxpacker -o no
# After "--" every word is a data file, even one starting with "-".
expect '' qxpacker -- --ty
expect_jobs qxpacker -j
expect_jobs qxpacker --jobs
expect_jobs qxpacker --jobs =

# qxinspect: key files and directories, its own options.
expect $'batches\nc.kdb\ntwo words' qxinspect ''
expect $'--json' qxinspect --js
expect $'--quiet' qxinspect --qu
expect $'--thorough' qxinspect --th
expect $'--trust' qxinspect --tr
expect $'--report' qxinspect --rep
expect $'--owner' qxinspect --ow
expect $'root' qxinspect --owner roo
expect $'notes.txt' qxinspect --report no
expect_jobs qxinspect -j

# keyboxgen: options only, and their values.
expect $'--count\n--crlf' keyboxgen --c
expect $'--jobs' keyboxgen --jo
expect $'notes.txt' keyboxgen --output no
expect $'1\n10\n11\n12\n13\n14\n15\n16' keyboxgen --indent 1
expect '' keyboxgen --count ''
expect_jobs keyboxgen --jobs

echo "completion_test: ok"
