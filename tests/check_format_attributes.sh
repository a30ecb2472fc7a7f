#!/usr/bin/env bash
# The logger's printf-style entry points are checked by the compiler against C99's printf, which
# the logger expands them with: a call whose argument does not match its format fails the build,
# the same call with a matching argument compiles, C99's sizes (%zu, %lld, %hhu, %ls...) compile,
# and msvcrt's own forms (%I64d), which the check does not know, fail. Each is compiled with the
# build's own command for a source of the tool that logs.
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
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "utilslib/logging/logger.h"

void LogThrough(UtilsLib::Logger& logger, const char* format, ...) $3;
void LogThrough(UtilsLib::Logger& logger, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logger.LogV(1, 4, format, arguments);
    va_end(arguments);
}

void Calls(UtilsLib::Logger& logger) { logger.Log(1, 4, "wrong format %s", $2); }

void C99Sizes(UtilsLib::Logger& logger, size_t size, long long wide, unsigned char small, intmax_t most,
              ptrdiff_t distance, long double precise) {
    logger.Log(1, 4, "%zu %lld %hhu %jd %td %Lf %ls %lc", size, wide, small, most, distance, precise, L"wide",
               static_cast<wint_t>(L'w'));
}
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
# msvcrt's own size, which C99 does not know: the check refuses it.
cat >"$work/msvcrt.cpp" <<'SOURCE'
#include "utilslib/logging/logger.h"

void Calls(UtilsLib::Logger& logger, long long wide) { logger.Log(1, 4, "%I64d", wide); }
SOURCE
if said=$(compile_as "$directory" "$command" "$original" "$work/msvcrt.cpp"); then
    echo "FAIL: Log(1, 4, \"%I64d\", wide) compiles: the check takes a format that is not C99's"
    status=1
elif ! grep -E 'error:' <<<"$said" | grep -qE -- '-W(error=)?format'; then
    echo "FAIL: Log(1, 4, \"%I64d\", wide) fails to compile, but not for its format:"
    echo "$said" | grep -E 'error:' | head -n 5
    status=1
fi
[ "$status" -eq 0 ] &&
    echo "a wrong argument to Log, an unchecked format handed to LogV, or msvcrt's %I64d fails the build; C99's sizes compile"
exit $status
