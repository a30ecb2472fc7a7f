#!/usr/bin/env bash
# The release as a user makes it, from the last commit, with scripts/release:
# - made twice, in two clones of different names and depths, at different times, in different
#   time zones, with different umasks and (when this runs as root) by different users: the
#   executable, its debug information, the archive, the symbols archive, their checksums and the
#   bill of materials are byte for byte the same, and neither build built a test program;
# - the release passes tests/release/check_release.sh (entries, version, symbols, line ends,
#   licence, README.txt and its recipes, notices, change log, SBOM), and the build installs the
#   licence, the notices and the change log; renamed to the plain version while its change log
#   has entries under [Unreleased], it fails that check;
# - signed with a throw-away code-signing certificate made here with openssl: the signature
#   verifies and covers the executable that the other clone built (the same Authenticode digest),
#   the archive and its checksum hold the signed executable, the product check passes
#   on it, the password is in no output and no file the release left, and the signed product runs
#   under Wine and logs its failed grant (where this machine runs 32-bit programs);
# - a time-stamp server that cannot be reached fails the signing, which says so and packs nothing;
# - released unsigned again, it is the same bytes as before it was signed.
#   release_test.sh <source folder>
set -uo pipefail
source=$(cd "$1" && pwd)
. "$source/scripts/lib.sh"   # the test command's Wine prefix, for the signed product's run
fail() { echo "FAIL: $*"; exit 1; }
export LC_ALL=C

work="$BUILD/release-test"
rm -rf "$work"
mkdir -p "$work"
commit=$(git -C "$source" rev-parse HEAD) || fail "$source is not a git checkout"
if [ -n "$(git -C "$source" status --porcelain --untracked-files=no)" ]; then
    echo "note: the release is made from the last commit, ${commit:0:12}; what is not committed is not in it"
fi

clone() {
    git clone -q --no-checkout --no-hardlinks "$source" "$1" && git -C "$1" checkout -q --detach "$commit" ||
        fail "could not clone $source into $1"
}

# Runs scripts/release in a clone, its output in a log; shows the log when it fails.
release_in() {
    local folder="$1" log="$2"
    shift 2
    if ! (cd "$folder" && "$@" scripts/release) >"$log" 2>&1; then
        cat "$log"
        fail "scripts/release failed in $folder"
    fi
}

# What tells two archives apart: each entry's name, time, extra fields, mode, CRC and size.
describe_zip() {
    python3 - "$1" <<'EOF'
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print(i.filename, i.date_time, i.extra.hex(), oct(i.external_attr >> 16), f"{i.CRC:08x}", i.compress_size)
EOF
}

# --- the same commit, two folders, two times, two users ------------------------------------------
first="$work/first"
second="$work/clone/of/the/same/commit"
clone "$first"
clone "$second"
release_in "$first" "$work/first.log" env TZ=Pacific/Kiritimati LC_ALL=C.UTF-8
# The version the build took from the change log, which check_release.sh checks.
version=$(sed -n 's/^PRODUCT_VERSION:INTERNAL=//p' "$first/build/i686/CMakeCache.txt")
[ -n "$version" ] || fail "the release's build names no version (PRODUCT_VERSION in its CMakeCache.txt)"
name="grant_system_access-$version-win32"
outputs=("build/i686/release/grant_system_access.exe" "build/dist/$name.zip" "build/dist/$name.zip.sha256"
         "build/dist/$name.spdx.json" "build/i686/release/grant_system_access.exe.debug"
         "build/dist/$name-symbols.zip" "build/dist/$name-symbols.zip.sha256")

second_as=(env)
who="by the same user"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    # nobody, with a home of its own: the clone and its build belong to that user.
    mkdir -p "$work/home"
    chown -R 65534:65534 "$work/clone" "$work/home"
    nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    if "${nobody[@]}" test -w "$second"; then
        second_as=("${nobody[@]}" env HOME="$work/home")
        who="by user 65534"
    else
        echo "note: user 65534 cannot reach $second (a folder above it is closed): both releases are made by $(id -un)"
    fi
else
    echo "note: not root: both releases are made by $(id -un)"
