# Shared by the stand-in SDK tools: invocation log, chosen failures and the hold point.
#
#   BRINDLE_STANDIN_LOG=FILE     append one line per invocation: the tool's name and its
#                                arguments, shell-quoted
#   BRINDLE_STANDIN_FAIL=LIST    comma-separated STEP=HOW, STEP one of brinc, extract,
#                                metadata; HOW is exit:N or signal:NAME (signal:SEGV,
#                                signal:KILL, ...). The step writes half of its output, then
#                                fails that way.
#   BRINDLE_STANDIN_HOLD=STEP:DIR  after writing half of its output the step creates DIR/held
#                                and waits until DIR/release exists (at most 60 s)

standin_log() {
  if [ -n "${BRINDLE_STANDIN_LOG:-}" ]; then
    local line
    line=$(printf '%s' "$1"; shift; printf ' %q' "$@")
    printf '%s\n' "$line" >>"$BRINDLE_STANDIN_LOG"
  fi
}

# The failure asked for STEP, or nothing.
standin_failure() {
  local step=$1 item
  local IFS=,
  for item in ${BRINDLE_STANDIN_FAIL:-}; do
    if [ "${item%%=*}" = "$step" ]; then
      printf '%s' "${item#*=}"
      return
    fi
  done
}

standin_hold() {
  local step=$1 hold=${BRINDLE_STANDIN_HOLD:-}
  [ -n "$hold" ] && [ "${hold%%:*}" = "$step" ] || return 0
  local dir=${hold#*:} i
  : >"$dir/held"
  for ((i = 0; i < 1200; i++)); do
    [ -e "$dir/release" ] && return 0
    sleep 0.05
  done
  echo "$step: never released" >&2
  exit 1
}

# Writes FILE to OUT (standard output when not given), failing or holding half-way when asked.
# Standard output is written through the open descriptor, never reopened by name: reopening
# /dev/stdout would truncate a file it was redirected to.
standin_emit() {
  local step=$1 file=$2 out=${3:-}
  if [ -n "$out" ]; then
    : >"$out"
    exec 3>>"$out"
  else
    exec 3>&1
  fi
  local size half how
  size=$(stat -c %s "$file")
  half=$((size / 2))
  how=$(standin_failure "$step")
  if [ -z "$how" ] && [ -z "${BRINDLE_STANDIN_HOLD:-}" ]; then
    cat "$file" >&3
    return
  fi
  head -c "$half" "$file" >&3
  standin_hold "$step"
  case "$how" in
    "") tail -c +"$((half + 1))" "$file" >&3 ;;
    exit:*) echo "$step: failing as asked" >&2; exit "${how#exit:}" ;;
    signal:*) kill -s "${how#signal:}" $$; sleep 5; exit 1 ;;
    *) echo "$step: unknown failure '$how'" >&2; exit 1 ;;
  esac
}
