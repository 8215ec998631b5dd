#!/usr/bin/env bash
# Checks the Debian package: its fields and files, its dependencies, that the programs run from
# where it puts them, and lintian. Usage: package_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2
arch=$(dpkg --print-architecture)
deb=$build/zor-cli_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  echo "FAIL: no package $deb" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

dpkg-deb --info "$deb" || fail "dpkg-deb --info cannot read the package"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = zor-cli ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
description=$(field Description)
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "Description has no long description: $description"

# Every file the package holds, and nothing else: a stray install rule shows up here.
expected_files=(
  ./usr/bin/zor-cli
  ./usr/bin/zor-devsim
  ./usr/lib/zor-cli/libzor-devsim.so
  ./usr/share/bash-completion/completions/zor-cli
  ./usr/share/doc/zor-cli/changelog.gz
  ./usr/share/doc/zor-cli/copyright
  ./usr/share/man/man1/zor-cli.1.gz
  ./usr/share/man/man1/zor-devsim.1.gz
)
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
want=$(printf '%s\n' "${expected_files[@]}" | sort)
[ "$files" = "$want" ] || fail "files differ from the expected list:
$(diff <(echo "$want") <(echo "$files"))"

root=$work/root
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
elves=("$root/usr/bin/zor-cli" "$root/usr/bin/zor-devsim" "$root/usr/lib/zor-cli/libzor-devsim.so")

# The package that owns a library file. With /lib merged into /usr, dpkg may list a file under
# either name, and a symbolic link under its own.
owner_of() {
  local path=$1 real
  real=$(realpath "$path")
  for candidate in "$path" "/usr$path" "${path#/usr}" "$real" "${real#/usr}"; do
    dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1 && return
  done
}

# Stripped, and every library they link is a package that Depends names.
depended=$(field Depends | tr ',' '\n' | awk '{print $1}')
for elf in "${elves[@]}"; do
  if readelf -S "$elf" | grep -q '\.symtab'; then fail "${elf#$root} is not stripped"; fi
  for needed in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v lib="$needed" '$1 == lib && /x86-64/ {print $NF; exit}')
    owner=$(owner_of "$path")
    if [ -z "$owner" ]; then
      fail "no package owns $needed, which ${elf#$root} links"
    elif ! grep -qxF "$owner" <<<"$depended"; then
      fail "Depends does not name $owner ($needed, linked by ${elf#$root}): $(field Depends)"
    fi
  done
done

got=$("$root/usr/bin/zor-cli" --version)
[ "$got" = "zor-cli $version" ] || fail "zor-cli --version printed '$got'"

# The launcher finds the simulator in its private folder, however the root was unpacked.
probe=$("$root/usr/bin/zor-devsim" --node "$work/zor-sim" -- \
  "$root/usr/bin/zor-cli" device-probe --device "$work/zor-sim" 2>&1)
grep -q "deviceProbe=PASS" <<<"$probe" || fail "device-probe on the simulated device: $probe"

# Compressed as Debian wants: gzip -9, no file name, no time stamp.
for gz in "$root"/usr/share/man/man1/*.gz "$root/usr/share/doc/zor-cli/changelog.gz"; do
  header=$(od -An -tx1 -N9 "$gz" | tr -d ' \n')
  [ "${header:6:12}" = 000000000002 ] || fail "${gz#$root} is not gzip -9n (header $header)"
done
zcat "$root/usr/share/doc/zor-cli/changelog.gz" | head -1 | grep -q "^zor-cli ($version) " ||
  fail "the changelog's latest entry is not version $version"

lintian_out=$(lintian --fail-on error --display-level '>=warning' "$deb" 2>&1)
status=$?
[ -n "$lintian_out" ] && echo "lintian:" && echo "$lintian_out"
[ $status -eq 0 ] || fail "lintian reports an error"

exit $((failures > 0))
