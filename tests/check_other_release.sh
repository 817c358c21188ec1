#!/usr/bin/env bash
# The core stages of CI (bash .ci/run core: the tests with g++ and clang++,
# the release build and the speed guards) on every supported Debian release
# but the one this host runs, each in a minimal root of that release: on
# Debian 12 they run on Debian 13, on Debian 13 on Debian 12. A failure
# names the release.
#
#   tests/check_other_release.sh   (as root; debootstrap, unshare, chroot, flock, git)
#
# The root is made by debootstrap --variant=minbase from the Debian archive
# that this host's apt reaches (its sources in /etc/apt), its signatures
# checked against the Debian archive keyring, then apt installs in it the
# packages that the core stages need, as .ci/run lists them, without their
# recommendations. It is made in a temporary directory and renamed into
# place only when complete, so a root left half made by an interrupted run
# is never used, and is removed by the next run. It is cached in
# $TOTIENT_ROOT_CACHE (default /var/cache/totient-ratio), as ci-CODENAME, and
# used as it is, with no network, until it is a week old or the packages,
# the archive or the release it was made for change: then it is made afresh,
# with what the archive holds then (security and point-release updates
# included), never upgraded in place. Locks let several runs share it.
#
# Each run copies into the root the files that git tracks, as they are in the
# working tree (no build directory, no untracked file), and runs the core
# stages there with /proc, /dev, /dev/pts and a /dev/shm of its own mounted,
# all in a mount namespace of the script's own, unmounted on exit whatever
# happens. Where / is not a mount point (a plain chroot), the script first
# binds the root onto a directory of its own in that namespace and goes on
# there, or stops, saying so, if the mount that holds / is shared with the
# host's.
set -euo pipefail
shopt -s inherit_errexit

# The supported releases, "VERSION CODENAME" a line, and how long a root is
# used before it is made again.
supported_releases="12 bookworm
13 trixie"
max_age_days=7
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

