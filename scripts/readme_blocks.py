#!/usr/bin/env python3
"""Runs every command block of the READMEs as written, so that one that fails fails.

    scripts/readme_blocks.py BUILD_DIR README.md...

A README's fenced blocks each say what they hold:

    ```sh  (or bash)   commands: each block runs in its own bash, under
                       `set -e -o pipefail`, stdin /dev/null
    ```python          Python: the blocks of one README run in order in one
                       interpreter, as in a notebook (names defined by an
                       earlier block are there)
    ```text            what a command prints, or other text: not run

and blocks between the markers of scripts/doc_blocks.py (made blocks and the
examples it checks) are that script's. A block that cannot run in a test
(installing with apt, the main job or the test command itself) has on the
line before it

    <!-- not run as a test: WHY -->

and WHY is required. Every other block runs, in the order of its README, in
a fresh folder for that README that stands for the project root: it links each
top-level entry of the tree but `build` and the CMake project files, and
`build/default` to BUILD_DIR. (A block that would configure the tree there
fails, instead of having BUILD_DIR configured from a folder that goes away.)
The environment is the one `source scripts/env.sh BUILD_DIR` makes (vorsa on
PATH, the Python package on PYTHONPATH, VORSA_PYTHON); the Python blocks run
in VORSA_PYTHON, which this script runs itself in.

Prints a line per block; exits 1 when a block fails or a fence or mark is
wrong, naming its line.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^(\s*)(```|~~~)\s*(\S*)")
MARK = re.compile(r"^<!-- not run as a test:(?P<why>.*)-->$")
DOC_BLOCKS = re.compile(r"^<!-- (made by|checked by) scripts/doc_blocks\.py")
DOC_BLOCKS_END = "<!-- end of made block -->"
RUN = {"sh": "sh", "bash": "sh", "python": "python"}
SHOWN = {"text"}
# How long one block may take.
BLOCK_SECONDS = 600
ENV_MARK = "VORSA_README_BLOCKS_ENV"
# What the scratch root does not link: the builds, the history, and what
# would let a block configure the tree from the scratch root.
LEFT_OUT = {".git", "build", "CMakeLists.txt", "CMakePresets.json"}


class Block:
    def __init__(self, kind: str, line: int, body: list[str], why: str | None):
        self.kind, self.line, self.body, self.why = kind, line, body, why


def blocks_of(text: str, where: str) -> tuple[list[Block], list[str]]:
    """The fenced blocks outside doc_blocks.py's markers, and what is wrong with the fences and marks."""
    lines = text.split("\n")
    found, wrong = [], []
    i, why, why_line = 0, None, 0
    while i < len(lines):
        line = lines[i]
        if DOC_BLOCKS.match(line):
            end = next((j for j in range(i + 1, len(lines)) if lines[j] == DOC_BLOCKS_END), len(lines))
            i = end + 1
            continue
        mark = MARK.match(line.strip())
        if mark:
            why, why_line = mark["why"].strip(), i + 1
            if not why:
                wrong.append(f"{where}:{i + 1}: a block not run as a test says why after the colon")
            i += 1
            continue
        fence = FENCE.match(line)
        if not fence:
            if why is not None and line.strip():
                wrong.append(f"{where}:{why_line}: the mark is not followed by a block")
                why = None
            i += 1
            continue
        lang = fence[3]
        end = next((j for j in range(i + 1, len(lines)) if lines[j].strip().startswith(fence[2])), None)
        if end is None:
            wrong.append(f"{where}:{i + 1}: a fence that is not closed")
            break
        indent = len(fence[1])
        body = [b[indent:] if b[:indent].strip() == "" else b for b in lines[i + 1:end]]
        if lang in RUN:
            found.append(Block(RUN[lang], i + 2, body, why))
        elif lang in SHOWN:
            if why is not None:
                wrong.append(f"{where}:{why_line}: a ```{lang} block is never run: it needs no mark")
        else:
            wrong.append(f"{where}:{i + 1}: a block says what it holds: ```sh or ```python (run), "
                         f"```text (shown, not run)" + (f", not ```{lang}" if lang else ""))
        why = None
        i = end + 1
    return found, wrong


