#!/usr/bin/env bash
# The build's version and the change log, on a table of change logs: what the build takes for its
# version (cmake/version.py, which the configuration runs) and what the release check accepts
# (tests/release/check_version.sh): 1.1.0-dev.N while 1.1.0 is on the way, 1.1.0 once the change
# log's newest section is 1.1.0; every other mix refused by both, a plain version with entries
# under [Unreleased] among them. Then in a git repository made here: N counts the commits since
# the previous release was written into the change log, the same in a clone, and a shallow clone
# is refused.
#   version_rule_test.sh <source folder>
set -uo pipefail
source=$(cd "$1" && pwd)
export LC_ALL=C
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The parts the change logs are made of.
declare -A part=(
    [U]=$'## [Unreleased]\n\n### Changed\n\n- Something an administrator sees.\n'
    [U0]=$'## [Unreleased]\n\n### Changed\n'
    [R100]=$'## [1.0.0] - 2026-12-17\n\n### Added\n\n- The tool.\n'
    [R110]=$'## [1.1.0] - 2027-02-01\n\n- More.\n'
    [R120]=$'## [1.2.0] - 2027-05-01\n\n- Later.\n'
    [BAD]=$'## 1.1.0 - 2027-02-01\n\n- No brackets.\n'
    [UNDATED]=$'## [1.1.0]\n\n- No date.\n'
)
changelog_of() {
    local name
    printf '# Changelog\n\nWhat changed.\n\n'
    for name in $1; do printf '%s\n' "${part[$name]}"; done
}
version_py() { python3 "$source/cmake/version.py" "$@" 2>&1; }
check_version() { "$source/tests/release/check_version.sh" "$@" 2>&1; }

# The change log's parts | the release number in CMakeLists.txt | what the build takes, with 7
# commits since the previous release ("refused": the configuration stops) | versions the release
# check accepts | versions it refuses.
cases=(
    "U R100|1.1.0|1.1.0-dev.7|1.1.0-dev.7|1.1.0 1.1.0-dev.6 1.0.0 1.0.0-dev.7 1.1.0-dev 1.1.0.7"
    "U0 R100|1.1.0|1.1.0-dev.7|1.1.0-dev.7|1.1.0"
    "R100|1.1.0|1.1.0-dev.7|1.1.0-dev.7 1.0.0|1.1.0"
    "U0 R110 R100|1.1.0|1.1.0|1.1.0|1.1.0-dev.7 1.0.0 1.2.0"
    "R110 R100|1.1.0|1.1.0|1.1.0|1.1.0-dev.7"
    "U R110 R100|1.1.0|refused|1.2.0-dev.7|1.1.0 1.1.0-dev.7"
    "U R110 R100|1.2.0|1.2.0-dev.7|1.2.0-dev.7|1.2.0 1.1.0"
    "U R120 R100|1.1.0|refused|1.3.0-dev.7|1.1.0-dev.7 1.1.0"
    "U R120 R110|1.1.0|refused||1.1.0"
    "U R100 R110|1.1.0|refused||"
    "U BAD R100|1.1.0|refused||"
    "U UNDATED R100|1.1.0|refused||"
    "U|1.0.0|1.0.0-dev.7|1.0.0-dev.7|1.0.0"
)
checked=0
for case in "${cases[@]}"; do
    IFS='|' read -r parts number expected accepted refused <<<"$case"
    changelog="$work/CHANGELOG.md"
    changelog_of "$parts" >"$changelog"
    got=$(version_py --changelog "$changelog" --version "$number" --commits 7)
    status=$?
    if [ "$expected" = refused ]; then
        [ "$status" -ne 0 ] || fail "the build took [$parts] with release number $number as $got; it must refuse it"
        grep -q '^version.py: ' <<<"$got" || fail "the build refused [$parts] without saying why: $got"
    else
        [ "$status" -eq 0 ] && [ "$got" = "$expected"$'\n'7 ] ||
            fail "the build took [$parts] with release number $number as '$got', not $expected (build 7)"
    fi
    for version in $accepted; do
        got=$(check_version "$changelog" "$version" 7) && [ "$got" = 7 ] ||
            fail "the release check refused $version with the change log [$parts]: $got"
    done
    for version in $refused; do
        got=$(check_version "$changelog" "$version" 7) && fail "the release check accepted $version with the change log [$parts]"
        grep -q '^FAIL: ' <<<"$got" || fail "the release check refused $version with [$parts] without saying why: $got"
    done
    # Windows line ends, as the archive carries the change log, change nothing.
    sed 's/$/\r/' "$changelog" >"$work/crlf.md"
    for version in $accepted; do
        check_version "$work/crlf.md" "$version" 7 >/dev/null || fail "the release check refused $version with [$parts] in CRLF"
    done
    checked=$((checked + 1))
