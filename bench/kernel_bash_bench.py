#!/usr/bin/python3
"""Cost of a bash tool call with large output (run by hand, not a test).

The kernel's BashTool runs a command that prints N characters (default
10,000,000) with the default progress settings (a report per second or per
4096 bytes) and a broadcast that drops each report. Reported per run: wall
time and throughput, the number of progress reports, the size of the job
log, and (in a separate run, since tracing slows everything down) the peak
of Python memory allocated while the call ran.

Usage: /usr/bin/python3 bench/kernel_bash_bench.py [--chars 10000000] [--runs 3]
"""

import argparse
import asyncio
import os
import platform
import statistics
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tulmkernel"))

from tulm_kernel.exec.process import ProcessManager  # noqa: E402
from tulm_kernel.tools.base import ToolContext  # noqa: E402
from tulm_kernel.tools.builtin import BashTool  # noqa: E402


def one_call(root: Path, chars: int, traced: bool) -> dict:
    manager = ProcessManager(root, "bench", home=root / "home")
    reports = 0

    async def emit(event):
        nonlocal reports
        reports += 1

    ctx = ToolContext(workspace_root=root, session_id="bench", task_id="t", process_manager=manager, emit_event=emit)
    command = f"head -c {chars} /dev/zero | tr '\\0' x"
    if traced:
        tracemalloc.start()
    started = time.perf_counter()
    result = asyncio.run(BashTool().execute("c", {"command": command}, ctx))
    wall = time.perf_counter() - started
    peak = 0
    if traced:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    assert not result.is_error, result.content
    [job] = manager.list_jobs()
    return {"wall": wall, "reports": reports, "log": os.path.getsize(job.log_path), "peak": peak,
            "result": len(result.content)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--chars", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        runs = [one_call(root, args.chars, traced=False) for _ in range(args.runs)]
        traced = one_call(root, args.chars, traced=True)
    walls = [r["wall"] for r in runs]
    load = os.getloadavg()[0]
    print(f"python {platform.python_version()} on {platform.system()} {platform.machine()}, "
          f"load average {load:.1f} on {os.cpu_count()} cores")
    print(f"{args.chars:,} characters through the bash tool, {args.runs} runs")
    print(f"wall p50 {statistics.median(walls):.2f} s, min {min(walls):.2f} s, "
          f"throughput {args.chars / statistics.median(walls) / 1e6:.1f} M characters/s")
    print(f"progress reports per call {runs[0]['reports']}, result {runs[0]['result']:,} characters, "
          f"job log {runs[0]['log']:,} bytes")
    print(f"peak Python memory during the call (traced run): {traced['peak'] / 1024 / 1024:.2f} MiB")


if __name__ == "__main__":
    main()