fi
(umask 027 && release_in "$second" "$work/second.log" "${second_as[@]}" TZ=America/Los_Angeles) || exit 1

differs=()
for output in "${outputs[@]}"; do
    [ -f "$first/$output" ] || fail "the release left no $output"
    cmp -s "$first/$output" "$second/$output" || differs+=("$output")
done
if [ "${#differs[@]}" -gt 0 ]; then
    for output in "${differs[@]}"; do
        echo "-- $output differs:"
        case "$output" in
            *.exe)
                cmp -l "$first/$output" "$second/$output" | head -n 8
                diff <(i686-w64-mingw32-objdump -p "$first/$output") <(i686-w64-mingw32-objdump -p "$second/$output") | head -n 20
                for folder in "$first" "$second"; do
                    grep -qaF "$folder" "$first/$output" "$second/$output" && echo "   it holds the build folder $folder"
                done ;;
            *.zip) diff <(describe_zip "$first/$output") <(describe_zip "$second/$output") ;;
            *) diff "$first/$output" "$second/$output" | head -n 20 ;;
        esac
    done
    fail "the same commit released in $first and $second (later, in another time zone, $who) differs: ${differs[*]}"
fi
for folder in "$first" "$second"; do
    built=$(cd "$folder/build/i686" && find . -name '*.exe' ! -path '*/CMakeFiles/*' | sort | tr '\n' ' ')
    [ "$built" = "./bin/grant_system_access.exe ./release/grant_system_access.exe " ] ||
        fail "the release in $folder built more than the product: $built"
done
echo "released twice, in two folders, $who: the same executable ($(sha256sum <"$first/${outputs[0]}" | cut -c1-16)...), debug information, archives, checksums and bill of materials; no test program built"

"$source/tests/release/check_release.sh" "$first/build/dist" "$version" "$source" || exit 1
cp -r "$first/build/dist" "$work/unsigned"

