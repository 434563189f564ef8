#!/usr/bin/env python3
"""Every relative link of the project's Markdown files resolves.

    scripts/doc_links.py               checks the Markdown files of the project
    scripts/doc_links.py --root DIR    those under DIR instead

A link `[text](target)` or `![alt](target)` outside code is checked when its
target is relative (no scheme such as https:): the file or folder it names
exists, and an anchor (`#part`, alone or after a Markdown file) is the anchor
of one of that file's headings, made as the rendered page makes it (lower
case, punctuation dropped, spaces as hyphens, -1, -2 ... after repeats).
Prints one line per broken link and exits 1 when there is one.
"""

from __future__ import annotations

import os
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+).*?\1")
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def documents(root: Path) -> list[Path]:
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in (".git", "build") and not d.startswith("build-")]
        found += [Path(folder) / f for f in files if f.endswith(".md")]
    return sorted(found)


def prose_lines(text: str) -> list[tuple[int, str]]:
    """The lines outside fenced code, numbered from 1."""
    out, fenced = [], False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            out.append((number, line))
    return out


def anchor(heading: str) -> str:
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link in a heading: its text
    text = text.replace("`", "").lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path: Path) -> set[str]:
    seen: dict[str, int] = {}
    out = set()
    for _, line in prose_lines(path.read_text()):
        m = HEADING.match(line)
        if m:
            base = anchor(m[2])
            n = seen.get(base, 0)
            out.add(base if n == 0 else f"{base}-{n}")
            seen[base] = n + 1
    return out


def shown(path: Path, root: Path) -> str:
    return str(path.relative_to(root)) if path.is_relative_to(root) else str(path)


def broken_links(path: Path, root: Path) -> list[str]:
    problems = []
    rel = path.relative_to(root)
    for number, line in prose_lines(path.read_text()):
        for m in LINK.finditer(CODE_SPAN.sub("", line)):
            target = m[1]
            if not target or SCHEME.match(target):
                continue
            file_part, _, part = target.partition("#")
            where = (path.parent / file_part).resolve() if file_part else path
            if file_part and not where.exists():
                problems.append(f"{rel}:{number}: the link to '{target}' names no such file")
                continue
            if not part:
                continue
            if where.is_dir() or where.suffix != ".md":
                problems.append(f"{rel}:{number}: the link to '{target}' has an anchor, but '{file_part}' is no Markdown file")
            elif part not in anchors(where):
                problems.append(f"{rel}:{number}: the link to '{target}' names no heading of {shown(where, root)} (no anchor '#{part}')")
    return problems


def main(argv: list[str]) -> int:
    root = ROOT
    if len(argv) == 2 and argv[0] == "--root":
        root = Path(argv[1]).resolve()
    elif argv:
        print(__doc__, file=sys.stderr)
        return 2
    problems = [p for path in documents(root) for p in broken_links(path, root)]
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
