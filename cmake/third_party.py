#!/usr/bin/env python3
"""What the static link put into the product, from the Debian packages that supplied it.

GNU ld's link map names every archive member it took and every object file it loaded. Each of
those files belongs to a Debian package of the build machine; the package says which component it
is, its version, and (in /usr/share/doc/<package>/copyright) its licence. From that this script
writes
  notices  THIRD-PARTY-NOTICES.txt: the copyright files of those packages, whole, and the licence
           texts they refer to, under a table of the components;
  sbom     an SPDX 2.3 JSON bill of materials: the product, with its checksum, and each component
           it links statically, with its package's version and its licence; the product and
           UtilsLib, the project's own library in it, under the project's licence (LICENSE).
Both are the same bytes for the same executable and packages: nothing in them depends on the
folder, the time or the user of the build (the SBOM's creation time is given, the last commit's).

A file of the link that no package owns and that is not the project's own stops the script: its
notice would be missing.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse
import uuid

# The components a file of the link can belong to: the first entry whose package and file name
# patterns match. Licences are SPDX expressions; a LicenseRef names a licence of the package's
# copyright file ("License:" paragraph) that SPDX has no identifier for. Texts are licences that
# the copyright file only refers to, under /usr/share/common-licenses.
COMPONENTS = [
    {
        "name": "libstdc++",
        "package": r"^g(cc|\+\+)-mingw-w64-",
        "file": r"^lib(std|sup)c\+\+\.a$",
        "summary": "the GCC C++ standard library",
        "licence": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "texts": ["GPL-3"],
    },
    {
        "name": "libgcc",
        "package": r"^gcc-mingw-w64-",
        "file": r"^(libgcc(_eh)?\.a|crt(begin|end)\.o)$",
        "summary": "GCC's low-level runtime: exception unwinding, start-up and helper routines",
        "licence": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "texts": ["GPL-3"],
    },
    {
        "name": "winpthreads",
        "package": r"^mingw-w64-.*-dev$",
        "file": r"^lib(win)?pthread\.a$",
        "summary": "POSIX threads for Windows, which the C++ library's threads and locks use",
        "licence": "MIT AND BSD-3-Clause",
        "texts": [],
    },
    {
        "name": "mingw-w64-crt",
        "package": r"^mingw-w64-.*-dev$",
        "file": r".",
        "summary": "the mingw-w64 runtime: start-up code, C runtime support, the system DLLs' imports",
        "licence": "ZPL-2.1 AND LicenseRef-public-domain AND LicenseRef-Lucent",
        "texts": [],
    },
]

COMMON_LICENSES = "/usr/share/common-licenses"
# The project's own licence, for the tool and the library alike: LICENSE at the top of the sources.
OWN_LICENCE = "MIT"
OWN_LICENCE_FILE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "LICENSE")
OWN_LIBRARY = "UtilsLib"
RULE = "=" * 100


def fail(message):
    sys.exit(f"third_party.py: {message}")


def linked_files(map_path):
    """The absolute paths of the archives that gave members to the link, and of its objects."""
    try:
        with open(map_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        fail(f"cannot read the link map: {e}")
    # "/path/libstdc++.a(member.o)" wherever a member is named; "LOAD /path/crt2.o" for objects.
    # Archives named only in LOAD lines were searched and gave nothing.
    archives = re.findall(r"(?:^|\s)(/[^\s()]+\.a)\(", text, re.MULTILINE)
    objects = re.findall(r"^LOAD (/\S+\.o)$", text, re.MULTILINE)
    if not archives:
        fail(f"{map_path} names no archive member: not a GNU ld map of a static link")
    return sorted({os.path.normpath(p) for p in archives + objects})


def dpkg_owners(paths):
    """Maps each of the paths that a package owns to that package (one dpkg -S for them all)."""
    result = subprocess.run(["dpkg", "-S"] + paths, capture_output=True, text=True)
    owners = {}
    for line in result.stdout.splitlines():
        packages, _, owned = line.partition(": ")
        # "diversion by ..." lines, and directories that several packages share, name no one owner.
        if owned in paths and "," not in packages and not line.startswith("diversion "):
            owners[owned] = packages.strip()
    return owners


def owning_packages(paths, ours):
    """Maps each path to the Debian package that owns it; the project's own files are left out."""
    owners = dpkg_owners(paths)
    # A package lists a file by the path it installed, which may run through a link.
    unowned = {path: os.path.realpath(path) for path in paths if path not in owners}
    if unowned:
        by_real_path = dpkg_owners(sorted(set(unowned.values())))
        for path, real_path in unowned.items():
            if real_path in by_real_path:
                owners[path] = by_real_path[real_path]
            elif not any(real_path.startswith(d + os.sep) for d in ours):
                fail(f"{path} is linked into the product, but no Debian package owns it: its notice is unknown")
    return owners


