#!/usr/bin/env bash
# What the documentation promises its readers: every relative link between the README, docs/,
# bench/ and examples/ leads to a file that exists; the README shows how to call the tool within
# its first 40 lines; and no figure measured on one machine (a time in ms, us or ns) stands in a
# comment of the library, where it would go stale unseen (docs/logging.md keeps them).
#   check_docs.sh <source folder>
set -uo pipefail
source=$(cd "$1" && pwd)
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

pages=("$source/README.md" "$source"/docs/*.md "$source/bench/README.md" "$source/examples/README.md")
links=0
for page in "${pages[@]}"; do
    [ -f "$page" ] || { fail "${page#"$source"/} is missing"; continue; }
    # Markdown links ](target): those without a scheme are files, relative to the page.
    while IFS= read -r target; do
        target=${target%%#*}
        [ -n "$target" ] || continue
        links=$((links + 1))
        [ -e "$(dirname "$page")/$target" ] || fail "${page#"$source"/} links to $target, which does not exist"
    done < <(grep -oE '\]\([^)]+\)' "$page" | sed -E 's/^\]\((.*)\)$/\1/' | grep -vE '^[a-z]+:')
done

head -n 40 "$source/README.md" | grep -q '^    grant_system_access.exe <folder>' ||
    fail "the README's synopsis is not within its first 40 lines"

timings=$(grep -rnE '//.*\b[0-9]+(\.[0-9]+)? ?(ms|us|µs|ns)\b' "$source/utilslib" --include='*.h' --include='*.cpp' |
    grep -vE '\b(100|300|500|50|20 000) ms\b' || true)
[ -z "$timings" ] || fail "measured figures in the library's comments (they belong in docs/logging.md):
$timings"

[ "$status" -eq 0 ] && echo "$links links resolve; the synopsis comes early; no measured figure in the library's comments"
exit $status
