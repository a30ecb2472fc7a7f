#!/usr/bin/env bash
# Checks a release folder as scripts/release leaves it: the archive, the symbols archive, their
# checksums and the bill of materials, and nothing else; the archive's five entries, in their
# order, and the symbols archive's one; the version, which the archives' names, the executable's
# version resource and the change log agree on (tests/release/check_version.sh: 1.1.0-dev.N on the
# way, N counted from the source folder's history, 1.1.0 only once the change log's newest section
# is 1.1.0); the executable passes the product check (no debug information, a debug link); its
# symbols, beside it, resolve an address inside main to its source line; every text file has
# Windows line ends, and no other; the licence is the project's (MIT); README.txt holds what an
# administrator needs (synopsis, exit code, switches, the quoting trap, where to keep the tool,
# rolling it out, check and undo, the error codes, the registry switches, the licence) and every
# recipe of the README that is marked for it, line by line; the notices hold the copyright files
# of the packages that supplied winpthreads, libstdc++ and the mingw-w64 runtime, whole, with the
# GCC Runtime Library Exception and the GPL they refer to; the change log is the project's; the
# bill of materials is SPDX 2.3 JSON naming the executable by its checksum, declaring the MIT
# licence for it and for UtilsLib, and libstdc++ and winpthreads with the versions of the packages
# installed here.
#   check_release.sh <release folder> <version, such as 1.1.0 or 1.1.0-dev.12> <source folder>
set -euo pipefail
dist="$1"
version="$2"
source="$3"
fail() { echo "FAIL: $*"; exit 1; }
export LC_ALL=C
compiler=i686-w64-mingw32-g++-posix   # the product's

name="grant_system_access-$version-win32"
listing=$(cd "$dist" && ls -A | tr '\n' ' ')
[ "$listing" = "$name-symbols.zip $name-symbols.zip.sha256 $name.spdx.json $name.zip $name.zip.sha256 " ] ||
    fail "the release folder holds: $listing"
for archive in "$name.zip" "$name-symbols.zip"; do
    (cd "$dist" && sha256sum --check --quiet "$archive.sha256") || fail "the checksum file does not match $archive"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The entries in their order, then the archive unpacked (python3: no unzip on every machine).
unpack() {
    python3 - "$1" "$2" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    if bad:
        print(f"{bad} is damaged", file=sys.stderr)
        sys.exit(1)
    archive.extractall(sys.argv[2])
    print(" ".join(archive.namelist()))
EOF
}
unpacked="$work/unpacked"
entries=$(unpack "$dist/$name.zip" "$unpacked") || fail "the archive cannot be read"
[ "$entries" = "CHANGELOG.md LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt grant_system_access.exe" ] ||
    fail "the archive holds: $entries"
symbols="$work/symbols"
symbol_entries=$(unpack "$dist/$name-symbols.zip" "$symbols") || fail "the symbols archive cannot be read"
[ "$symbol_entries" = "grant_system_access.exe.debug" ] || fail "the symbols archive holds: $symbol_entries"

# One version: the archives' names, the change log they carry and the executable's resource.
build=$("$source/tests/release/check_version.sh" "$unpacked/CHANGELOG.md" "$version" "$source" 2>&1) ||
    fail "the version $version does not fit the change log: $build"
product_check=$("$source/tests/check_product.sh" "$unpacked/grant_system_access.exe" "$version" "$build") ||
    fail "the archive's executable fails the product check: $product_check"

# Symbols apart: beside the executable, the debug link finds them (a file of that name whose
# checksum matches), and an address inside main, as a crash report gives it, resolves to main in
# tool/main.cpp. nm reads the address of main from the symbols: the executable has none.
cp "$unpacked/grant_system_access.exe" "$symbols/"
main=$(i686-w64-mingw32-nm "$symbols/grant_system_access.exe.debug" | awk '$3 == "_main" { print $1 }')
[ -n "$main" ] || fail "the symbols do not name main"
inside=$(printf '0x%x' $((0x$main + 3)))
resolved=$(i686-w64-mingw32-addr2line -f -C -e "$symbols/grant_system_access.exe" "$inside" | tr '\n' ' ')
[[ "$resolved" =~ ^main\ .*/tool/main\.cpp:[0-9]+\ $ ]] ||
    fail "the address $inside inside main resolves, through the debug link, to '$resolved', not to main in tool/main.cpp"
