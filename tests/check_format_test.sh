#!/usr/bin/env bash
# The layout check passes a file laid out as .clang-format says, fails naming one that is not,
# and --fix lays that one out as it was.
#   check_format_test.sh <source folder>
set -uo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    [ -f "$work/said" ] && sed 's/^/   check-format: /' "$work/said"
    exit 1
}

cp "$source/.clang-format" "$work/"
mkdir "$work/sub"
sample="$source/utilslib/logging/record_queue.cpp"
cp "$sample" "$work/sub/laid_out.cpp"
cp "$sample" "$work/sub/misplaced.cpp"
# One line's indentation taken away: what a hand edit most often leaves.
sed -i '0,/^    /s/^    //' "$work/sub/misplaced.cpp"
cmp -s "$sample" "$work/sub/misplaced.cpp" && fail "the sample has no indented line to take away"

"$source/scripts/check-format" "$work" >"$work/said" 2>&1 && fail "a misplaced line passed"
grep -q '^   sub/misplaced.cpp$' "$work/said" || fail "the differing file is not named"
grep -q 'laid_out.cpp' "$work/said" && fail "a file laid out as it should be is named"

"$source/scripts/check-format" --fix "$work" >"$work/said" 2>&1 || fail "--fix failed"
cmp -s "$sample" "$work/sub/misplaced.cpp" || fail "--fix did not lay the file out as it was"
"$source/scripts/check-format" "$work" >"$work/said" 2>&1 || fail "the fixed folder does not pass"
echo "the layout check passes, names and fixes as it should"
