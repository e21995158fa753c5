#!/usr/bin/python3
"""Start-up time of the kernel's ACP service (run by hand, not a test).

Starts the kernel N times each way and measures from the spawn to the
``initialize`` answer on its standard output:
  - the source kernel: ``/usr/bin/python3 -m tulm_kernel acp`` from this tree;
  - the installed kernel: ``venv/bin/tulm acp`` of a virtual environment that
    the bench makes from the wheel of a build tree, as the installer does
    (``--system-site-packages``, pip with ``--no-index``), or the one given
    with ``--installed``.
Reports p50, p90 and the extremes per way. Target: p50 <= 300 ms on Debian's
python3. Byte-code caches are written on the first start and used after.

Usage: /usr/bin/python3 bench/kernel_start_bench.py [--starts 20] [--build build]
                                                  [--installed PATH/venv/bin/tulm]
"""

import argparse
import json
import os
import platform
import select
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": 2, "_meta": {"tulm": {"historySchema": 3}}}}) + "\n"


def one_start(argv, env, cwd):
    began = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    proc.stdin.write(INITIALIZE.encode())
    proc.stdin.flush()
    line = b""
    deadline = began + 30
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.perf_counter()))
        if not ready:
            proc.kill()
            raise RuntimeError("no answer to initialize within 30 s")
        piece = os.read(proc.stdout.fileno(), 65536)
        if not piece:
            raise RuntimeError("the kernel ended before answering")
        line += piece
    elapsed = time.perf_counter() - began
    answer = json.loads(line.split(b"\n", 1)[0])
    assert answer.get("result", {}).get("agentInfo", {}).get("name") == "tulm-kernel", answer
    proc.stdin.close()
    proc.wait(timeout=10)
    return elapsed


def install(build: Path, into: Path) -> Path:
    wheels = sorted((build / "tulmkernel" / "pywheel").glob("tulm_kernel-*.whl"))
    if not wheels:
        sys.exit(f"no kernel wheel in {build}/tulmkernel/pywheel: build with TULM_EMBED_KERNEL_WHEEL=ON")
    venv = into / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True,
                   stdout=subprocess.DEVNULL)
    pip = [str(venv / "bin" / "python"), "-m", "pip", "install", "--no-index", "--disable-pip-version-check", "-q"]
    subprocess.run(pip + ["--upgrade", str(wheels[-1])], check=True)
    subprocess.run(pip + ["--force-reinstall", "--no-deps", str(wheels[-1])], check=True)
    return venv / "bin" / "tulm"


def report(name, times):
    ms = sorted(t * 1000 for t in times)
    p90 = ms[min(len(ms) - 1, int(round(0.9 * (len(ms) - 1))))]
    print(f"{name:10s} n={len(ms):3d}  p50={statistics.median(ms):7.1f} ms  p90={p90:7.1f} ms  "
          f"min={ms[0]:7.1f} ms  max={ms[-1]:7.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--build", default=str(REPO / "build"), help="build tree holding the kernel wheel")
    parser.add_argument("--installed", help="an installed venv/bin/tulm to use instead of a fresh one")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kernel-start-bench-") as tmp:
        tmp_path = Path(tmp)
        home = tmp_path / "home"
        home.mkdir()
        env = {k: v for k, v in os.environ.items() if not k.startswith("TULM_")}
        env.update({"HOME": str(home), "TULM_HOME": str(home / ".dazazuz"),
                    "PATH": "/usr/bin:/bin:" + os.environ.get("PATH", "")})
        source_env = dict(env, PYTHONPATH=str(REPO / "tulmkernel"))
        installed = Path(args.installed) if args.installed else install(Path(args.build), tmp_path)
        ways = {
            "source": (["/usr/bin/python3", "-m", "tulm_kernel", "acp"], source_env),
            "installed": ([str(installed), "acp"], env),
        }
        print(f"{platform.python_implementation()} {platform.python_version()} on {platform.platform()}, "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
        results = {name: [] for name in ways}
        for name, (argv, way_env) in ways.items():
            one_start(argv, way_env, tmp)  # writes the byte-code caches
        # Interleaved, so a change in the machine's load hits both ways alike.
        for _ in range(args.starts):
            for name, (argv, way_env) in ways.items():
                results[name].append(one_start(argv, way_env, tmp))
        for name, times in results.items():
            report(name, times)


if __name__ == "__main__":
    main()
