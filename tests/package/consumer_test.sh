#!/usr/bin/env bash
# Installs this (x86_64) build into a scratch prefix and builds two programs against the installed
# UtilsLib package, with the toolchain this build was made with (a program must be compiled as its
# library was: the clang build's standard library debug mode changes the containers' layout): the
# example, which it runs under Wine with logging switched on, checking the log it wrote; and one
# that uses the usual short annotation names as its own.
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

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
if ! { cmake -S "$source/examples/utilslib_consumer" -B "$work/build" \
           -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
           -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$work/build"; } >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    fail "the example does not build against the installed package"
fi
package=$(grep '^UtilsLib_DIR:' "$work/build/CMakeCache.txt" | cut -d= -f2)
[ "$package" = "$work/prefix/lib/cmake/UtilsLib" ] || fail "the package came from $package, not the installed prefix"

# A program that keeps the usual short annotation names for its own macros and identifiers.
if ! { cmake -S "$source/tests/package/clashing_names" -B "$work/clashing" \
           -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
           -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$work/clashing"; } >"$work/clashing.log" 2>&1; then
    cat "$work/clashing.log"
    fail "a program with macros or names such as GUARDED_BY, ACQUIRE, RELEASE of its own does not build on the package"
fi

"$WINE" reg add "$key" /v orvosvc_logging /t REG_DWORD /d 1 /f "$view" >/dev/null
log_windows=$("$WINE" winepath -w "$work/consumer.log")
"$source/scripts/wine-run" "$work/build/utilslib_consumer.exe" "$log_windows" || fail "the example failed ($?)"

[ -f "$work/consumer.log" ] || fail "no log written"
prefix='^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9:.]{12}, tid: [0-9]+, \(1:4\), '
for message in 'consumer started with 1 argument' 'setting orvosvc_drivetest_rebase changed to [0-9]+' \
               '[0-9]+ worker threads in the activity registry'; do
    grep -qE "$prefix$message"$'\r'"\$" "$work/consumer.log" || { cat "$work/consumer.log"; fail "no record '$message'"; }
done
[ "$(wc -l <"$work/consumer.log")" -eq 3 ] || { cat "$work/consumer.log"; fail "not three records"; }
echo "the example built on the installed package and logged: OK"
