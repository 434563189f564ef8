#!/usr/bin/env python3
"""The parts of the documents that are made from the code, not written by hand.

A made block is the lines between a begin marker and an end marker:

    <!-- made by scripts/doc_blocks.py from `SOURCE`; do not edit by hand -->
    ...
    <!-- end of made block -->

where SOURCE is one of

    vorsa help CMD             the command's help, as a text block, without
                               -h and --help-all, without the options whose
                               help an earlier block of the document shows
                               (named on a last line, "as above: ...") and
                               without its examples (the document has its own)
    vorsa check --list         the table of checks
    CMakePresets.json          the table of configure presets
    scripts/ci-matrix.sh --list  the table of CI steps

An example is the lines between an example marker and the end marker:

    <!-- checked by scripts/doc_blocks.py: the output of each command shown -->
    ```console
    $ vorsa eval dolvy_module.so --param Sodtok=2
    error: parameters Sdolvy and g are not given: ...
    ```
    <!-- end of made block -->

Its `$ ` lines (with the lines a trailing backslash continues) are commands,
written by hand; everything after a command up to the next one is made: what
the command prints, stdout and stderr as they come. The commands of one
example run in order in one bash, in a scratch folder of their own that holds
a link to each --with file under its own name, with VORSA's folder first on
PATH. A fenced block with a `$ vorsa` line outside an example is an error: an
output shown in a document is checked or not shown.

    scripts/doc_blocks.py [--with FILE ...] VORSA          rewrites every block
    scripts/doc_blocks.py [--with FILE ...] --check VORSA  exits 1 when one differs
    scripts/doc_blocks.py --root DIR ...                   the Markdown files under DIR instead

Every Markdown file of the project (outside build folders) is read; a file is
written only when one of its blocks changed, beside itself and renamed over
itself (through a symbolic link to its target).
"""

from __future__ import annotations

import difflib
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BEGIN = re.compile(r"^<!-- made by scripts/doc_blocks\.py from `(?P<source>[^`]+)`; do not edit by hand -->$")
EXAMPLE = "<!-- checked by scripts/doc_blocks.py: the output of each command shown -->"
END = "<!-- end of made block -->"
FENCE = re.compile(r"^\s*(```|~~~)")
# How long the commands of one example may take together.
EXAMPLE_SECONDS = 300


def run(argv: list[str]) -> str:
    done = subprocess.run(argv, cwd=ROOT, capture_output=True, text=True, check=False)
    if done.returncode != 0 or not done.stdout.strip():
        raise SystemExit(f"error: {' '.join(argv)} failed (exit {done.returncode}): {done.stderr.strip()}")
    return done.stdout


def table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def checks_table(vorsa: str) -> str:
    rows = []
    for line in run([vorsa, "check", "--list"]).splitlines():
        ident, _, what = line.partition(" ")
        rows.append([f"`{ident}`", what.strip()])
    return table(["id", "what it proves"], rows)


def presets_table() -> str:
    presets = json.loads((ROOT / "CMakePresets.json").read_text())
    configure = {p["name"]: p for p in presets["configurePresets"]}
    builds = {p["name"]: p for p in presets.get("buildPresets", [])}
    tests = {p["name"]: p for p in presets.get("testPresets", [])}

    def resolved(preset: dict, key: str, among: dict) -> dict:
        # What `key` holds after inheritance: later parents and the preset win.
        out: dict = {}
        for parent in preset.get("inherits", []):
            out.update(resolved(among[parent], key, among))
        out.update(preset.get(key, {}))
        return out

    def label_filter(preset: dict) -> dict:
        f = resolved(preset, "filter", tests)
        return {k: f[k]["label"].strip("^$").replace("|", " or ") for k in ("include", "exclude") if "label" in f.get(k, {})}

    rows = []
    for name, p in configure.items():
        if p.get("hidden"):
            continue
        cache = resolved(p, "cacheVariables", configure)
        compiler = {"g++": "GCC", "clang++": "Clang"}.get(cache.get("CMAKE_CXX_COMPILER", ""), "the default compiler")
        build_type = cache.get("CMAKE_BUILD_TYPE", "")
        flags = " ".join(x for x in (cache.get(f"CMAKE_CXX_FLAGS_{build_type.upper()}", ""), cache.get("CMAKE_CXX_FLAGS", "")) if x)
        options = ", ".join(f"`{k}={v}`" for k, v in cache.items() if k.startswith("VORSA_"))
        what = f"{compiler}, `{flags}`" + (f", {options}" if options else "")
        targets = builds.get(name, {}).get("targets")
        built = ", ".join(f"`{t}`" for t in targets) if targets else "everything it configures"
        if name not in tests:
            runs = "—"
        else:
            f = label_filter(tests[name])
            runs = f"the tests labelled {f['include']}" if "include" in f else "every test"
            if "exclude" in f:
                runs += f" but those labelled {f['exclude']}"
        rows.append([f"`{name}`", p.get("displayName", ""), what, built, runs])
    return table(["preset", "what it is", "compiler, flags, options", "builds", "`ctest --preset` runs"], rows)