def package_facts(packages):
    fields = "${binary:Package}\t${Version}\t${Architecture}\t${source:Package}\n"
    result = subprocess.run(["dpkg-query", "-W", "-f", fields] + sorted(packages),
                            capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"dpkg-query: {result.stderr.strip()}")
    facts = {}
    for line in result.stdout.splitlines():
        name, version, arch, source = line.split("\t")
        facts[name] = {"version": version, "arch": arch, "source": source}
    for package in packages:
        if package not in facts:
            # dpkg -S names a package of a foreign architecture as name:arch, dpkg-query may not.
            fail(f"dpkg-query does not know the package {package}")
    return facts


def components(map_path, ours):
    """The components linked into the product, each with its package and the files it gave."""
    owners = owning_packages(linked_files(map_path), ours)
    facts = package_facts(set(owners.values()))
    found = {}
    for path, package in sorted(owners.items()):
        entry = next((c for c in COMPONENTS
                      if re.search(c["package"], package) and re.search(c["file"], os.path.basename(path))), None)
        if entry is None:
            fail(f"{path} (package {package}) is linked into the product, but belongs to no known component: "
                 "add it to COMPONENTS in cmake/third_party.py")
        component = found.setdefault(entry["name"], dict(entry, packages={}, files=[]))
        component["packages"][package] = facts[package]
        component["files"].append(path)
    for component in found.values():
        if len(component["packages"]) != 1:
            fail(f"{component['name']} comes from several packages: {', '.join(sorted(component['packages']))}")
        component["package_name"], component["facts"] = next(iter(component["packages"].items()))
    return [found[name] for name in sorted(found)]


def copyright_file(package):
    path = f"/usr/share/doc/{package}/copyright"
    if not os.path.isfile(path):
        fail(f"the package {package} has no {path}")
    return path