if [[ $# -gt 0 ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
if ((EUID != 0)); then
  echo "$0 must run as root: it makes a Debian root with debootstrap and runs the stages in it with chroot"
  exit 1
fi
# Every mount below lives in this mount namespace only, and ends with it.
if [[ ${TOTIENT_OWN_MOUNT_NAMESPACE:-} != "$$" ]]; then
  if [[ ! -r /proc/self/mountinfo ]]; then
    echo "$0 needs /proc mounted, to read and set where its mounts go"
    exit 1
  fi
  if mountpoint -q /; then
    exec env TOTIENT_OWN_MOUNT_NAMESPACE=$$ unshare --mount --propagation private -- "$0"
  fi
  # In a plain chroot, / is a directory of a mount outside it, whose
  # propagation cannot be set from here. So, in a namespace of its own, the
  # root and every mount below it are bound onto a directory, made private
  # there, and the script goes on with that as its root, a mount point of its
  # own. Were the mount that holds / shared with the host's, every mount made
  # on it would reach the host: a bind of / alone, undone at once, shows
  # whether it is, and then the script stops. The process keeps its number through each
  # exec, so the script knows its namespace when it starts again.
  # shellcheck disable=SC2016 # the inner shell's variables
  exec unshare --mount --propagation unchanged -- bash -c '
    set -e
    script=$1 dir=$2 own=/var/tmp/totient-ratio-own-root
    mkdir -p "$own"
    mount --bind / "$own"
    propagation=$(findmnt -n -o PROPAGATION --mountpoint "$own")
    umount "$own"
    if [[ $propagation == *shared* ]]; then
      echo "$script needs / to be a mount point or not shared with the host: bind-mount the chroot onto itself first (mount --bind DIR DIR)"
      exit 1
    fi
    mount --rbind / "$own"
    mount --make-rprivate "$own"
    exec chroot "$own" env TOTIENT_OWN_MOUNT_NAMESPACE=$$ bash -c "cd \"\$1\" && exec \"\$0\"" "$script" "$dir"
  ' run "$(realpath "$0")" "$PWD"
fi
cd "$(dirname "$0")/.."
for tool in debootstrap chroot flock git mountpoint; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed"
    exit 1
  fi
done
if [[ ! -f $keyring ]]; then
  echo "$keyring is missing (Debian: debian-archive-keyring): the archive's signatures cannot be checked"
  exit 1
fi

# "Debian 13 (trixie)"
release_name() {
  echo "Debian $1 ($2)"
}

host_codename=$(. /etc/os-release && echo "${ID:-}:${VERSION_CODENAME:-}")
supported=$(awk -v codename="${host_codename#*:}" '$2 == codename' <<<"$supported_releases")
if [[ ${host_codename%%:*} != debian || -z $supported ]]; then
  echo "this host runs $(. /etc/os-release && echo "${PRETTY_NAME:-an unnamed system}"), not a supported Debian release:"
  echo "the supported releases are $(awk '{ printf "%s%s", NR > 1 ? ", " : "", "Debian " $1 " (" $2 ")" }' <<<"$supported_releases")"
  exit 1
fi
host_codename=${host_codename#*:}

# The host's apt sources, "SUITE URI" a line: deb822 files and one-line
# lists, every suite of each entry with its first URI, disabled ones left out.
host_sources() {
  local files=()
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] && files+=("$file")
  done
  if ((${#files[@]} > 0)); then
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        delete field
        for (i = 1; i <= NF; ++i) {
          if ($i ~ /^#/ || index($i, ":") == 0) continue
          name = tolower(substr($i, 1, index($i, ":") - 1)); value = substr($i, index($i, ":") + 1)
          sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value); field[name] = value
        }
        if (tolower(field["enabled"]) == "no" || (" " field["types"] " ") !~ / deb /) next
        split(field["uris"], uri, /[ \t]+/); n = split(field["suites"], suite, /[ \t]+/)
        for (i = 1; i <= n; ++i) print suite[i], uri[1]
      }' "${files[@]}"
  fi
  files=()
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] && files+=("$file")
  done
  if ((${#files[@]} > 0)); then
    awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) ++i; if ($i ~ /^\[/ || $i ~ /\]$/) ++i; print $(i + 1), $i }' "${files[@]}"
  fi
}
sources=$(host_sources)
archive=$(awk -v suite="$host_codename" '$1 == suite { print $2 }' <<<"$sources")
archive=${archive%%$'\n'*}
security=$(awk -v suite="$host_codename-security" '$1 == suite { print $2 }' <<<"$sources")
security=${security%%$'\n'*}
if [[ -z $archive ]]; then
  echo "the host's apt sources (/etc/apt/sources.list.d/*.sources, /etc/apt/sources.list) name no archive for $host_codename"
  exit 1
fi

mapfile -t packages < <(bash .ci/run --packages core)
if ((${#packages[@]} == 0)); then
  echo "bash .ci/run --packages core lists no packages"
  exit 1
fi

cache=${TOTIENT_ROOT_CACHE:-/var/cache/totient-ratio}
mkdir -p "$cache"

# The root's apt sources, in the form the host uses: the release, its updates
# and, when the host has one, its security archive.
root_sources() {
  local codename=$1
  printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: %s\n' \
    "$archive" "$codename" "$codename" "$keyring"
  if [[ -n $security ]]; then
    printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\nSigned-By: %s\n' \
      "$security" "$codename" "$keyring"
  fi
}

# What a root was made for; a root whose record differs is made again.
record() {
  echo "release: $1 $2"
  echo "packages: ${packages[*]}"
  root_sources "$2"
}

# Makes the root of CODENAME in DIR, which exists and is empty. Each step
# depends on the one before; /proc is mounted for the packages' scripts.
make_root() {
  local codename=$1 dir=$2 status=0
  debootstrap --variant=minbase --keyring="$keyring" "$codename" "$dir" "$archive" || return
  rm -f "$dir/etc/apt/sources.list" || return
  root_sources "$codename" >"$dir/etc/apt/sources.list.d/debian.sources" || return
  cp /etc/resolv.conf "$dir/etc/resolv.conf" || return
  mount -t proc proc "$dir/proc" || return
  {
    chroot "$dir" apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive chroot "$dir" apt-get upgrade -y -q &&
      DEBIAN_FRONTEND=noninteractive chroot "$dir" apt-get install -y -q --no-install-recommends "${packages[@]}" &&
      chroot "$dir" apt-get clean
  } || status=$?
  umount "$dir/proc"
  return "$status"
}

# The root of VERSION CODENAME, made when there is none or it is stale;
# prints its path. Called with both locks held exclusively.
fresh_root() {
  local version=$1 codename=$2
  local root=$cache/ci-$codename made
  if [[ -f $root/.totient-root && $(<"$root/.totient-root") == "$(record "$version" "$codename")" ]]; then
    made=$(stat -c %Y "$root/.totient-root")
    if (($(date +%s) - made < max_age_days * 86400)); then
      rm -rf --one-file-system "$root"/var/tmp/totient-ratio.*
      echo "$root"
      return
    fi
    echo "$root is over $max_age_days days old: making it afresh" >&2
  elif [[ -e $root ]]; then
    echo "$root was made for other packages, sources or release: making it afresh" >&2
  fi
  # Roots that an interrupted run left half made or half removed, and its
  # copies of the checkout: nothing is mounted in them in this namespace,
  # and --one-file-system keeps rm from crossing into anything that is.
  rm -rf --one-file-system "$cache/.ci-$codename".*
  local new started=$SECONDS
  new=$(mktemp -d "$cache/.ci-$codename.new.XXXXXX")
  chmod 755 "$new"
  echo "making a root of $(release_name "$version" "$codename") in $root from $archive" >&2
  if ! make_root "$codename" "$new" >"$new.log" 2>&1; then
    tail -n 30 "$new.log" >&2
    echo "on $(release_name "$version" "$codename"): debootstrap or apt could not make the root (the end of $new.log above)" >&2
    return 1
  fi
  record "$version" "$codename" >"$new/.totient-root"
  if [[ -e $root ]]; then
    mv -T "$root" "$(mktemp -u "$cache/.ci-$codename.old.XXXXXX")"
  fi
  mv -T "$new" "$root"
  rm -rf --one-file-system "$cache/.ci-$codename".*
  echo "made $root in $((SECONDS - started)) s" >&2
  echo "$root"
}

# Runs the core stages in ROOT on a copy of the tracked files.
run_in_root() {
  local root=$1 name=$2
  local work tree
  work=$(mktemp -d "$root/var/tmp/totient-ratio.XXXXXX")
  # shellcheck disable=SC2064 # the paths are fixed now
  trap "umount_root '$root'; rm -rf --one-file-system '$work'" EXIT
  tree=$(git stash create)
  if [[ -n $tree ]]; then
    echo "copying HEAD with the working tree's changes to tracked files into $root"
  else
    tree=HEAD
    echo "copying HEAD ($(git rev-parse --short HEAD)) into $root"
  fi
  git archive "$tree" | tar -x -C "$work"
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  local environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  local variable
  for variable in CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL TERM; do
    if [[ -n ${!variable:-} ]]; then
      environment+=("$variable=${!variable}")
    fi
  done
  # shellcheck disable=SC2016 # $1 is the root's shell's
  if ! chroot "$root" env -i "${environment[@]}" bash -c 'cd "$1" && bash .ci/run core' run "/var/tmp/${work##*/}"; then
    echo "on $name: the core stages failed (above), in $root"
    return 1
  fi
}

umount_root() {
  local mounted
  for mounted in dev/shm dev/pts dev proc; do
    if mountpoint -q "$1/$mounted"; then
      umount "$1/$mounted" 2>/dev/null || umount -l "$1/$mounted"
    fi
  done
}

# A root is used under a shared lock on ci-roots.lock and checked, made or
# replaced under an exclusive one, so it is never replaced while a run uses
# it. flock cannot turn an exclusive lock into a shared one atomically: it
# drops the first and then waits for the second, and a run waiting for the
# exclusive lock could take it in between and replace the root just checked.
# The exclusive lock on ci-roots.make.lock, held from before the check until
# the shared lock is held, keeps every other run out of that gap.
exec {lock}>"$cache/ci-roots.lock"
exec {making}>"$cache/ci-roots.make.lock"
# The list is read on its own descriptor: a program in the loop that reads
# its standard input must not take the next release from it.
while read -r version codename <&3; do
  [[ $codename == "$host_codename" ]] && continue
  name=$(release_name "$version" "$codename")
  echo "== the core stages on $name"
  flock -x "$making"
  flock -x "$lock"
  root=$(fresh_root "$version" "$codename")
  flock -s "$lock"
  flock -u "$making"
  (run_in_root "$root" "$name")
  flock -u "$lock"
done 3<<<"$supported_releases"