def ci_steps_table() -> str:
    rows = []
    for line in run(["bash", "scripts/ci-matrix.sh", "--list"]).splitlines():
        step, _, what = line.partition(" ")
        rows.append([f"`{step}`", what.strip()])
    return table(["step", "what it does"], rows)


def help_text(text: str, shown: set[str]) -> str:
    """A command's help without the options of `shown`, adding its own to it, and without its examples."""
    out, entries, section = [], [], None
    lines = text.rstrip("\n").split("\n")
    if "Examples:" in lines:
        lines = lines[:lines.index("Examples:")]
        while lines and lines[-1] == "":
            lines.pop()
    for line in lines:
        if line.endswith(":") and not line.startswith(" "):
            section = line
        if section == "Options:" and line.startswith("  -"):
            entries.append([line])
        elif section == "Options:" and line.startswith("     ") and entries:
            entries[-1].append(line)
        else:
            if section == "Options:" and line == "":
                out += flush_options(entries, shown)
                entries, section = [], None
            out.append(line)
    out += flush_options(entries, shown)
    return "\n".join(out)


def flush_options(entries: list[list[str]], shown: set[str]) -> list[str]:
    out, repeated = [], []
    for entry in entries:
        flag = entry[0].split()[0]
        if flag in ("-h,--help", "--help-all"):
            continue
        key = " ".join(" ".join(entry).split())
        if key in shown:
            repeated.append(flag)
            continue
        shown.add(key)
        out += entry
    if repeated:
        out.append("  as above: " + ", ".join(repeated))
    return out


def made(source: str, vorsa: str, shown: set[str]) -> str:
    words = source.split()
    if words[:2] == ["vorsa", "help"] and len(words) == 3:
        return "```text\n" + help_text(run([vorsa, "help", words[2]]), shown) + "\n```"
    if words == ["vorsa", "check", "--list"]:
        return checks_table(vorsa)
    if words == ["CMakePresets.json"]:
        return presets_table()
    if words == ["scripts/ci-matrix.sh", "--list"]:
        return ci_steps_table()
    raise SystemExit(f"error: no way to make a block from `{source}`")


def commands_of(body: list[str], where: str) -> list[tuple[list[str], list[str]]]:
    """Each command of a fenced block (its lines) with the output shown after it."""
    if len(body) < 2 or not FENCE.match(body[0]) or not FENCE.match(body[-1]):
        raise SystemExit(f"error: {where}: an example is one fenced block")
    shown: list[tuple[list[str], list[str]]] = []
    lines, i = body[1:-1], 0
    while i < len(lines):
        if lines[i].startswith("$ "):
            command = [lines[i]]
            while command[-1].endswith("\\") and i + 1 < len(lines):
                i += 1
                command.append(lines[i])
            shown.append((command, []))
        elif not shown:
            raise SystemExit(f"error: {where}: an example starts with a command ($ ...)")
        else:
            shown[-1][1].append(lines[i])
        i += 1
    return shown


