#!/usr/bin/env bash
# Checks the 32-bit product: a PE32 console program for i386 that imports only the system's own
# DLLs and carries a manifest asking for asInvoker without uiAccess.
set -euo pipefail
exe="$1"
fail() { echo "FAIL: $*"; exit 1; }

[ -f "$exe" ] || fail "$exe is missing"
headers=$(i686-w64-mingw32-objdump -p "$exe")
grep -q 'file format pei-i386' <<<"$headers" || fail "not a pei-i386 image"
grep -qE 'Magic[[:space:]]+010b' <<<"$headers" || fail "not PE32"
grep -qE 'Subsystem[[:space:]]+0+3' <<<"$headers" || fail "not a console program"
dlls=$(grep 'DLL Name:' <<<"$headers" | awk '{print toupper($3)}' | sort | tr '\n' ' ')
[ "$dlls" = "ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL " ] || fail "unexpected imports: $dlls"
manifest=$(grep -ao '<requestedExecutionLevel[^>]*>' "$exe" || true)
grep -q 'level="asInvoker"' <<<"$manifest" || fail "manifest does not ask for asInvoker"
grep -q 'uiAccess="false"' <<<"$manifest" || fail "manifest does not set uiAccess false"
echo "product OK: PE32 i386 console, imports $dlls, $manifest"
