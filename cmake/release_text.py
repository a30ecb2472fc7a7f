#!/usr/bin/env python3
"""The release archive's text files, each with Windows line ends (CRLF) and nothing else.

  release_text.py readme --readme README.md --template tool/README.txt.in --version 1.1.0 --output README.txt
  release_text.py crlf <file> <copy> [<file> <copy> ...]

readme  README.txt from its template: @PRODUCT_VERSION@ becomes the version, a line of "=" under
        the title becomes as long as the title, and a line "{{NAME}}" (indented) becomes the block
        of the repository's README that the line "<!-- readme-txt: NAME -->" marks, each of its
        lines indented as the "{{NAME}}" line is. The README's blocks are the one source of these
        recipes: every marked block goes into README.txt, and every {{NAME}} names a block.
crlf    a copy of each file with CRLF line ends.
"""

import argparse
import re
import sys

MARKED_BLOCK = re.compile(r"^<!-- readme-txt: (\S+) -->\n```[a-z]*\n(.*?)^```$", re.M | re.S)
PLACEHOLDER = re.compile(r"^( *)\{\{(\S+)\}\}$")


def fail(message):
    sys.exit(f"release_text.py: {message}")


def read(path):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    except OSError as e:
        fail(f"cannot read {path}: {e}")
    # One line end whatever the checkout made of the file; a lone CR is no line end of ours.
    text = text.replace("\r\n", "\n")
    if "\r" in text:
        fail(f"{path} holds a carriage return that ends no line")
    return text


def write_crlf(path, text):
    if not text.endswith("\n"):
        text += "\n"
    with open(path, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(text)


def marked_blocks(readme_path):
    """The README's marked blocks by name, each as its lines."""
    blocks = {}
    for name, body in MARKED_BLOCK.findall(read(readme_path)):
        if name in blocks:
            fail(f"{readme_path} marks two blocks {name}")
        blocks[name] = body.rstrip("\n").split("\n")
    return blocks


def readme(args):
    blocks = marked_blocks(args.readme)
    lines = read(args.template).rstrip("\n").split("\n")
    lines[0] = lines[0].replace("@PRODUCT_VERSION@", args.version)
    if len(lines) > 1 and lines[1] and set(lines[1]) == {"="}:
        lines[1] = "=" * len(lines[0])
    out, used = [], set()
    for number, line in enumerate(lines, 1):
        match = PLACEHOLDER.match(line)
        if not match:
            if "{{" in line or "@PRODUCT_VERSION@" in line:
                fail(f"{args.template}:{number}: a placeholder that is not a line of its own: {line}")
            out.append(line)
            continue
        indent, name = match.groups()
        if name not in blocks:
            fail(f"{args.template}:{number}: {args.readme} marks no block {name} (<!-- readme-txt: {name} -->)")
        used.add(name)
        out += [indent + block_line if block_line else "" for block_line in blocks[name]]
    unused = sorted(set(blocks) - used)
    if unused:
        fail(f"{args.template} leaves out the README's blocks {', '.join(unused)}")
    write_crlf(args.output, "\n".join(out))


def crlf(args):
    if not args.files or len(args.files) % 2:
        fail("crlf takes pairs of files: <file> <copy>")
    for source, copy in zip(args.files[::2], args.files[1::2]):
        write_crlf(copy, read(source))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("readme")
    p.add_argument("--readme", required=True)
    p.add_argument("--template", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--output", required=True)
    p.set_defaults(run=readme)
    p = sub.add_parser("crlf")
    p.add_argument("files", nargs="*")
    p.set_defaults(run=crlf)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