def example(body: list[str], vorsa: str, files: list[str], where: str, notes: list[str]) -> list[str]:
    shown = commands_of(body, where)
    mark = f"--- doc_blocks {secrets.token_hex(8)} ---"
    script = ["exec 2>&1"]
    for n, (command, _) in enumerate(shown):
        script.append(f"printf '\\n%s\\n' '{mark} {n}'")
        script.append("\n".join(command)[2:])
    scratch = tempfile.mkdtemp(prefix="doc-example-")
    try:
        for f in files:
            os.symlink(os.path.abspath(f), os.path.join(scratch, os.path.basename(f)))
        env = dict(os.environ, PATH=os.path.dirname(vorsa) + os.pathsep + os.environ.get("PATH", ""), LC_ALL="C")
        done = subprocess.run(["bash", "-c", "\n".join(script)], cwd=scratch, env=env, stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=EXAMPLE_SECONDS, check=False)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    printed: list[list[str]] = [[] for _ in shown]
    current = None
    for line in done.stdout.decode(errors="backslashreplace").split("\n"):
        if line.startswith(mark + " "):
            current = int(line[len(mark) + 1:])
        elif current is not None:
            printed[current].append(line)
    out = [body[0]]
    for (command, old), new in zip(shown, printed):
        for lines in (old, new):
            while lines and lines[-1] == "":
                lines.pop()
        if old != new:
            notes.append(f"{where}: the output shown for `{command[0][2:]}` is not what it prints")
        out += command + new
    return out + [body[-1]]


def unchecked_examples(lines: list[str], where: str) -> list[str]:
    """The `$ vorsa` lines in fenced blocks outside examples."""
    found, fenced, inside = [], False, False
    for number, line in enumerate(lines, 1):
        if line == EXAMPLE:
            inside = True
        elif line == END:
            inside = False
        elif FENCE.match(line):
            fenced = not fenced
        elif fenced and not inside and line.startswith("$ vorsa"):
            found.append(f"{where}:{number}: an example of vorsa's output that nothing checks: put it in an example block")
    return found


def documents(root: Path) -> list[Path]:
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in (".git", "build") and not d.startswith("build-")]
        found += [Path(folder) / f for f in files if f.endswith(".md")]
    return sorted(found)


def rewrite(text: str, vorsa: str, files: list[str], where: Path, notes: list[str]) -> str:
    out, lines, i = [], text.split("\n"), 0
    shown: set[str] = set()
    while i < len(lines):
        out.append(lines[i])
        m = BEGIN.match(lines[i])
        is_example = lines[i] == EXAMPLE
        i += 1
        if not m and not is_example:
            continue
        end = next((j for j in range(i, len(lines)) if lines[j] == END), None)
        what = "an example" if is_example else f"a made block from `{m['source']}`"
        if end is None:
            raise SystemExit(f"error: {where}: {what} has no end marker")
        if is_example:
            out += example(lines[i:end], vorsa, files, f"{where}:{i}", notes)
        else:
            out.append(made(m["source"], vorsa, shown))
        i = end
    return "\n".join(out)


def replace(path: Path, text: str) -> None:
    target = path.resolve()
    fd, tmp = tempfile.mkstemp(prefix=f".{target.name}.", dir=target.parent)
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(tmp, target.stat().st_mode & 0o7777)
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv: list[str]) -> int:
    args = list(argv)
    root = ROOT
    files: list[str] = []
    while len(args) >= 2 and args[0] in ("--root", "--with"):
        if args[0] == "--root":
            root = Path(args[1]).resolve()
        else:
            files.append(args[1])
        args = args[2:]
    check = bool(args) and args[0] == "--check"
    args = args[1:] if check else args
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    vorsa = os.path.abspath(args[0])
    stale = 0
    for path in documents(root):
        text = path.read_text()
        rel = path.relative_to(root)
        unchecked = unchecked_examples(text.split("\n"), str(rel))
        for line in unchecked:
            print(line, file=sys.stderr)
        stale += len(unchecked)
        notes: list[str] = []
        new = rewrite(text, vorsa, files, rel, notes)
        if new == text:
            continue
        if check:
            stale += 1
            for note in notes:
                print(note, file=sys.stderr)
            print(f"{rel}: a made block differs from its source; run scripts/doc_blocks.py VORSA", file=sys.stderr)
            sys.stderr.writelines(difflib.unified_diff(text.splitlines(True), new.splitlines(True), str(rel), "made"))
        else:
            replace(path, new)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
