#!/usr/bin/env python3
"""Checks the lock annotations (base/mutex.h) of the named targets with
clang's thread safety analysis.

Usage: thread_safety.py CLANG BUILD_DIR TARGET...

Each translation unit of the targets, as compile_commands.json in BUILD_DIR
lists it for g++, is run through clang in syntax-only mode with
-Wthread-safety as an error and every other warning off: the g++ build stays
the one that builds, this pass only reads. Exits 1 when a unit fails.
"""

import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

# Flags of the g++ command that clang has no use for or reads differently.
DROPPED_WITH_VALUE = {"-o", "-MT", "-MF"}
DROPPED = {"-MD", "-c", "-Winvalid-pch", "-Werror"}

CLANG_FLAGS = [
    "-fsyntax-only",
    # libstdc++ 12 offers std::expected only to compilers that announce
    # C++20 concepts in full, which clang 16 does not.
    "-U__cpp_concepts", "-D__cpp_concepts=202002L", "-Wno-builtin-macro-redefined",
    "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety",
]


def clang_command(clang, command):
    args = shlex.split(command)
    # The compiler, after any launcher (cmake -E env ... ccache).
    start = next(i for i, a in enumerate(args) if a.endswith(("c++", "g++", "gcc", "cc")) and "ccache" not in a)
    out = [clang]
    i = start + 1
    while i < len(args):
        arg = args[i]
        if arg in DROPPED_WITH_VALUE:
            i += 2
            continue
        if arg == "-include" and "cmake_pch" in args[i + 1]:
            i += 2  # g++'s precompiled header; clang reads the sources whole
            continue
        if arg in DROPPED or arg.startswith("-W"):
            i += 1
            continue
        out.append("-std=c++2b" if arg == "-std=c++23" else arg)
        i += 1
    return out + CLANG_FLAGS


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    clang, build_dir, targets = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    marks = [f"/{t}.dir/" for t in targets]
    units = [(e["file"], clang_command(clang, e["command"]), e["directory"])
             for e in entries if any(m in e["command"] for m in marks)]
    if not units:
        sys.exit(f"no translation units of {' '.join(targets)} in {build_dir}")

    def check(unit):
        name, cmd, cwd = unit
        done = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
        return name, done.returncode, done.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        for name, code, err in pool.map(check, units):
            if code != 0:
                failed += 1
                print(f"{name}:\n{err}", file=sys.stderr)
    print(f"{len(units)} units of {' '.join(targets)}: {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
