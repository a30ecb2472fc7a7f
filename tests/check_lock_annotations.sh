#!/usr/bin/env bash
# The lock annotations cover every lock of the library and the tool: for each place that takes a
# lock (a CriticalSectionGuard), the file is compiled once more without that line, with the clang
# build's own command, and must fail with a thread-safety error. A lock whose fields are not
# annotated, or an annotation removed, makes that compile succeed, and this check fail, naming
# the line.
#   check_lock_annotations.sh <clang build folder> <source folder>
set -uo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
commands="$build/compile_commands.json"
[ -f "$commands" ] || { echo "FAIL: no $commands"; exit 1; }

work=$(mktemp -d "$build/lock-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$(dirname "${BASH_SOURCE[0]}")/compile_commands.sh"

status=0
checked=0
while IFS= read -r file; do
    lines=$(grep -nE 'CriticalSectionGuard [A-Za-z]+\(' "$file" | cut -d: -f1)
    [ -n "$lines" ] || continue
    entry=$(compile_entry "$commands" "$file")
    directory=$(sed -n 1p <<<"$entry")
    command=$(sed -n 2p <<<"$entry")
    if [ -z "$command" ]; then
        echo "FAIL: $file takes a lock but the clang build does not compile it"
        status=1
        continue
    fi
    copy="$work/$(basename "$file")"
    cp "$file" "$copy"
    if ! said=$(compile_as "$directory" "$command" "$file" "$copy"); then
        echo "FAIL: $file does not compile as it stands:"
        echo "$said"
        status=1
        continue
    fi
    for line in $lines; do
        sed "${line}d" "$file" >"$copy"
        checked=$((checked + 1))
        where="${file#"$source"/}:$line: $(sed -n "${line}p" "$file" | sed 's/^ *//')"
        if said=$(compile_as "$directory" "$command" "$file" "$copy"); then
            echo "FAIL: without this line the file still compiles: $where"
            status=1
        elif ! grep -q 'Wthread-safety' <<<"$said"; then
            echo "FAIL: without this line the file fails for another reason: $where"
            echo "$said" | head -n 5
            status=1
        fi
    done
done < <(find "$source/utilslib" "$source/tool" -name '*.cpp' | sort)

[ "$checked" -gt 0 ] || { echo "FAIL: no lock found to check"; exit 1; }
[ "$status" -eq 0 ] && echo "each of $checked locks is needed: without it the build fails"
exit $status
