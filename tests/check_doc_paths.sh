#!/usr/bin/env bash
# Every file, program, preset and link that the documents name must exist, so
# that a file or tool renamed or removed fails here, by name, instead of
# leaving the documents to point at nothing.
#
#   tests/check_doc_paths.sh [document...]
#
# (default: README.md, bench/README.md and every *.md and *.1 under doc/; a
# few seconds, as it configures, but never builds, the presets it needs in a
# temporary directory).
# In each document it checks
#   - a repository path, a word that begins src/, tests/, bench/, doc/,
#     cmake/ or .ci/: the file or directory (with a *, a glob that must match);
#     COMMIT:path, the file at that commit;
#   - build/PRESET/...: PRESET a configure preset; and where the rest names a
#     program (a last part that begins totient-), an executable that PRESET's
#     configuration defines at that place in its build tree;
#   - a word totient-... alone: an executable of the project, counting the
#     tests, the benchmarks and the long checks;
#   - --preset NAME: a preset of CMakePresets.json, of any kind;
#   - in Markdown, a link to a relative path: the file, and its #anchor a
#     heading of it, as GitHub spells the anchor.
# A processor report's generated part (up to the line that ends it) is
# exempt: it records the commands as they ran at the commit it names.
# A history section is exempt, so it can name what was removed as removed:
# in Markdown, from a heading that begins "History" to the next heading of the
# same level or higher; in the manual page, from ".Sh HISTORY" to the next
# ".Sh". Paths outside the repository (/proc/cpuinfo) are not checked.
set -uo pipefail

