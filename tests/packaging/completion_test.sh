#!/usr/bin/env bash
# Completes command lines in a bash with bash-completion loaded, as Tab does, and checks the
# words offered. Usage: completion_test.sh COMPLETION_SCRIPT ZOR_CLI
set -uo pipefail
script=$1
cli=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The folder completion runs in: file names offered where none belongs show up here.
mkdir "$work/here"
touch "$work/here/run.profile" "$work/here/run.html" "$work/here/input.bin"
failures=0

# The words offered at the end of LINE, one per line, sorted. Words are split as bash splits
# them for completion: at blanks, and "=" stands as a word of its own.
offered() {
  (cd "$work/here" && bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    COMP_LINE=$2
    COMP_POINT=${#COMP_LINE}
    COMP_WORDS=()
    for word in $COMP_LINE; do
      while [[ $word == *=* ]]; do
        [[ -n ${word%%=*} ]] && COMP_WORDS+=("${word%%=*}")
        COMP_WORDS+=("=")
        word=${word#*=}
      done
      [[ -n $word ]] && COMP_WORDS+=("$word")
    done
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _zor_cli zor-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' completion "$script" "$1" | sed '/^$/d' | sort)
}

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Exactly these words (blank-separated; none for an empty list).
expect() {
  local line=$1 want got
  want=$(printf '%s\n' $2 | sed '/^$/d' | sort)
  got=$(offered "$line")
  [ "$got" = "$want" ] || fail "'$line<Tab>' offered [$(echo $got)], expected [$(echo $want)]"
}

# At least these words, and every word offered passes CHECK (a function given the word).
expect_accepted() {
  local line=$1 known=$2 check=$3 got word
  got=$(offered "$line")
  for word in $known; do
    grep -qx -- "$word" <<<"$got" || fail "'$line<Tab>' did not offer $word (offered [$(echo $got)])"
  done
  for word in $got; do
    $check "$word" || fail "'$line<Tab>' offered $word, which zor-cli does not accept there"
  done
}

is_subcommand() {
  [[ $1 == pro* ]] && "$cli" help "$1" >/dev/null 2>&1
}
# A value the parser rejects is a usage error (2); an accepted one gets as far as the missing file.
is_grouping() {
  local key=()
  # grouping by metadata names the entry it groups by
  [ "$1" = metadata ] && key=(--metadata-key layer)
  "$cli" profile-query "$work/missing.profile" --group-by "$1" "${key[@]}" >/dev/null 2>&1
  [ $? -eq 1 ]
}

expect_accepted "zor-cli pro" "profile-inspect profile-render profile-query profile-compare" is_subcommand
expect_accepted "zor-cli profile-query --group-by " "kind kernel operation phase tile metadata" is_grouping
expect_accepted "zor-cli profile-query run.profile --limit 3 --group-by " "kind tile" is_grouping

cases=(
  # line | words offered
  "zor-cli -|-h --help -V --version"
  "zor-cli help profile-q|profile-query"
  "zor-cli profile-query --sort-by=maxi|maximum-cycles"
  "zor-cli profile-query --kind e|exchange"
  "zor-cli profile-compare --gro|--group-by"
  "zor-cli profile-query --json --sort|--sort-by"
  # free text: no file names in its place
  "zor-cli profile-query run.profile --kernel |"
  "zor-cli profile-render r|run.html run.profile"
  "zor-cli object-link -o run.|run.html run.profile"
  "zor-cli host-run --input step=in|input.bin"
  # the third positional is a file even behind an option and its value; call names are not
  "zor-cli host-run app.pkg --device /dev/zor0 boot.elf i|input.bin"
  "zor-cli host-run app.pkg boot.elf device.cfg |"
)
for entry in "${cases[@]}"; do
  expect "${entry%%|*}" "${entry#*|}"
done

exit $((failures > 0))