# The same release renamed to the plain version of a build on the way (1.1.0 for 1.1.0-dev.N),
# its checksums made anew: the release check refuses it, because its change log has entries under
# [Unreleased].
if [[ "$version" =~ ^([0-9.]+)-dev\.[0-9]+$ ]]; then
    plain="${BASH_REMATCH[1]}"
    mkdir "$work/renamed"
    for file in "$work/unsigned"/*; do
        base=$(basename "$file")
        [[ "$base" == *.sha256 ]] && continue
        cp "$file" "$work/renamed/${base/$version/$plain}"
    done
    for archive in "$work/renamed"/*.zip; do
        (cd "$work/renamed" && sha256sum "$(basename "$archive")" >"$(basename "$archive").sha256")
    done
    if "$source/tests/release/check_release.sh" "$work/renamed" "$plain" "$source" >"$work/renamed.log" 2>&1 ||
        ! grep -q "is a release, but the change log has entries under \[Unreleased\]" "$work/renamed.log"; then
        cat "$work/renamed.log"
        fail "the release check did not refuse the release named $plain while its change log has entries under [Unreleased]"
    fi
    echo "renamed $plain, the release fails the release check: its change log has entries under [Unreleased]"
else
    echo "note: $version is a release; the check of a plain version beside entries under [Unreleased] ran only in version_rule_check"
fi

# An installed tool or library carries the notices and the change log too.
cmake --install "$first/build/i686" --prefix "$work/installed" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "the release's build does not install"; }
docs="$work/installed/share/doc/GrantSystemAccess"
cmp -s "$docs/THIRD-PARTY-NOTICES.txt" "$first/build/i686/THIRD-PARTY-NOTICES.txt" &&
    cmp -s "$docs/LICENSE" "$source/LICENSE" &&
    cmp -s "$docs/CHANGELOG.md" "$source/CHANGELOG.md" ||
    fail "the installed package lacks the notices, the licence or the change log in $docs"
echo "installed: the licence, the notices and the change log under share/doc/GrantSystemAccess"

# The notices leave nothing out unnoticed: a link map naming a file that no package owns, or one
# of a package that is no known component (the machine's own C library), stops them.
native_libgcc=$(gcc -print-file-name=libgcc.a 2>/dev/null)
for case in "unowned|$work/elsewhere/libfoo.a|no Debian package owns it" \
            "unknown|$native_libgcc|belongs to no known component"; do
    IFS='|' read -r what archive expected <<<"$case"
    [ -f "$archive" ] || [ "$what" = unowned ] || { echo "note: no native libgcc.a here; the notices' $what case did not run"; continue; }
    printf 'Archive member included to satisfy reference by file (symbol)\n\n%s(member.o)\n' "$archive" >"$work/$what.map"
    if python3 "$source/cmake/third_party.py" notices --map "$work/$what.map" --product grant_system_access \
            --version "$version" --system win32 --output "$work/$what-notices.txt" >"$work/$what.log" 2>&1 ||
        ! grep -qF "$expected" "$work/$what.log"; then
        cat "$work/$what.log"
        fail "the notices of a link with a file that $expected did not stop with that message"
    fi
done
echo "the notices stop on a linked file that no package owns, and on one that is no known component"

# --- signed with a throw-away key -----------------------------------------------------------------
keys="$work/keys"
mkdir -m 700 "$keys"
# Spaces, quotes and a dollar sign, and a part of its own, so that a search for it finds only it.
password="throw-away \$pass 'word' \"$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')\""
(umask 077 && printf '%s' "$password" >"$keys/password")
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/key.pem" -out "$keys/certificate.pem" -days 2 \
    -subj "/CN=grant_system_access release test" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" >"$work/openssl.log" 2>&1 &&
    openssl pkcs12 -export -inkey "$keys/key.pem" -in "$keys/certificate.pem" -out "$keys/key.p12" \
        -passout "file:$keys/password" >>"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; fail "openssl made no key"; }

mkdir "$work/tmp"
release_in "$first" "$work/signed.log" env TMPDIR="$work/tmp" RELEASE_SIGNING_KEY="$keys/key.p12" \
    RELEASE_SIGNING_PASSWORD="$password"
grep -q '^signing grant_system_access.exe' "$work/signed.log" || { cat "$work/signed.log"; fail "the release did not sign"; }
leaks=$(grep -rlF -- "$password" "$work/signed.log" "$first/build" "$work/tmp")
[ -z "$leaks" ] || fail "the password was written to: $leaks"
[ -z "$(ls -A "$work/tmp")" ] || fail "the release left files in its temporary folder: $(ls -A "$work/tmp")"

"$source/tests/release/check_release.sh" "$first/build/dist" "$version" "$source" || exit 1
signed="$work/signed"
mkdir "$signed"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extract("grant_system_access.exe", sys.argv[2])' \
    "$first/build/dist/$name.zip" "$signed" || fail "cannot unpack the signed archive"
osslsigncode verify -in "$signed/grant_system_access.exe" -CAfile "$keys/certificate.pem" >"$work/verify.log" 2>&1 &&
    grep -q 'Signature verification: ok' "$work/verify.log" || { cat "$work/verify.log"; fail "the signature does not verify"; }
grep -q 'Message digest algorithm *: SHA256' "$work/verify.log" || { cat "$work/verify.log"; fail "not signed with SHA-256"; }
cmp -s "$signed/grant_system_access.exe" "$second/${outputs[0]}" && fail "the signed archive holds the unsigned executable"
# What was signed is the executable that the other clone built: signed here with the same key, it
# has the same Authenticode digest (the hash of the whole file but its checksum and signature).
digest() { sed -n 's/^Current message digest *: *\([0-9A-F]*\).*/\1/p' "$1"; }
osslsigncode sign -pkcs12 "$keys/key.p12" -readpass "$keys/password" -h sha256 -in "$second/${outputs[0]}" \
    -out "$work/rebuilt-signed.exe" >"$work/rebuilt-sign.log" 2>&1 &&
    osslsigncode verify -in "$work/rebuilt-signed.exe" -CAfile "$keys/certificate.pem" >"$work/rebuilt-verify.log" 2>&1 ||
    { cat "$work/rebuilt-sign.log" "$work/rebuilt-verify.log"; fail "cannot sign the other clone's executable"; }
