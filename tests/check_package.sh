#!/usr/bin/env bash
# Checks the Debian package that `cmake --workflow --preset package` leaves in
# BUILD-DIR against the tree it was built from: that its name and Version are
# the latest Debian changelog entry's, that it holds exactly the expected
# files, that its program is the build's own program stripped as dh_strip
# strips and is hardened as Debian's programs are, that its manual page is the
# tree's, its section and Depends, and that lintian, down to its info tags,
# reports nothing that is not overridden with a reason.
#
#   tests/check_package.sh BUILD-DIR      (normally build/package)
set -euo pipefail
build=$1
if [[ ! -f $build/CPackConfig.cmake ]]; then
  echo "no CPackConfig.cmake in $build: configure it with the package preset first"
  exit 1
fi
source_dir=$(sed -n 's/^totient-ratio_SOURCE_DIR:STATIC=//p' "$build/CMakeCache.txt")
# The package of the changelog's latest entry, so that a package of another
# version left in the folder, or a folder configured before the entry was
# added and not built since, is not taken for it.
version=$(dpkg-parsechangelog -l "$source_dir/doc/debian/changelog" -SVersion)
deb=$build/totient-ratio_${version}_amd64.deb
if [[ ! -f $deb ]]; then
  echo "no $deb, for version $version of $source_dir/doc/debian/changelog: build it with cmake --workflow --preset package"
  exit 1
fi
echo "checking $deb"
if [[ $(dpkg-deb -f "$deb" Version) != "$version" ]]; then
  echo "its Version is $(dpkg-deb -f "$deb" Version), not the changelog's $version"
  exit 1
fi
echo "Version: $version, the changelog's"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expected_files='./usr/
./usr/bin/
./usr/bin/totient-ratio
./usr/share/
./usr/share/doc/
./usr/share/doc/totient-ratio/
./usr/share/doc/totient-ratio/changelog.Debian.gz
./usr/share/doc/totient-ratio/copyright
./usr/share/lintian/
./usr/share/lintian/overrides/
./usr/share/lintian/overrides/totient-ratio
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/totient-ratio.1.gz'
# From a file: tar stops reading at the archive's end marker, and dpkg-deb,
# writing into a pipe after that, would die of SIGPIPE.
dpkg-deb --fsys-tarfile "$deb" >"$work/data.tar"
files=$(tar -tf "$work/data.tar" | sort)
if [[ $files != "$expected_files" ]]; then
  echo "the package's files differ from the expected list:"
  diff <(echo "$expected_files") <(echo "$files") || true
  exit 1
fi
echo "files: exactly the $(wc -l <<<"$files") expected entries"

dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/bin/totient-ratio
# The packaged program must be the build's program stripped as dh_strip
# strips, byte for byte: nothing else is built or slipped in on the way.
strip --remove-section=.comment --remove-section=.note --strip-unneeded -o "$work/stripped" "$build/totient-ratio"
if ! cmp -s "$work/stripped" "$program"; then
  echo "usr/bin/totient-ratio is not $build/totient-ratio stripped as dh_strip strips"
  exit 1
fi
sections=$(readelf -SW "$program")
for section in .symtab .comment; do
  if grep -qF " $section " <<<"$sections"; then
    echo "usr/bin/totient-ratio keeps its $section section"
    exit 1
  fi
done
echo "program: $build/totient-ratio, stripped as dh_strip strips (no .symtab, no .comment), byte for byte"

# Built with Debian's hardening flags: relocations read-only (RELRO) and bound
# at load time (BIND_NOW), and printf fortified into __printf_chk, the one
# C library function the program calls that fortification checks.
hardening=()
grep -q GNU_RELRO <<<"$(readelf -lW "$program")" || hardening+=("no GNU_RELRO segment")
grep -q 'BIND_NOW' <<<"$(readelf -dW "$program")" || hardening+=("no BIND_NOW")
grep -q ' __printf_chk' <<<"$(readelf --dyn-syms -W "$program")" || hardening+=("no __printf_chk")
if ((${#hardening[@]} > 0)); then
  echo "usr/bin/totient-ratio is not hardened: ${hardening[*]}"
  exit 1
fi
echo "hardening: RELRO, BIND_NOW, a fortified printf (__printf_chk)"

if ! zcat "$work/root/usr/share/man/man1/totient-ratio.1.gz" | cmp -s - "$source_dir/doc/totient-ratio.1"; then
  echo "the packaged manual page is not doc/totient-ratio.1"
  exit 1
fi
echo "manual page: doc/totient-ratio.1, gzipped"

for field in Section Depends; do
  echo "$field: $(dpkg-deb -f "$deb" "$field")"
done
if [[ $(dpkg-deb -f "$deb" Section) != math ]]; then
  echo "the section is not math"
  exit 1
fi
if [[ $(dpkg-deb -f "$deb" Depends) != "libc6 ("* ]]; then
  echo "Depends does not name libc6: dpkg-shlibdeps did not run"
  exit 1
fi

# Down to the info tags, such as the hardening ones and an unneeded section.
# Overridden tags do not count (their reasons are in doc/debian/lintian-overrides),
# and an override that no longer matches is itself an info tag, unused-override.
echo "lintian $(lintian --version | awk '{print $2}'):"
status=0
report=$(lintian -I --fail-on error,warning,info "$deb" 2>&1) || status=$?
grep -v '^running with root privileges' <<<"$report" || true
if ((status != 0)); then
  echo "lintian reports tags that are not overridden (status $status)"
  exit 1
fi
echo "lintian -I: no tag that is not overridden"
