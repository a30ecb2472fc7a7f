#!/usr/bin/env bash
# What the documentation promises its readers: every relative link between the README, docs/,
# bench/ and examples/ leads to a file that exists; the README shows how to call the tool within
# its first 40 lines; and no figure measured on one machine (a time in ms, us or ns) stands in a
# comment of the library, where it would go stale unseen (docs/logging.md keeps them); and the
# logger's map of its code names each of its source files.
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

# The logger's map of its code (docs/logging.md, "The code") names every source file of
# utilslib/logging/ by its name, and no file that is not there.
map=$(awk '/^## The code$/ { inside = 1; next } inside && /^## / { exit } inside' "$source/docs/logging.md")
[ -n "$map" ] || fail "docs/logging.md has no section \"## The code\""
mapped=0
for file in "$source"/utilslib/logging/*.h "$source"/utilslib/logging/*.cpp; do
    name=$(basename "$file")
    mapped=$((mapped + 1))
    grep -qF "\`$name\`" <<<"$map" || fail "docs/logging.md's map of the code does not name utilslib/logging/$name"
done
while IFS= read -r name; do
    [ -e "$source/utilslib/logging/$name" ] || fail "docs/logging.md's map of the code names $name, which is not in utilslib/logging/"
done < <(grep -oE '`[a-z_]+\.(h|cpp)`' <<<"$map" | tr -d '`' | sort -u)

[ "$status" -eq 0 ] && echo "$links links resolve; the synopsis comes early; no measured figure in the library's comments; the map names all $mapped logging sources"
exit $status
