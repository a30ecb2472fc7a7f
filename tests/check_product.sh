#!/usr/bin/env bash
# Checks the 32-bit product: a PE32 console program for i386 that imports only the system's own
# DLLs; a manifest asking for asInvoker without uiAccess, the UTF-8 code page and long paths; and
# a version resource that carries the build's version number.
#   check_product.sh <exe> <version, such as 1.0.0>
set -euo pipefail
exe="$1"
version="$2"
fail() { echo "FAIL: $*"; exit 1; }
export LC_ALL=C

[ -f "$exe" ] || fail "$exe is missing"
headers=$(i686-w64-mingw32-objdump -p "$exe")
grep -q 'file format pei-i386' <<<"$headers" || fail "not a pei-i386 image"
grep -qE 'Magic[[:space:]]+010b' <<<"$headers" || fail "not PE32"
grep -qE 'Subsystem[[:space:]]+0+3' <<<"$headers" || fail "not a console program"
dlls=$(grep 'DLL Name:' <<<"$headers" | awk '{print toupper($3)}' | sort | tr '\n' ' ')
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
[ "$(value_of FileVersion)" = "$version" ] || fail "FileVersion is '$(value_of FileVersion)', the build's is $version"
[ "$(value_of ProductVersion)" = "$version" ] || fail "ProductVersion is '$(value_of ProductVersion)', the build's is $version"
[ "$(value_of OriginalFilename)" = "grant_system_access.exe" ] || fail "OriginalFilename is '$(value_of OriginalFilename)'"

# The fixed file information, which installers compare: the signature 0xFEEF04BD, the structure
# version, then the file and product versions as 16-bit words (minor, major, build, patch).
offset=$(grep -obUaP '\xBD\x04\xEF\xFE' "$exe" | head -n 1 | cut -d: -f1)
[ -n "$offset" ] || fail "no fixed version information"
read -r fmin fmaj fbuild fpatch pmin pmaj pbuild ppatch < <(od -An -tu2 -j "$((offset + 8))" -N 16 "$exe")
[ "$fmaj.$fmin.$fpatch" = "$version" ] && [ "$fbuild" = 0 ] || fail "fixed file version is $fmaj.$fmin.$fpatch.$fbuild"
[ "$pmaj.$pmin.$ppatch" = "$version" ] && [ "$pbuild" = 0 ] || fail "fixed product version is $pmaj.$pmin.$ppatch.$pbuild"

echo "product OK: PE32 i386 console, imports $dlls; asInvoker, UTF-8, long paths; version $version"
