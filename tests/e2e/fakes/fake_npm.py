#!/usr/bin/python3
"""A fake npm for the Codex installer's tests (standard library only).

``npm install --prefix DIR --no-audit --no-fund PACKAGE`` prints a few lines
on both streams and puts a ``codex`` into ``DIR/node_modules/.bin``: a
shell script that runs fake_codex.py reporting ``FAKE_NPM_CODEX_VERSION``
(default 0.150.0). Nothing is fetched from anywhere.

Environment: ``FAKE_NPM_LOG`` (a file; one JSON line {"argv", "cwd", "pid"}
per run), ``FAKE_NPM_FAIL`` (print an error, exit 1, install nothing),
``FAKE_NPM_SLEEP`` (seconds to take first).
"""

import json
import os
import sys
import time
from pathlib import Path

FAKE_CODEX = Path(__file__).resolve().parent / "fake_codex.py"


def main():
    args = sys.argv[1:]
    log = os.environ.get("FAKE_NPM_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"argv": sys.argv, "cwd": os.getcwd(), "pid": os.getpid()}) + "\n")
    if not args or args[0] != "install" or "--prefix" not in args:
        sys.stderr.write(f"fake npm: unsupported {args}\n")
        return 2
    prefix = Path(args[args.index("--prefix") + 1])
    time.sleep(float(os.environ.get("FAKE_NPM_SLEEP", "0")))
    print(f"npm fake: resolving {args[-1]}", flush=True)
    if os.environ.get("FAKE_NPM_FAIL"):
        sys.stderr.write("npm error code E404\nnpm error 404 Not Found\n")
        return 1
    sys.stderr.write("npm warn deprecated nothing\n")
    sys.stderr.flush()
    bin_dir = prefix / "node_modules" / ".bin"
    bin_dir.mkdir(parents=True, exist_ok=True)
    codex = bin_dir / "codex"
    version = os.environ.get("FAKE_NPM_CODEX_VERSION", "0.150.0")
    codex.write_text(f'#!/bin/sh\nFAKE_CODEX_VERSION={version} exec /usr/bin/python3 {FAKE_CODEX} "$@"\n')
    codex.chmod(0o755)
    print("added 1 package in 0s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