rm "$symbols/grant_system_access.exe.debug"
unresolved=$(i686-w64-mingw32-addr2line -f -e "$symbols/grant_system_access.exe" "$inside" | head -n 1)
[ "$unresolved" = "??" ] || fail "the executable resolves $inside without its symbols, to '$unresolved'"

# Every text file of the archive has Windows line ends, and no other.
for text in CHANGELOG.md LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt; do
    python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
lines = data.count(b"\n")
sys.exit(not data.endswith(b"\r\n") or data.count(b"\r\n") != lines or data.count(b"\r") != lines)' \
        "$unpacked/$text" || fail "the archive's $text has other line ends than CRLF alone"
done

head -n 1 "$source/LICENSE" | grep -qx 'MIT License' || fail "the project's LICENSE is not the MIT licence"
cmp -s <(tr -d '\r' <"$unpacked/LICENSE.txt") "$source/LICENSE" || fail "the archive's LICENSE.txt is not the project's LICENSE"

# README.txt: each part an administrator needs, under its heading, with the lines that matter.
readme="$work/README.txt"
tr -d '\r' <"$unpacked/README.txt" >"$readme"
for heading in "Synopsis" "Exit code" "Switches" "The quoting trap" "Where to keep the tool" "Rolling it out" \
               "Check and undo" "Error codes" "Where failures go" "Registry switches" "Licence"; do
    grep -qx -- "$heading" "$readme" || fail "README.txt has no part '$heading'"
done
for text in "grant_system_access $version" "grant_system_access.exe <folder> [<folder> ...]" "Always 0" 'ONE argument' \
            'C:\Program Files\Tavrin' "'S-1-5-18'" 'icacls D:\ /restore' '  123  ' '  5    access denied' 'orvosvc_logging ' 'LICENSE.txt'; do
    grep -qF -- "$text" "$readme" || fail "README.txt lacks '$text'"
done
grep -qF '"D:\"' "$readme" && fail "README.txt quotes a drive's root, the quoting trap"
# The README's recipes marked for README.txt, each whole, line by line, indented as one block.
python3 - "$source/README.md" "$readme" <<'EOF' || fail "README.txt lacks the README's recipes (above)"
import re, sys
readme = open(sys.argv[1], encoding="utf-8").read()
text = open(sys.argv[2], encoding="utf-8").read().split("\n")
blocks = re.findall(r"^<!-- readme-txt: (\S+) -->\n```[a-z]*\n(.*?)^```$", readme, re.M | re.S)
wanted = {"startup.bat", "play.yml", "installer.wxs", "check.ps1", "undo.bat"}
missing = wanted - {name for name, _ in blocks}
if missing:
    sys.exit(f"the README marks no {', '.join(sorted(missing))} for README.txt")
def holds(block):
    lines = block.rstrip("\n").split("\n")
    for start, line in enumerate(text):
        indent = line[: len(line) - len(line.lstrip(" "))]
        if line == indent + lines[0] and all(
                text[start + i : start + i + 1] == [indent + l if l else ""] for i, l in enumerate(lines)):
            return True
    return False
lacking = [name for name, block in blocks if not holds(block)]
if lacking:
    sys.exit(f"README.txt lacks the README's {', '.join(lacking)} as the README has it")
EOF

cmp -s <(tr -d '\r' <"$unpacked/CHANGELOG.md") "$source/CHANGELOG.md" || fail "the archive's CHANGELOG.md is not the project's"

