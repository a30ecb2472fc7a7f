#!/usr/bin/env bash
# Checks that a build's version fits the change log it carries, and prints its build number (the
# fourth field of the executable's numeric version):
# - X.Y.Z, a release: the change log's newest section is "## [X.Y.Z] - YYYY-MM-DD" and nothing
#   stands under [Unreleased];
# - X.Y.Z-dev.N, a build on the way to X.Y.Z: the change log has no section for X.Y.Z, its newest
#   release is older, and N is the build number;
# any other mix fails, a plain version with entries under [Unreleased] among them. The build
# number is the commits, up to the checkout's HEAD, since the previous release (the newest dated
# section of another version) was written into the change log, or all of them when there is none;
# or the number given in place of the checkout.
#   check_version.sh <CHANGELOG.md> <version> <git checkout | build number>
set -euo pipefail
changelog="$1"
version="$2"
counted="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }
export LC_ALL=C

[[ "$version" =~ ^([0-9]+\.[0-9]+\.[0-9]+)(-dev\.([0-9]+))?$ ]] ||
    fail "the version '$version' is neither X.Y.Z nor X.Y.Z-dev.N"
release="${BASH_REMATCH[1]}"
on_the_way="${BASH_REMATCH[3]}"
text=$(tr -d '\r' <"$changelog") || fail "cannot read $changelog"

# What stands under [Unreleased] besides blank lines and sub-headings, and the dated releases,
# newest first, each as its header line.
unreleased=$(awk '/^## / { inside = ($0 == "## [Unreleased]"); next } inside && NF && !/^### / { print }' <<<"$text")
releases=$(grep -E '^## \[[0-9]+\.[0-9]+\.[0-9]+\] - [0-9]{4}-[0-9]{2}-[0-9]{2}$' <<<"$text" || true)
version_of() { sed -E 's/^## \[([^]]*)\].*/\1/' <<<"$1"; }
newest=$(version_of "$(head -n 1 <<<"$releases")")
own=$(grep -cF "## [$release] - " <<<"$releases" || true)

if [ -z "$on_the_way" ]; then
    [ -z "$unreleased" ] ||
        fail "the version $version is a release, but the change log has entries under [Unreleased]: $(head -n 1 <<<"$unreleased")"
    [ "$newest" = "$release" ] || fail "the version $version is a release, but the change log's newest release is '$newest'"
else
    [ "$own" -eq 0 ] || fail "the version $version is on the way to $release, which the change log has released already"
    if [ -n "$newest" ]; then
        [ "$(printf '%s\n%s\n' "$newest" "$release" | sort -V | tail -n 1)" = "$release" ] ||
            fail "the version $version leads to $release, older than the change log's newest release $newest"
    fi
fi

# The build number: the commits since the previous release's header was written.
if [[ "$counted" =~ ^[0-9]+$ ]]; then
    build="$counted"
else
    [ "$(git -C "$counted" rev-parse --is-shallow-repository)" = false ] || fail "$counted is a shallow clone: it cannot count"
    previous=$(grep -vF "## [$release] - " <<<"$releases" | head -n 1 || true)
    if [ -z "$previous" ]; then
        build=$(git -C "$counted" rev-list --count HEAD)
    else
        written=$(git -C "$counted" log -1 --format=%H -S"$previous" -- CHANGELOG.md)
        build=0
        [ -z "$written" ] || build=$(git -C "$counted" rev-list --count "$written..HEAD")
    fi
fi
[ -z "$on_the_way" ] || [ "$on_the_way" = "$build" ] ||
    fail "the version $version counts $on_the_way commits since the previous release; they are $build"
echo "$build"