def env_of(build: Path) -> dict[str, str]:
    """The environment `source scripts/env.sh BUILD` makes."""
    done = subprocess.run(["bash", "-c", 'source "$0" "$1" && env -0', str(ROOT / "scripts" / "env.sh"), str(build)],
                          capture_output=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"error: source scripts/env.sh {build} failed: {done.stderr.decode().strip()}")
    env = dict(item.split("=", 1) for item in done.stdout.decode().split("\0") if "=" in item)
    env[ENV_MARK] = "1"
    return env


def fresh_root(build: Path) -> Path:
    """A folder that stands for the project root: the tree's entries linked, build/default the build."""
    root = Path(tempfile.mkdtemp(prefix="readme-blocks-"))
    for entry in ROOT.iterdir():
        if entry.name not in LEFT_OUT and not entry.name.startswith("build-"):
            os.symlink(entry, root / entry.name)
    (root / "build").mkdir()
    os.symlink(build, root / "build" / "default")
    return root


def run_sh(block: Block, cwd: Path) -> tuple[bool, str]:
    script = "set -e -o pipefail\n" + "\n".join(block.body) + "\n"
    try:
        done = subprocess.run(["bash", "-c", script], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=BLOCK_SECONDS, check=False)
    except subprocess.TimeoutExpired as e:
        return False, f"did not end within {BLOCK_SECONDS} s\n{(e.output or b'').decode(errors='replace')}"
    output = done.stdout.decode(errors="replace")
    return done.returncode == 0, output + ("" if done.returncode == 0 else f"exit status {done.returncode}\n")


def run_python(block: Block, namespace: dict, where: str) -> tuple[bool, str]:
    # Line numbers in a traceback are the README's.
    code = "\n" * (block.line - 1) + "\n".join(block.body) + "\n"
    try:
        exec(compile(code, where, "exec"), namespace)  # noqa: S102 - the README's own code, as a reader runs it
    except BaseException:  # noqa: BLE001 - whatever it raises is the block's failure
        return False, traceback.format_exc()
    return True, ""


def run_readme(build: Path, readme: Path) -> int:
    """Runs the blocks of one README; the number of blocks wrong or failed."""
    where = str(readme.relative_to(ROOT)) if readme.is_relative_to(ROOT) else str(readme)
    blocks, wrong = blocks_of(readme.read_text(), where)
    for w in wrong:
        print(f"error: {w}", file=sys.stderr)
    root = fresh_root(build)
    failed = len(wrong)
    namespace: dict = {"__name__": "__main__"}
    try:
        os.chdir(root)
        for block in blocks:
            label = f"{where}:{block.line}: {block.kind} block"
            if block.why is not None:
                print(f"{label} not run: {block.why}")
                continue
            start = time.monotonic()
            sys.stdout.flush()
            ok, output = run_sh(block, root) if block.kind == "sh" else run_python(block, namespace, where)
            seconds = time.monotonic() - start
            if ok:
                print(f"{label} ran ({seconds:.1f} s)")
            else:
                failed += 1
                print(f"error: {label} failed as written ({seconds:.1f} s):", file=sys.stderr)
                print("".join(f"    {b}\n" for b in block.body) + output, file=sys.stderr)
    finally:
        os.chdir("/")
        shutil.rmtree(root, ignore_errors=True)
    print(f"{where}: {len(blocks)} blocks, {failed} wrong or failed")
    return failed


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = Path(argv[0]).resolve()
    if os.environ.get(ENV_MARK) != "1":
        # Once more, in the environment of scripts/env.sh and its interpreter.
        env = env_of(build)
        python = env.get("VORSA_PYTHON") or sys.executable
        os.execve(python, [python, __file__, *argv], env)
    readmes = [Path(r).resolve() for r in argv[1:]]
    failed = sum(run_readme(build, readme) for readme in readmes)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
