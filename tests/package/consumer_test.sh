#!/usr/bin/env bash
# Installs the UtilsLib component of this (x86_64) build, alone, into a scratch prefix and checks
# that it holds the library, its headers, its CMake package and its licence, and nothing of the
# tool; then builds three programs against it, with the toolchain this build was made with (a
# program must be compiled as its library was: the clang build's standard library debug mode
# changes the containers' layout): the example and the README's recipe (its main.cpp and
# CMakeLists.txt as the README prints them), which it runs under Wine, checking the logs they wrote,
# and one that uses the usual short annotation names as its own. The recipe runs with no logging
# switch in the registry (it switches logging on in code), names a log two folders deep that do not
# exist, behind a link, and then a log whose folder cannot be made, whose error it must report.
#   consumer_test.sh <build folder> <source folder>
set -euo pipefail
build="$1"
source="$2"
. "$source/scripts/lib.sh"
fail() { echo "FAIL: $*"; exit 1; }

toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -f "$toolchain" ] || fail "no toolchain file in $build/CMakeCache.txt"
work=$(mktemp -d "$build/consumer-test.XXXXXX")
key='HKLM\Software\Tavrin\Ostrel'
view=/reg:64   # the 64-bit build reads the 64-bit view
saved=$("$WINE" reg query "$key" /v orvosvc_logging "$view" 2>/dev/null | awk '$1 == "orvosvc_logging" { print $3 }' || true)
restore() {
    if [ -n "$saved" ]; then
        "$WINE" reg add "$key" /v orvosvc_logging /t REG_DWORD /d "$saved" /f "$view" >/dev/null 2>&1 || true
    else
        "$WINE" reg delete "$key" /v orvosvc_logging /f "$view" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap restore EXIT

# Builds the program whose sources are in $1 into $2 against the installed package; fails with
# $3 when it does not build.
build_on_package() {
    if ! { cmake -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
               -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release &&
           cmake --build "$2"; } >"$2.log" 2>&1; then
        cat "$2.log"
        fail "$3"
    fi
}

cmake --install "$build" --component UtilsLib --prefix "$work/prefix" >"$work/install.log" ||
    { cat "$work/install.log"; fail "install"; }
# The library, its headers, its package and its licence; nothing of the tool.
unexpected=$(cd "$work/prefix" && find . -type f | sed 's|^\./||' | grep -vE \
    '^(lib/libutilslib\.a|lib/cmake/UtilsLib/UtilsLib[A-Za-z-]*\.cmake|include/utilslib/(logging|settings|runtime)/[a-z_]+\.h|share/doc/UtilsLib/LICENSE)$' || true)
[ -z "$unexpected" ] || fail "the UtilsLib component installs more than the library: $unexpected"
[ -f "$work/prefix/lib/libutilslib.a" ] && [ -f "$work/prefix/include/utilslib/logging/logger.h" ] &&
    [ -f "$work/prefix/lib/cmake/UtilsLib/UtilsLibConfig.cmake" ] || fail "the UtilsLib component lacks the library"
build_on_package "$source/examples/utilslib_consumer" "$work/build" "the example does not build against the installed package"
package=$(grep '^UtilsLib_DIR:' "$work/build/CMakeCache.txt" | cut -d= -f2)
[ "$package" = "$work/prefix/lib/cmake/UtilsLib" ] || fail "the package came from $package, not the installed prefix"

# The README's recipe, its main.cpp and CMakeLists.txt as the README prints them.
recipe="$work/recipe"
mkdir -p "$recipe"
for name in main.cpp CMakeLists.txt; do
    awk -v marker="<!-- readme-recipe: $name -->" '
        $0 == marker { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' "$source/README.md" >"$recipe/$name"
    [ -s "$recipe/$name" ] || fail "README.md prints no $name for the recipe (<!-- readme-recipe: $name -->)"
done
build_on_package "$recipe" "$recipe/build" "the README's recipe does not build against the installed package"

# A program whose switch is set in code, with four threads and Flush() as its proof.
build_on_package "$source/tests/package/first_record" "$work/first" "the first-record program does not build on the package"

# A program that keeps the usual short annotation names for its own macros and identifiers.
build_on_package "$source/tests/package/clashing_names" "$work/clashing" \
    "a program with macros or names such as GUARDED_BY, ACQUIRE, RELEASE of its own does not build on the package"

"$WINE" reg add "$key" /v orvosvc_logging /t REG_DWORD /d 1 /f "$view" >/dev/null
prefix='^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9:.]{12}, tid: [0-9]+, \(1:4\), '
log_windows=$("$WINE" winepath -w "$work/consumer.log")
"$source/scripts/wine-run" "$work/build/utilslib_consumer.exe" "$log_windows" || fail "the example failed ($?)"

# The README's program starts on its own (no DLL beside it) and, with no switch in the registry
# (a fresh machine), logs its record to a log two folders deep that do not exist yet, behind a link.
"$WINE" reg delete "$key" /v orvosvc_logging /f "$view" >/dev/null 2>&1 || true
mkdir "$work/real"
ln -s "$work/real" "$work/linked"
recipe_log_windows=$("$WINE" winepath -w "$work/linked/new/deeper/mytool.log")
"$source/scripts/wine-run" "$recipe/build/mytool.exe" "$recipe_log_windows" ||
    fail "the README's program failed ($?): exit 53 or 0xC0000135 is a DLL it did not find"
grep -qE "${prefix}copied 42 files to D:\\\\Backup"$'\r'"\$" "$work/real/new/deeper/mytool.log" 2>/dev/null ||
    { cat "$work/real/new/deeper/mytool.log" 2>/dev/null; fail "the README's program logged no record"; }
# Switched on in code with no registry switch: every record of four threads is in the file
# once Flush() returns, two new folders deep; switched off in code while the registry says on:
# nothing is written, and Flush() says so.
first_log_windows=$("$WINE" winepath -w "$work/first/new/deeper/first.log")
"$source/scripts/wine-run" "$work/first/first_record.exe" on "$first_log_windows" >"$work/first.out" 2>&1 ||
    { cat "$work/first.out"; fail "records switched on in code were not all in the file after Flush()"; }
grep -qE "${prefix}thread 3 record 2499 of 2500"$'\r'"\$" "$work/first/new/deeper/first.log" ||
    fail "the C99 formats did not print as C99 says"
"$WINE" reg add "$key" /v orvosvc_logging /t REG_DWORD /d 1 /f "$view" >/dev/null
off_log_windows=$("$WINE" winepath -w "$work/first/off.log")
"$source/scripts/wine-run" "$work/first/first_record.exe" off "$off_log_windows" >"$work/first-off.out" 2>&1 ||
    { cat "$work/first-off.out"; fail "logging switched off in code while the registry said on still wrote"; }
"$WINE" reg delete "$key" /v orvosvc_logging /f "$view" >/dev/null 2>&1 || true

# A log whose folder cannot be made (a file stands in its place): the program says why.
echo "in the way" >"$work/file"
blocked_log_windows=$("$WINE" winepath -w "$work/file/mytool.log")
status=0
"$source/scripts/wine-run" "$recipe/build/mytool.exe" "$blocked_log_windows" >"$work/blocked.out" 2>&1 || status=$?
[ "$status" -ne 0 ] && grep -q 'error 183' "$work/blocked.out" ||
    { cat "$work/blocked.out"; fail "the README's program did not report the log it could not have (exit $status)"; }

[ -f "$work/consumer.log" ] || fail "no log written"
for message in 'consumer started with 1 argument' 'setting orvosvc_drivetest_rebase changed to [0-9]+' \
               '[0-9]+ worker threads in the activity registry'; do
    grep -qE "$prefix$message"$'\r'"\$" "$work/consumer.log" || { cat "$work/consumer.log"; fail "no record '$message'"; }
done
[ "$(wc -l <"$work/consumer.log")" -eq 3 ] || { cat "$work/consumer.log"; fail "not three records"; }
echo "the UtilsLib component alone built the example and the README's recipe, which logged (the recipe with no registry switch, two new folders deep, and reporting a folder it could not make); switched on in code, four threads' records were all in the file after Flush(), and switched off in code none was; a program with the usual annotation names built: OK"