# The package that supplied each library, asked of dpkg here, apart from the release's own script.
package_of() {
    local path
    path=$(realpath "$("$compiler" -print-file-name="$1")")
    [ -f "$path" ] || fail "$compiler finds no $1"
    dpkg -S "$path" | cut -d: -f1
}
notices="$work/notices"
tr -d '\r' <"$unpacked/THIRD-PARTY-NOTICES.txt" >"$notices"
# Whether the notices hold the whole of a file, as one run of lines.
holds_whole() { python3 -c 'import sys; sys.exit(open(sys.argv[1]).read() not in open(sys.argv[2]).read())' "$1" "$notices"; }
for library in libpthread.a libstdc++.a libmingw32.a; do
    package=$(package_of "$library")
    holds_whole "/usr/share/doc/$package/copyright" || fail "the notices lack /usr/share/doc/$package/copyright ($library)"
done
for text in 'Files: mingw-w64-libraries/winpthreads/*' 'Permission is hereby granted, free of charge' \
            'GCC RUNTIME LIBRARY EXCEPTION' 'Version 3, 29 June 2007'; do
    grep -qF -- "$text" "$notices" || fail "the notices lack '$text'"
done
holds_whole /usr/share/common-licenses/GPL-3 || fail "the notices lack the text of the GPL, version 3"

python3 - "$dist/$name.spdx.json" "$unpacked/grant_system_access.exe" "$version" \
    "$(package_of libstdc++.a)" "$(package_of libpthread.a)" <<'EOF' || fail "the bill of materials is wrong (above)"
import hashlib, json, subprocess, sys
sbom_path, exe, version, stdcxx_package, pthread_package = sys.argv[1:]
try:
    with open(sbom_path) as f:
        sbom = json.load(f)
except ValueError as e:
    print(f"{sbom_path} is not JSON: {e}")
    sys.exit(1)
problems = []
def expect(what, got, wanted):
    if got != wanted:
        problems.append(f"{what}: {got!r}, not {wanted!r}")
expect("spdxVersion", sbom.get("spdxVersion"), "SPDX-2.3")
expect("dataLicense", sbom.get("dataLicense"), "CC0-1.0")
packages = {p.get("name"): p for p in sbom.get("packages", [])}
product = packages.get("grant_system_access", {})
expect("the product's version", product.get("versionInfo"), version)
with open(exe, "rb") as f:
    expect("the product's checksum", product.get("checksums"),
           [{"algorithm": "SHA256", "checksumValue": hashlib.sha256(f.read()).hexdigest()}])
def installed(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                          capture_output=True, text=True, check=True).stdout
for name, package in (("libstdc++", stdcxx_package), ("winpthreads", pthread_package)):
    component = packages.get(name)
    if component is None:
        problems.append(f"no component named {name}")
        continue
    expect(f"the version of {name}", component.get("versionInfo"), installed(package))
    locator = [r.get("referenceLocator", "") for r in component.get("externalRefs", [])]
    if not any(f"/{package.replace('+', '%2B')}@" in l for l in locator):
        problems.append(f"{name} does not name its package {package}: {locator}")
linked = {r.get("relatedSpdxElement") for r in sbom.get("relationships", [])
          if r.get("spdxElementId") == product.get("SPDXID") and r.get("relationshipType") == "STATIC_LINK"}
expect("the product's licence", product.get("licenseDeclared"), "MIT")
if "Tavrin" not in str(product.get("copyrightText")):
    problems.append(f"the product's copyright: {product.get('copyrightText')!r}")
expect("UtilsLib's licence", packages.get("UtilsLib", {}).get("licenseDeclared"), "MIT")
for component in packages.values():
    if component is product:
        continue
    if not component.get("licenseDeclared") or component["licenseDeclared"] == "NOASSERTION":
        problems.append(f"{component.get('name')} has no licence")
    if component.get("SPDXID") not in linked:
        problems.append(f"the product does not link {component.get('name')} (relationships)")
defined = {l.get("licenseId") for l in sbom.get("hasExtractedLicensingInfos", []) if l.get("extractedText")}
for component in packages.values():
    for word in str(component.get("licenseDeclared", "")).split():
        if word.startswith("LicenseRef-") and word not in defined:
            problems.append(f"{component.get('name')}'s {word} has no text")
if problems:
    print("\n".join(problems))
    sys.exit(1)
EOF
echo "release OK: $name.zip ($entries), $name-symbols.zip ($symbol_entries), their checksums and the bill of materials; version $version (build $build); the address $inside resolves to ${resolved% }"