def licence_paragraph(copyright_path, name):
    """The text of the "License: <name>" paragraph of a Debian copyright file (DEP-5)."""
    with open(copyright_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line.strip() == f"License: {name}":
            body = []
            for following in lines[i + 1:]:
                if not following.startswith((" ", "\t")):
                    break
                body.append("" if following.strip() == "." else following.strip())
            if body:
                return "\n".join(body)
    fail(f"{copyright_path} has no text for the licence {name}")


def write_notices(args):
    found = components(args.map, args.ours)
    out = []
    out.append(f"Third-party notices: {args.product} {args.version} ({args.system})")
    out.append("")
    out.append(f"{args.product}.exe is linked statically with the components below, taken from the Debian")
    out.append("packages of the machine that built it. What follows are those packages' copyright files, as")
    out.append("installed (/usr/share/doc/<package>/copyright), and the full texts of the licences they refer")
    out.append("to. A copyright file covers the whole of its package; the table says which of its parts were")
    out.append("linked in.")
    out.append("")
    width = max(len(c["name"]) for c in found)
    for c in found:
        out.append(f"  {c['name']:<{width}}  {c['summary']}")
        out.append(f"  {'':<{width}}  licence: {c['licence']}")
        out.append(f"  {'':<{width}}  from: {c['package_name']} {c['facts']['version']}")
    # One section per distinct copyright file: the GCC packages share theirs.
    sections = {}
    for c in found:
        path = copyright_file(c["package_name"])
        with open(path, encoding="utf-8") as f:
            text = f.read()
        section = sections.setdefault(text, {"paths": [], "names": []})
        if path not in section["paths"]:
            section["paths"].append(path)
        section["names"].append(c["name"])
    for text, section in sections.items():
        out += ["", "", RULE, f"{', '.join(section['names'])}: {', '.join(section['paths'])}", RULE, ""]
        out += text.rstrip("\n").split("\n")
    texts = sorted({t for c in found for t in c["texts"]})
    for name in texts:
        path = os.path.join(COMMON_LICENSES, name)
        users = ", ".join(c["name"] for c in found if name in c["texts"])
        with open(path, encoding="utf-8") as f:
            text = f.read()
        out += ["", "", RULE, f"{name}, the licence of {users}: {path}", RULE, ""]
        out += text.rstrip("\n").split("\n")
    # Windows line ends, as README.txt has, for whatever editor opens it.
    with open(args.output, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(out) + "\n")


def spdx_id(name):
    return "SPDXRef-Package-" + re.sub(r"[^A-Za-z0-9.-]", "-", name.replace("+", "plus"))


def own_copyright():
    """The copyright line of the project's LICENSE, which must be the MIT licence."""
    try:
        with open(OWN_LICENCE_FILE, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        fail(f"cannot read the project's licence: {e}")
    if not text.startswith("MIT License"):
        fail(f"{OWN_LICENCE_FILE} is not the MIT licence that the bill of materials declares")
    line = next((l for l in text.splitlines() if l.startswith("Copyright ")), None)
    if line is None:
        fail(f"{OWN_LICENCE_FILE} has no copyright line")
    return line


def write_sbom(args):
    found = components(args.map, args.ours)
    copyright_text = own_copyright()
    with open(args.exe, "rb") as f:
        exe_sha256 = hashlib.sha256(f.read()).hexdigest()
    created = datetime.datetime.fromtimestamp(args.created, datetime.timezone.utc)
    distro = ""
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            release = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        distro = f"&distro={release.get('ID', 'debian').strip(chr(34))}-{release.get('VERSION_ID', '').strip(chr(34))}"
    except OSError:
        pass
    product_id = spdx_id(args.product)
    packages = [{
        "name": args.product,
        "SPDXID": product_id,
        "versionInfo": args.version,
        "packageFileName": f"{args.product}.exe",
        "supplier": f"Organization: {args.vendor}",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": exe_sha256}],
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": OWN_LICENCE,
        "licenseComments": "LICENSE.txt in the archive; the components below keep their own licences.",
        "copyrightText": copyright_text,
        "primaryPackagePurpose": "APPLICATION",
        "comment": f"The {args.system} executable of {args.archive}, linked statically with the packages below.",
    }, {
        "name": OWN_LIBRARY,
        "SPDXID": spdx_id(OWN_LIBRARY),
        "versionInfo": args.version,
        "supplier": f"Organization: {args.vendor}",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": OWN_LICENCE,
        "copyrightText": copyright_text,
        "description": "the project's own library: the logger, the live registry settings and their threads",
        "primaryPackagePurpose": "LIBRARY",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": product_id},
                     {"spdxElementId": product_id, "relationshipType": "STATIC_LINK",
                      "relatedSpdxElement": spdx_id(OWN_LIBRARY)}]
    extracted = {}
    for c in found:
        facts = c["facts"]
        copyright_path = copyright_file(c["package_name"])
        for ref in re.findall(r"LicenseRef-([A-Za-z0-9.-]+)", c["licence"]):
            extracted.setdefault(ref, {
                "licenseId": f"LicenseRef-{ref}",
                "name": ref,
                "extractedText": licence_paragraph(copyright_path, ref),
                "comment": f"The \"License: {ref}\" paragraph of {copyright_path}.",
            })
        packages.append({
            "name": c["name"],
            "SPDXID": spdx_id(c["name"]),
            "versionInfo": facts["version"],
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "sourceInfo": f"{', '.join(sorted(set(c['files'])))} of the Debian package {c['package_name']} "
                          f"{facts['version']} (source package {facts['source']})",
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": c["licence"],
            "licenseComments": f"As {copyright_path} states it for the parts linked in; "
                               "THIRD-PARTY-NOTICES.txt in the archive holds that file whole.",
            "copyrightText": "NOASSERTION",
            "description": c["summary"],
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": f"pkg:deb/debian/{urllib.parse.quote(c['package_name'])}"
                                    f"@{urllib.parse.quote(facts['version'])}?arch={facts['arch']}{distro}",
            }],
            "primaryPackagePurpose": "LIBRARY",
        })
        relationships.append({"spdxElementId": product_id, "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": spdx_id(c["name"])})
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": os.path.basename(args.output).removesuffix(".spdx.json"),
        # Unique for each executable, and the same for the same one.
        "documentNamespace": f"https://spdx.org/spdxdocs/{args.product}-{args.version}-"
                             f"{uuid.uuid5(uuid.NAMESPACE_URL, 'sha256:' + exe_sha256)}",
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": [f"Organization: {args.vendor}", f"Tool: {args.product}-release-{args.version}"],
            "comment": "Created at the time of the last commit of the sources, so that the same commit gives "
                       "the same document.",
        },
        "documentDescribes": [product_id],
        "packages": packages,
        "relationships": relationships,
    }
    if extracted:
        document["hasExtractedLicensingInfos"] = [extracted[k] for k in sorted(extracted)]
    with open(args.output, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("notices", "sbom"):
        p = sub.add_parser(name)
        p.add_argument("--map", required=True, help="GNU ld's link map of the product")
        p.add_argument("--product", required=True)
        p.add_argument("--version", required=True)
        p.add_argument("--system", required=True, help="win32 or win64")
        p.add_argument("--output", required=True)
        p.add_argument("--ours", action="append", default=[],
                       help="a folder of the project's own files (sources, build), left out")
    sbom = sub.choices["sbom"]
    sbom.add_argument("--exe", required=True, help="the executable as released (signed, when it is)")
    sbom.add_argument("--archive", required=True, help="the name of the release archive")
    sbom.add_argument("--vendor", required=True)
    sbom.add_argument("--created", required=True, type=int, help="seconds since 1970, the last commit's time")
    args = parser.parse_args()
    args.ours = [os.path.realpath(d) for d in args.ours]
    (write_notices if args.command == "notices" else write_sbom)(args)


if __name__ == "__main__":
    main()
