#!/usr/bin/env python3
"""The version of one build, from the change log and the number of the next release.

  version.py --changelog CHANGELOG.md --version 1.1.0 --source <git checkout> [--commits N]

--version is the number of the release being prepared (project() in CMakeLists.txt). Prints
three kinds of lines: the product's version, the build number, and then the files of the git
checkout whose change means a new commit (for CMake to configure again):
  1.1.0         the release itself: the change log's newest section is "## [1.1.0] - <date>",
                and [Unreleased] holds nothing
  1.1.0-dev.12  a build on the way to it: the change log has no section for 1.1.0 yet
The build number is the fourth field of the executable's numeric file version (1.1.0.12): the
commits since the previous release was written into the change log (the newest dated section of
another version: the commit that wrote its header line last), up to this one; all commits if
there is none. For a build on the way it is the N of -dev.N. It only grows from one build to the
next of the same line, the release's included, so that an installer, which compares file
versions, takes every later build for a newer one. A clone with the history gives the same
number anywhere; a shallow one cannot count and is refused. --commits gives the number where the
sources are no git checkout.

Any other mix stops the build with a message: entries under [Unreleased] after the section of
--version (the next release needs a higher number), a section of --version that is not the
newest, a newest release higher than --version, headers out of order or of another form.
"""

import argparse
import os
import re
import subprocess
import sys

HEADER = re.compile(r"^## \[(?P<name>[^\]]+)\](?: - (?P<date>\d{4}-\d{2}-\d{2}))?\s*$")
NUMBER = re.compile(r"^(\d+)\.(\d+)\.(\d+)$")
# The version resource holds each field in 16 bits.
LARGEST_BUILD_NUMBER = 65535


def fail(message):
    sys.exit(f"version.py: {message}")


def parse_number(text, what):
    match = NUMBER.match(text)
    if not match:
        fail(f"{what} '{text}' is not a version of the form MAJOR.MINOR.PATCH")
    return tuple(int(part) for part in match.groups())


def read_changelog(path):
    """Returns (whether [Unreleased] holds entries, [(version tuple, header line), ...] newest first)."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        fail(f"cannot read the change log: {e}")
    unreleased_entries = False
    releases = []
    section = None
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            match = HEADER.match(line)
            if not match:
                fail(f"{path}:{number}: '{line}' is neither '## [Unreleased]' nor '## [X.Y.Z] - YYYY-MM-DD'")
            if match["name"] == "Unreleased":
                if match["date"] or releases or section is not None:
                    fail(f"{path}:{number}: [Unreleased] comes first, once, without a date")
                section = "Unreleased"
                continue
            if not match["date"]:
                fail(f"{path}:{number}: the release {match['name']} has no date (## [X.Y.Z] - YYYY-MM-DD)")
            version = parse_number(match["name"], f"{path}:{number}: the section")
            if releases and version >= releases[-1][0]:
                fail(f"{path}:{number}: {match['name']} is not older than the section above it")
            releases.append((version, line))
            section = match["name"]
        elif section == "Unreleased" and line.strip() and not line.startswith("### "):
            unreleased_entries = True
    return unreleased_entries, releases


def git(source, *arguments):
    result = subprocess.run(["git", "-C", source, *arguments], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"git {' '.join(arguments)} failed in {source}: {result.stderr.strip()} "
             "(where the sources are no git checkout, give the build number: -DVERSION_BUILD_NUMBER=<n>)")
    return result.stdout.strip()


def commits_since(source, changelog, header):
    """The commits since the one that last wrote header into the change log, or all of them."""
    if git(source, "rev-parse", "--is-shallow-repository") == "true":
        fail(f"{source} is a shallow clone, which cannot count the commits since the last release: "
             "git fetch --unshallow")
    if header is None:
        return int(git(source, "rev-list", "--count", "HEAD"))
    path = os.path.relpath(os.path.abspath(changelog), os.path.abspath(source))
    written = git(source, "log", "-1", "--format=%H", f"-S{header}", "--", path)
    if not written:
        return 0  # written into the working tree, not committed yet
    return int(git(source, "rev-list", "--count", f"{written}..HEAD"))


def watched_files(source):
    """HEAD, its log and the branch it names: a commit, a checkout or a reset changes one of them."""
    names = ["HEAD", "logs/HEAD"]
    branch = subprocess.run(["git", "-C", source, "symbolic-ref", "-q", "HEAD"], capture_output=True, text=True)
    if branch.returncode == 0:
        names.append(branch.stdout.strip())
    arguments = [part for name in names for part in ("--git-path", name)]
    paths = git(source, "rev-parse", "--path-format=absolute", *arguments).splitlines()
    return [p for p in paths if os.path.isfile(p)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--changelog", required=True)
    parser.add_argument("--version", required=True, help="the number of the release being prepared")
    parser.add_argument("--source", help="the git checkout that counts the commits")
    parser.add_argument("--commits", type=int, help="the build number, where there is no git checkout")
    args = parser.parse_args()
    if (args.source is None) == (args.commits is None):
        fail("give either --source or --commits")

    version = parse_number(args.version, "the release number")
    unreleased_entries, releases = read_changelog(args.changelog)
    newest = releases[0][0] if releases else None
    if any(v == version for v, _ in releases[1:]):
        fail(f"{args.changelog} has a section for {args.version}, but not as its newest")
    if newest is not None and newest > version:
        fail(f"the newest release in {args.changelog} is {'.'.join(map(str, newest))}, later than {args.version}")
    released = newest == version
    if released and unreleased_entries:
        fail(f"{args.changelog} has entries under [Unreleased] after the section of {args.version}: "
             "raise the version in CMakeLists.txt (project) to that of the next release")

    previous = next((header for v, header in releases if v != version), None)
    if args.commits is not None:
        build = args.commits
    else:
        build = commits_since(args.source, args.changelog, previous)
    if not 0 <= build <= LARGEST_BUILD_NUMBER:
        fail(f"the build number {build} does not fit the version resource (0 to {LARGEST_BUILD_NUMBER})")

    print(args.version if released else f"{args.version}-dev.{build}")
    print(build)
    if args.source is not None:
        for path in watched_files(args.source):
            print(path)


if __name__ == "__main__":
    main()
