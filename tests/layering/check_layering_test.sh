#!/usr/bin/env bash
# Plants one include in an otherwise empty tree and runs the layering check on it: each row is
# the file, the line it holds, and the check's whole output ("" when the include is allowed).
# Test code is what the build's listing names, whatever the file is called.
set -uo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '%s\n' driver/loader_test.cpp driver/device_test_support.h profile/query_test.cpp \
  >"$tmp/test_sources.txt"

cases=(
  'profile/query.cpp|#include "driver/device.h"|profile/query.cpp:1: profile includes "driver/device.h", but profile uses only: package'
  'common/fs.cpp|#include "package/records.h"|common/fs.cpp:1: common includes "package/records.h", but common uses only: nothing'
  'elf/link/linker.cpp|#include "package/records.h"|elf/link/linker.cpp:1: elf includes "package/records.h", but elf uses only: common'
  'devsim/model.cpp|  #  include "driver/device.h"|devsim/model.cpp:1: devsim includes "driver/device.h", but devsim uses only: common, package'
  'cli/device/load.cpp|#include "devsim/model.h"|cli/device/load.cpp:1: cli includes "devsim/model.h", but cli uses only: common, package, elf, profile, driver, runtime'
  'package/message.h|#include "tests/support/run_cli.h"|package/message.h:1: package includes "tests/support/run_cli.h", but package uses only: common'
  'runtime/runtime.cpp|#include "cli/args.h"|runtime/runtime.cpp:1: runtime includes "cli/args.h", but runtime uses only: driver'
  'profile/query.cpp|#include "package/records.h"|'
  'profile/query.cpp|#include "common/error.h"|'
  'runtime/runtime.cpp|#include "elf/elf_reader.h"|'
  'cli/device/load.cpp|#include "runtime/runtime.h"|'
  'devsim/model.cpp|#include "package/records.h"|'
  'profile/query.cpp|#include "query.h"|'
  'profile/query.cpp|#include <driver/device.h>|'
  'driver/loader_test.cpp|#include "tests/support/yaml_object.h"|'
  'driver/device_test_support.h|#include "devsim/model.h"|'
  'profile/query_test.cpp|#include "driver/device.h"|profile/query_test.cpp:1: profile includes "driver/device.h", but profile uses only: package'
  'driver/stray_test.cpp|#include "tests/support/yaml_object.h"|driver/stray_test.cpp:1: driver includes "tests/support/yaml_object.h", but driver uses only: package, elf'
  'driver/loader.cpp|#include "driver/device_test_support.h"|driver/loader.cpp:1: driver includes "driver/device_test_support.h", which only tests may include'
  'runtime/runtime.cpp|#include "driver/device_test_support.h"|runtime/runtime.cpp:1: runtime includes "driver/device_test_support.h", which only tests may include'
)

failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r file line want <<<"$row"
  tree=$tmp/tree
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$line" >"$tree/$file"
  got=$("$check" "$tree" "$tmp/test_sources.txt")
  status=$?
  if [ -n "$want" ]; then
    want="$want"$'\n'"layering check failed: 1 include(s) cross the module layering"
    want_status=1
  else
    want_status=0
  fi
  if [ "$got" != "$want" ] || [ "$status" != "$want_status" ]; then
    echo "FAIL: $file: $line"
    echo "  want (status $want_status): $want"
    echo "  got  (status $status): $got"
    failed=1
  fi
done
exit $failed