usage() {
  echo "usage: $0 [document...]   (default: README.md, bench/README.md, doc/**/*.md, doc/**/*.1)" >&2
  exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
documents=()
for argument in "$@"; do
  if [[ $argument == -* || ! -f $argument ]]; then
    usage
  fi
  documents+=("$(realpath --relative-to="$root" "$argument")")
done
cd "$root" || exit 1
if ((${#documents[@]} == 0)); then
  mapfile -t documents < <(find README.md bench/README.md doc -type f \( -name '*.md' -o -name '*.1' \) | sort)
fi

# The line that ends a report's generated part, from its one home.
hand_marker=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "tools"); import reports; print(reports.HAND_MARKER)') ||
  exit 1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Prints file, line, kind and word, tab-separated, for each word of a
# document's lines outside its history sections that could name a path, a
# program, a preset or a link. Code blocks are read too: their commands are
# what a reader runs.
words() {
  awk -v hand_marker="$hand_marker" '
    FNR == 1 {
      fence = 0; history = 0; level = 0; markdown = FILENAME ~ /\.md$/
      # A processor report'"'"'s generated part records the commands as they ran
      # at the commit it names; its hand part is read.
      generated = FILENAME ~ /^doc\/processors\/[^\/]*\.md$/ && FILENAME !~ /\/README\.md$/
    }
    generated { if ($0 == hand_marker) generated = 0; next }
    {
      line = $0
      if (markdown) {
        if (line ~ /^[ \t]*(```|~~~)/) { fence = !fence; next }
        if (!fence && line ~ /^#+[ \t]/) {
          match(line, /^#+/)
          depth = RLENGTH
          title = line
          sub(/^#+[ \t]+/, "", title)
          if (history && depth <= level) history = 0
          if (!history && tolower(title) ~ /^history/) { history = 1; level = depth }
        }
      } else if (line ~ /^\.Sh[ \t]/) {
        history = line ~ /^\.Sh[ \t]+"?HISTORY/
      }
      if (history) next
      rest = line
      while (markdown && match(rest, /\]\([^) \t]+\)/)) {
        print FILENAME "\t" FNR "\tlink\t" substr(rest, RSTART + 2, RLENGTH - 3)
        rest = substr(rest, RSTART + RLENGTH)
      }
      rest = line
      while (match(rest, /--preset[ =]+[A-Za-z0-9_.-]+/)) {
        name = substr(rest, RSTART, RLENGTH)
        sub(/--preset[ =]+/, "", name)
        print FILENAME "\t" FNR "\tpreset\t" name
        rest = substr(rest, RSTART + RLENGTH)
      }
      # A link target was read above, relative to its document.
      rest = line
      if (markdown) gsub(/\]\([^) \t]+\)/, "]", rest)
      gsub(/[^A-Za-z0-9_.\/*:+-]+/, " ", rest)
      count = split(rest, parts, " ")
      for (i = 1; i <= count; i++)
        if (parts[i] ~ /\// || parts[i] ~ /^totient-/) print FILENAME "\t" FNR "\tword\t" parts[i]
    }' "$@"
}

# GitHub's anchors of a Markdown file's headings, one a line: the heading's
# text in lower case, ASCII punctuation but - and _ dropped, spaces as -, and
# -1, -2, ... after a repeat.
anchors() {
  awk '
    /^[ \t]*(```|~~~)/ { fence = !fence; next }
    !fence && /^#+[ \t]/ { sub(/^#+[ \t]+/, ""); sub(/[ \t#]+$/, ""); print }' "$1" |
    LC_ALL=C tr '[:upper:]' '[:lower:]' | LC_ALL=C tr -d '!-,./:-@[-^`{-~' | tr ' ' '-' |
    awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

# The paths of the executables that a configured build tree defines,
# relative to the tree, one a line (tests/totient-tests).
executables() {
  ninja -C "$1" -t targets all | sed -n 's/^\([^:]*\): CXX_EXECUTABLE_LINKER__.*/\1/p'
}

configure_failed() {
  echo "cannot configure $1 to read its programs:"
  cat "$scratch/configure.log"
  exit 1
}

# Reads the executables of a configure preset into preset_programs, once:
# configured, not built, in the scratch directory. It runs in this shell, never
# in a pipeline or $(...), whose subshell would keep neither the cache nor the
# exit of a configuration that failed.
declare -A preset_programs=()
read_programs_of_preset() {
  local preset=$1
  if [[ -z ${preset_programs[$preset]+set} ]]; then
    cmake --preset "$preset" -B "$scratch/$preset" >"$scratch/configure.log" 2>&1 ||
      configure_failed "the $preset preset"
    preset_programs[$preset]=$(executables "$scratch/$preset")
  fi
}

mapfile -t configure_presets < <(cmake --list-presets=configure 2>/dev/null | sed -n 's/^  "\([^"]*\)".*/\1/p')
mapfile -t all_presets < <({
  cmake --list-presets=all 2>/dev/null
  cmake --workflow --list-presets 2>/dev/null
} | sed -n 's/^  "\([^"]*\)".*/\1/p' | sort -u)
if ((${#configure_presets[@]} == 0)); then
  echo "cmake --list-presets lists no configure preset"
  exit 1
fi

cmake -S . -B "$scratch/everything" -G Ninja -DTOTIENT_TESTS=ON -DTOTIENT_BENCH=ON \
  -DTOTIENT_LONG_CHECKS=ON >"$scratch/configure.log" 2>&1 || configure_failed "a build with every option"
mapfile -t program_names < <(executables "$scratch/everything" | sed 's|.*/||' | sort -u)

contains() {
  local wanted=$1
  shift
  local each
  for each in "$@"; do
    [[ $each == "$wanted" ]] && return 0
  done
  return 1
}

missing=0
declare -A reported=()
report() {
  local message="$1:$2: $3"
  [[ -n ${reported[$message]+set} ]] && return
  reported[$message]=1
  echo "$message"
  missing=$((missing + 1))
}

check_repository_path() {
  local file=$1 line=$2 path=$3
  if [[ $path == *'*'* ]]; then
    compgen -G "$path" >/dev/null || report "$file" "$line" "$path: matches no file"
  elif [[ ! -e $path ]]; then
    report "$file" "$line" "$path: no such file or directory"
  fi
}

check_build_path() {
  local file=$1 line=$2 path=$3
  local rest=${path#build/}
  local preset=${rest%%/*}
  if ! contains "$preset" "${configure_presets[@]}"; then
    report "$file" "$line" "$path: no configure preset $preset"
    return
  fi
  local inside=${rest#"$preset"}
  inside=${inside#/}
  if [[ $inside =~ ^([a-z0-9-]+/)*totient-[a-z0-9-]+$ ]]; then
    read_programs_of_preset "$preset"
    grep -qxF "$inside" <<<"${preset_programs[$preset]}" ||
      report "$file" "$line" "$path: the $preset preset builds no program $inside"
  fi
}

check_link() {
  local file=$1 line=$2 link=$3
  [[ $link =~ ^[a-z]+: ]] && return
  local target=${link%%#*} anchor=
  [[ $link == *'#'* ]] && anchor=${link#*#}
  if [[ -n $target ]]; then
    target=$(dirname "$file")/$target
    if [[ ! -e $target ]]; then
      report "$file" "$line" "link $link: no such file or directory"
      return
    fi
  else
    target=$file
  fi
  if [[ -n $anchor && $target == *.md ]]; then
    grep -qxF "$anchor" <<<"$(anchors "$target")" ||
      report "$file" "$line" "link $link: no heading of $(realpath --relative-to=. "$target") has that anchor"
  fi
}

while IFS=$'\t' read -r file line kind word; do
  case $kind in
    link) check_link "$file" "$line" "$word" ;;
    preset)
      contains "$word" "${all_presets[@]}" || report "$file" "$line" "--preset $word: no such preset"
      ;;
    word)
      # Sentence punctuation after a path is not part of it.
      while [[ $word == *[.,:] ]]; do word=${word%?}; done
      word=${word#./}
      if [[ $word =~ ^([0-9a-f]{7,40}):((src|tests|bench|doc|cmake|\.ci)/.*)$ ]]; then
        git cat-file -e "${BASH_REMATCH[1]}:${BASH_REMATCH[2]}" 2>/dev/null ||
          report "$file" "$line" "$word: no such file at that commit"
      elif [[ $word =~ ^(src|tests|bench|doc|cmake|\.ci)/ ]]; then
        check_repository_path "$file" "$line" "$word"
      elif [[ $word == build/?* ]]; then
        check_build_path "$file" "$line" "$word"
      elif [[ $word =~ ^totient-[a-z0-9-]*[a-z0-9]$ ]]; then
        contains "$word" "${program_names[@]}" ||
          report "$file" "$line" "$word: the project defines no program of that name"
      fi
      ;;
  esac
done < <(words "${documents[@]}")

if ((missing > 0)); then
  echo "$missing names in the documents above point at nothing; a history section (see $0) may name what was removed"
  exit 1
fi
echo "every path, program, preset and link named in ${#documents[@]} documents exists"