done
echo "$checked change logs: the build's version and the release check agree; a plain version with entries under [Unreleased] and the other mixes are refused"

# --- counted by git ------------------------------------------------------------------------------
repo="$work/repo"
git init -q "$repo" || fail "git init"
commit() {
    git -C "$repo" add -A && git -C "$repo" -c user.name=test -c user.email=test@example.com commit -q -m "$1" ||
        fail "git commit in $repo"
}
both_say() {  # <folder> <release number> <version> <build>
    local got
    got=$(version_py --changelog "$1/CHANGELOG.md" --version "$2" --source "$1" | head -n 2)
    [ "$got" = "$3"$'\n'"$4" ] || fail "in $1 at $(git -C "$1" log -1 --format=%s) the build says '$got', not $3 (build $4)"
    got=$(check_version "$1/CHANGELOG.md" "$3" "$1") && [ "$got" = "$4" ] ||
        fail "in $1 the release check counts '$got', not $4, for $3"
}
changelog_of "U R100" >"$repo/CHANGELOG.md"
echo a >"$repo/file"
commit "the release 1.0.0, with work since"
both_say "$repo" 1.1.0 1.1.0-dev.0 0
for n in 1 2 3; do
    echo "$n" >"$repo/file"
    commit "work $n"
done
both_say "$repo" 1.1.0 1.1.0-dev.3 3
check_version "$repo/CHANGELOG.md" 1.1.0-dev.2 "$repo" >/dev/null && fail "the release check accepted dev.2 after 3 commits"
# The section's header written into the working tree, not yet committed: no commit since.
changelog_of "U0 R110 R100" >"$repo/CHANGELOG.md"
both_say "$repo" 1.1.0 1.1.0 3
commit "the release 1.1.0"
both_say "$repo" 1.1.0 1.1.0 4
changelog_of "U R110 R100" >"$repo/CHANGELOG.md"
commit "work after the release, the number not raised"
version_py --changelog "$repo/CHANGELOG.md" --version 1.1.0 --source "$repo" >/dev/null &&
    fail "the build took entries under [Unreleased] after the release of 1.1.0 for 1.1.0"
both_say "$repo" 1.2.0 1.2.0-dev.1 1
git clone -q "file://$repo" "$work/clone" || fail "git clone"
both_say "$work/clone" 1.2.0 1.2.0-dev.1 1
git clone -q --depth 1 "file://$repo" "$work/shallow" || fail "git clone --depth 1"
got=$(version_py --changelog "$work/shallow/CHANGELOG.md" --version 1.2.0 --source "$work/shallow") &&
    fail "the build counted in a shallow clone: $got"
grep -q 'shallow' <<<"$got" || fail "the build refused a shallow clone without saying so: $got"
check_version "$work/shallow/CHANGELOG.md" 1.2.0-dev.1 "$work/shallow" >/dev/null &&
    fail "the release check counted in a shallow clone"
echo "counted by git: 0 and 3 commits after 1.0.0's section, 4 at 1.1.0's release, 1 after it; the same in a clone; a shallow clone refused"
