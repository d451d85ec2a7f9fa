#!/bin/sh
# The tree's layers, checked on its includes: nothing under platform/ (the
# host stand-ins) includes a program's header, and nothing under testkit/
# (below everything) includes one of platform/ or of a program. An include
# is resolved by name against the tree's headers; a name that a permitted
# folder holds too is taken to be that one.
#   layers_test.sh SOURCE_DIR
set -u
src=${1:?usage: layers_test.sh SOURCE_DIR}
cd "$src" || exit 2
programs='tolvad streamcap inputbridge tools'

headers=$(find . -path './build*' -prune -o -type f -name '*.h' -print | sed 's|^\./||')

# The folders (first path parts) that hold a header of this include name.
homes() {
  printf '%s\n' "$headers" | awk -v n="$1" '
    { l = length(n) }
    $0 == n || (length($0) > l && substr($0, length($0) - l) == "/" n) { split($0, p, "/"); print p[1] }' | sort -u
}

# check FOLDER FORBIDDEN...: each include of a file under FOLDER whose
# headers all lie in FORBIDDEN folders is a fault.
faults=0
check() {
  folder=$1
  shift
  for f in $(find "$folder" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \)); do
    for name in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1/p' "$f"); do
      h=$(homes "$name")
      [ -n "$h" ] || continue  # a system header
      allowed=no
      for home in $h; do
        case " $* " in *" $home "*) ;; *) allowed=yes ;; esac
      done
      if [ $allowed = no ]; then
        echo "$f includes \"$name\", which lives in $(echo $h)/"
        faults=$((faults + 1))
      fi
    done
  done
}

# shellcheck disable=SC2086
check platform $programs
# shellcheck disable=SC2086
check testkit platform $programs
if [ $faults -gt 0 ]; then
  echo "$faults includes against the layers: platform/ must not include the programs, testkit/ neither them nor platform/"
  exit 1
fi
echo "the includes follow the layers"