[ -n "$(digest "$work/verify.log")" ] && [ "$(digest "$work/verify.log")" = "$(digest "$work/rebuilt-verify.log")" ] ||
    fail "the signed release's digest '$(digest "$work/verify.log")' is not the other build's '$(digest "$work/rebuilt-verify.log")'"
echo "signed: the signature verifies (SHA-256) and covers the executable the other clone built; the archive, its checksum and its bill of materials hold the signed executable, which passes the product check; the password is in no output or file"

# The signed product as users run it: a folder it can grant and one that is missing, with logging on.
if wine_runs_32bit_programs; then
    key='HKLM\Software\Tavrin\Ostrel'
    saved=$("$WINE" reg query "$key" /v orvosvc_logging /reg:32 2>/dev/null | awk '$1 == "orvosvc_logging" { print $3 }')
    restore() {
        if [ -n "$saved" ]; then
            "$WINE" reg add "$key" /v orvosvc_logging /t REG_DWORD /d "$saved" /f /reg:32 >/dev/null 2>&1
        else
            "$WINE" reg delete "$key" /v orvosvc_logging /f /reg:32 >/dev/null 2>&1
        fi
    }
    trap restore EXIT
    "$WINE" reg add "$key" /v orvosvc_logging /t REG_DWORD /d 1 /f /reg:32 >/dev/null || fail "cannot switch logging on"
    mkdir "$signed/folder"
    "$source/scripts/wine-run" "$signed/grant_system_access.exe" "$("$WINE" winepath -w "$signed/folder")" \
        "$("$WINE" winepath -w "$signed/missing")" >"$work/signed-run.log" 2>&1
    status=$?
    restore
    trap - EXIT
    [ "$status" -eq 0 ] && [ ! -s "$work/signed-run.log" ] ||
        { cat "$work/signed-run.log"; fail "the signed product ended with $status and printed the above"; }
    log="$signed/grant_system_access.log"
    [ -f "$log" ] || fail "the signed product wrote no log"
    [ "$(grep -c 'GrantDirectoryAccessToLocalSystem' "$log")" -eq 2 ] &&
        grep -q 'GrantDirectoryAccessToLocalSystem Failed with error code 2' "$log" ||
        { cat "$log"; fail "the signed product's log does not hold the failed grant of the missing folder alone"; }
    echo "the signed product ran under Wine: exit code 0, and the failed grant of the missing folder in its log"
else
    echo "!! THE SIGNED PRODUCT DID NOT RUN: this machine cannot execute 32-bit programs under Wine."
    echo "!! Its signature was verified and it passed the product check."
fi

# --- a signing that fails, then unsigned again ------------------------------------------------------
if (cd "$first" && scripts/release --signing-key "$keys/key.p12" --signing-password-file "$keys/password" \
        --timestamp-url http://127.0.0.1:9/) >"$work/unreachable.log" 2>&1; then
    cat "$work/unreachable.log"
    fail "signing with a time-stamp server that cannot be reached succeeded"
fi
grep -q 'release: signing failed; nothing was packed' "$work/unreachable.log" ||
    { cat "$work/unreachable.log"; fail "a failed signing does not say so"; }
[ ! -e "$first/build/dist" ] || fail "a failed signing left $first/build/dist"
! grep -qF -- "$password" "$work/unreachable.log" || fail "the failed signing printed the password"
echo "a time-stamp server that cannot be reached fails the signing, which says so and packs nothing"

release_in "$first" "$work/unsigned-again.log" env
for output in "${outputs[@]}"; do
    [[ "$output" == build/dist/* ]] || continue
    cmp -s "$first/$output" "$work/unsigned/$(basename "$output")" ||
        fail "released unsigned after a signed release, $output differs from the first unsigned release"
done
grep -qx 'not signed: no signing key given (RELEASE_SIGNING_KEY or --signing-key)' "$work/unsigned-again.log" ||
    { cat "$work/unsigned-again.log"; fail "an unsigned release does not say so"; }
echo "released unsigned after the signed release: the same bytes as the first time"
