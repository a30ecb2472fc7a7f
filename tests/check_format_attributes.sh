#!/usr/bin/env bash
# The logger's printf-style entry points are checked by the compiler: a call whose argument does
# not match its format fails the build, and the same call with a matching argument compiles.
# Each is compiled with the build's own command for a source of the tool that logs.
#   check_format_attributes.sh <build folder> <source folder>
set -uo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
commands="$build/compile_commands.json"
[ -f "$commands" ] || { echo "FAIL: no $commands"; exit 1; }
. "$source/tests/compile_commands.sh"

original="$source/tool/process_path_argument.cpp"
entry=$(compile_entry "$commands" "$original")
directory=$(sed -n 1p <<<"$entry")
command=$(sed -n 2p <<<"$entry")
[ -n "$command" ] || { echo "FAIL: the build does not compile $original"; exit 1; }

work=$(mktemp -d "$build/format-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A call of Log with the given argument after "wrong format %s", and a printf-style function that
# hands its format to LogV, marked as such or not (given as the third argument).
write_calls() {
    cat >"$1" <<SOURCE
#include <cstdarg>

#include "utilslib/logging/logger.h"

void LogThrough(UtilsLib::Logger& logger, const char* format, ...) $3;
void LogThrough(UtilsLib::Logger& logger, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logger.LogV(1, 4, format, arguments);
    va_end(arguments);
}

void Calls(UtilsLib::Logger& logger) { logger.Log(1, 4, "wrong format %s", $2); }
SOURCE
}

status=0
write_calls "$work/matching.cpp" '"text"' 'UTILSLIB_PRINTF_FORMAT(2, 3)'
if ! said=$(compile_as "$directory" "$command" "$original" "$work/matching.cpp"); then
    echo "FAIL: calls whose arguments match their formats do not compile:"
    echo "$said"
    status=1
fi
# Unmarked, the function hands LogV a format that nobody checks: that fails as well.
write_calls "$work/wrong.cpp" 42 ''
if said=$(compile_as "$directory" "$command" "$original" "$work/wrong.cpp"); then
    echo "FAIL: Log(1, 4, \"wrong format %s\", 42) compiles: the formats are not checked"
    status=1
else
    formats=$(grep -E 'error:' <<<"$said" | grep -cE -- '-W(error=)?(format|suggest-attribute=format)')
    if [ "$formats" -lt 2 ]; then
        echo "FAIL: expected two format errors (a wrong argument of Log, an unchecked format handed to LogV), got $formats:"
        echo "$said" | grep -E 'error:' | head -n 10
        status=1
    fi
fi
[ "$status" -eq 0 ] && echo "a wrong argument to Log, or an unchecked format handed to LogV, fails the build"
exit $status
