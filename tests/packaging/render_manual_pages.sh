#!/usr/bin/env bash
# Renders each manual page as man does and fails on any warning groff gives.
set -euo pipefail
status=0
for page in "$@"; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || status=1
  if [ -n "$warnings" ]; then
    echo "$page:" >&2
    echo "$warnings" >&2
    status=1
  fi
done
exit $status
