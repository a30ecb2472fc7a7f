#!/usr/bin/env bash
# Checks the 32-bit product: a PE32 console program for i386 that imports only the system's own
# DLLs; a manifest asking for asInvoker without uiAccess, the UTF-8 code page and long paths; a
# version resource that carries the build's version (its product version in words, 1.1.0 or
# 1.1.0-dev.N, and the numeric versions 1.1.0.N); no debug information and no symbol table, but a
# debug link to grant_system_access.exe.debug, which holds them.
#   check_product.sh <exe> <version, such as 1.1.0 or 1.1.0-dev.12> <build number, such as 12>
set -euo pipefail
exe="$1"
version="$2"
build="$3"
fail() { echo "FAIL: $*"; exit 1; }
export LC_ALL=C

[[ "$version" =~ ^([0-9]+\.[0-9]+\.[0-9]+)(-dev\.([0-9]+))?$ ]] || fail "'$version' is neither X.Y.Z nor X.Y.Z-dev.N"
release="${BASH_REMATCH[1]}"
on_the_way="${BASH_REMATCH[3]}"
[[ "$build" =~ ^[0-9]+$ ]] || fail "the build number '$build' is not a number"
[ -z "$on_the_way" ] || [ "$on_the_way" = "$build" ] || fail "the version $version is not that of build $build"

[ -f "$exe" ] || fail "$exe is missing"
headers=$(i686-w64-mingw32-objdump -p "$exe")
grep -q 'file format pei-i386' <<<"$headers" || fail "not a pei-i386 image"
grep -qE 'Magic[[:space:]]+010b' <<<"$headers" || fail "not PE32"
grep -qE 'Subsystem[[:space:]]+0+3' <<<"$headers" || fail "not a console program"
dlls=$({ grep 'DLL Name:' <<<"$headers" || true; } | awk '{print toupper($3)}' | sort | tr '\n' ' ')
[ "$dlls" = "ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL " ] || fail "unexpected imports: $dlls"

manifest=$(tr -d '\r\n' <"$exe" | grep -ao '<assembly .*</assembly>' || true)
grep -q '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' <<<"$manifest" ||
    fail "manifest does not ask for asInvoker without uiAccess"
grep -q '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>' <<<"$manifest" ||
    fail "manifest does not ask for the UTF-8 code page"
grep -q '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' <<<"$manifest" ||
    fail "manifest does not declare long paths"

# The version strings (UTF-16 in the resource): each key is followed by its value.
strings=$(i686-w64-mingw32-strings -el "$exe")
value_of() { awk -v key="$1" 'found { print; exit } $0 == key { found = 1 }' <<<"$strings"; }
for key in FileDescription ProductName InternalName OriginalFilename; do
    [ -n "$(value_of "$key")" ] || fail "the version resource has no $key"
done
[ "$(value_of FileVersion)" = "$release.$build" ] ||
    fail "FileVersion is '$(value_of FileVersion)', the build's is $release.$build"
[ "$(value_of ProductVersion)" = "$version" ] || fail "ProductVersion is '$(value_of ProductVersion)', the build's is $version"
[ "$(value_of OriginalFilename)" = "grant_system_access.exe" ] || fail "OriginalFilename is '$(value_of OriginalFilename)'"

# The fixed file information, which installers compare: the signature 0xFEEF04BD, the structure
# version, then the file and product versions as 16-bit words (minor, major, build, patch).
offset=$(grep -obUaP '\xBD\x04\xEF\xFE' "$exe" | head -n 1 | cut -d: -f1)
[ -n "$offset" ] || fail "no fixed version information"
read -r fmin fmaj fbuild fpatch pmin pmaj pbuild ppatch < <(od -An -tu2 -j "$((offset + 8))" -N 16 "$exe")
[ "$fmaj.$fmin.$fpatch.$fbuild" = "$release.$build" ] || fail "fixed file version is $fmaj.$fmin.$fpatch.$fbuild, not $release.$build"
[ "$pmaj.$pmin.$ppatch.$pbuild" = "$release.$build" ] || fail "fixed product version is $pmaj.$pmin.$ppatch.$pbuild, not $release.$build"

# The debug information goes apart (grant_system_access.exe.debug): no section of it stays, nor
# the symbol table, and the debug link names the file that holds them.
debug_sections=$(i686-w64-mingw32-objdump -h "$exe" | awk '$2 ~ /^\.debug/ { print $2 }' | tr '\n' ' ')
[ -z "$debug_sections" ] || fail "the executable carries debug information: $debug_sections"
symbols=$(i686-w64-mingw32-nm "$exe" 2>&1 || true)
grep -q 'no symbols' <<<"$symbols" || fail "the executable carries a symbol table: $(head -n 3 <<<"$symbols")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
i686-w64-mingw32-objcopy --dump-section .gnu_debuglink="$work/link" "$exe" "$work/copy" 2>/dev/null ||
    fail "the executable has no debug link (.gnu_debuglink)"
link=$(tr '\0' '\n' <"$work/link" | head -n 1)
[ "$link" = grant_system_access.exe.debug ] || fail "the debug link names '$link', not grant_system_access.exe.debug"

echo "product OK: PE32 i386 console, imports $dlls; asInvoker, UTF-8, long paths; version $version ($release.$build); no debug information, a link to $link"
