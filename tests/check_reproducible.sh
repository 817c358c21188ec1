#!/usr/bin/env bash
# Checks that the Debian package is reproducible: builds it from three fresh
# clones of this repository's HEAD, in three different folders, two under
# umask 022 and one under umask 002 (where each user has a private group),
# each with `cmake --workflow --preset package`, and checks that
# - the two built under the same umask are identical byte for byte;
# - the one built under umask 002 has the same control and data archives;
# - tests/check_package.sh passes on the first and on the umask 002 one.
# The outer ar archive's member modes follow the umask (CPack offers no
# setting for them), so across umasks only the archives inside are compared.
#
#   tests/check_reproducible.sh
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build NAME UMASK: a clone of HEAD in a folder of its own, built there.
build() {
  local folder=$work/$1
  mkdir -p "$(dirname "$folder")"
  git clone --quiet "$source_dir" "$folder"
  (
    umask "$2"
    cd "$folder"
    cmake --workflow --preset package >"$folder.log" 2>&1 || { cat "$folder.log"; exit 1; }
  )
  debs=("$folder"/build/package/*.deb)
  echo "umask $2, in $folder: $(sha256sum "${debs[0]}" | cut -d' ' -f1)"
}

shopt -s nullglob
build first 022
first=("$work"/first/build/package/*.deb)
build other/folder/second 022
second=("$work"/other/folder/second/build/package/*.deb)
build group-writable 002
group=("$work"/group-writable/build/package/*.deb)
if ((${#first[@]} != 1 || ${#second[@]} != 1 || ${#group[@]} != 1)); then
  echo "expected one .deb from each build"
  exit 1
fi

epoch=$(dpkg-parsechangelog -l "$source_dir/doc/debian/changelog" -STimestamp)
echo "time stamps from the Debian changelog: $(date -u -d "@$epoch" -R) (SOURCE_DATE_EPOCH=$epoch)"
if ! cmp -s "${first[0]}" "${second[0]}"; then
  echo "the two packages built under umask 022 differ:"
  cmp "${first[0]}" "${second[0]}" || true
  diff <(dpkg-deb -c "${first[0]}") <(dpkg-deb -c "${second[0]}") || true
  exit 1
fi
echo "same umask, two folders: identical byte for byte"
# Each archive is taken out to a file first, so that a dpkg-deb that fails
# fails here, instead of two empty outputs comparing equal.
for part in --ctrl-tarfile --fsys-tarfile; do
  dpkg-deb "$part" "${first[0]}" >"$work/first.tar"
  dpkg-deb "$part" "${group[0]}" >"$work/group.tar"
  if [[ ! -s $work/first.tar ]]; then
    echo "dpkg-deb $part gave nothing for ${first[0]}"
    exit 1
  fi
  if ! cmp -s "$work/first.tar" "$work/group.tar"; then
    echo "built under umask 002, the package's ${part#--} differs:"
    diff <(dpkg-deb "$part" "${first[0]}" | tar -tv) <(dpkg-deb "$part" "${group[0]}" | tar -tv) || true
    exit 1
  fi
done
echo "umask 002: the same control and data archives"

for build_dir in "$work"/first/build/package "$work"/group-writable/build/package; do
  "$source_dir/tests/check_package.sh" "$build_dir"
done
