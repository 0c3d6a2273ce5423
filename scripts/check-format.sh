#!/usr/bin/env bash
# Checks that the C++ sources (the tracked ones and new files not yet added) are formatted as
# .clang-format says. Needs no build, only clang-format-14: another version formats
# differently, so none other is taken.
#
#   scripts/check-format.sh          # lists the files that differ, exit status 1 when any does
#   scripts/check-format.sh --fix    # rewrites those files in place
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fix=0
case ${1:-} in
  '') ;;
  --fix) fix=1 ;;
  *) echo "usage: scripts/check-format.sh [--fix]" >&2; exit 2 ;;
esac

formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
  echo "check-format.sh: $formatter not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if ! listed=$(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' 2>&1); then
  echo "check-format.sh: cannot list the sources: $listed" >&2
  exit 1
fi
mapfile -t files <<<"$listed"
[[ -n ${files[0]:-} ]] || { echo "check-format.sh: no C++ sources found in $root" >&2; exit 1; }

differing=() changed_lines=0
formatted=$(mktemp)
trap 'rm -f "$formatted"' EXIT
for file in "${files[@]}"; do
  [[ -e $file ]] || continue  # deleted, not yet committed
  if ! "$formatter" --style=file "$file" >"$formatted"; then
    echo "check-format.sh: $formatter failed on $file" >&2
    exit 1
  fi
  cmp -s "$file" "$formatted" && continue
  # The lines of the file that the formatter rewrites (at least one: it may only add some).
  lines=$(diff "$file" "$formatted" | grep -c '^<' || true)
  (( lines > 0 )) || lines=1
  differing+=("$file")
  changed_lines=$(( changed_lines + lines ))
  counted="$lines line$( (( lines == 1 )) || echo s)"
  if (( fix )); then
    cat "$formatted" >"$file"
    echo "  rewrote $file ($counted)"
  else
    echo "  $file ($counted)"
  fi
done
if (( ${#differing[@]} == 0 )); then
  echo "check-format.sh: all ${#files[@]} files formatted"
elif (( fix )); then
  echo "check-format.sh: rewrote ${#differing[@]} files"
else
  echo "check-format.sh: ${#differing[@]} of ${#files[@]} files, $changed_lines lines, differ from .clang-format;" \
    "scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
