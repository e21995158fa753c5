#!/usr/bin/python3
"""Cost of the kernel's step loop per round (run by hand, not a test).

An in-process ``Kernel`` with a no-op tool runs one task against the scripted
upstream (tests/e2e/fakes/fake_upstream.py), which answers at once: N rounds
that each call the tool, then a text that ends the task. Per round it reports
the total, the time inside ``chat_stream`` (request, upstream, parsing), the
time the round waits for the git state of its runtime context (the probe
runs while the round records the tool results, so only what it takes beyond
that shows), the journal's syncs to disk, and the rest: the loop's own work
(prompt assembly, normalisation, size estimate, events and journal writes
without the sync, the tool batch). The per-round overhead is everything but
``chat_stream``.

The workspace is a plain folder, as the host's numbered session folders are;
with --git it is a git repository with one commit, where every model call
runs git twice (both at once): on a machine where starting a process takes
10 ms that alone is the floor of the round's overhead.

Usage: /usr/bin/python3 bench/kernel_step_bench.py [--rounds 200] [--git] [--source DIR]
(--source: another kernel source tree, such as an older checkout's tulmkernel)
"""

import argparse
import asyncio
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
_source = next((sys.argv[i + 1] for i, a in enumerate(sys.argv[:-1]) if a == "--source"), REPO / "tulmkernel")
sys.path.insert(0, str(Path(_source).resolve()))

from tulm_kernel.config import LLMModelConfig, load_config  # noqa: E402
from tulm_kernel.core import prompts, step  # noqa: E402
from tulm_kernel.llm import client as llm_client  # noqa: E402
from tulm_kernel.server.sdk import Kernel  # noqa: E402
from tulm_kernel.tools.base import Tool, ToolCallKind, ToolResult  # noqa: E402


class NoOp(Tool):
    name = "noop"
    description = "Does nothing."
    kind = ToolCallKind.EXECUTE
    parameters = {"type": "object", "properties": {"n": {"type": "integer"}}}

    async def execute(self, tool_call_id, args, ctx):
        return ToolResult(tool_call_id, "ok")


class Meter:
    """Wall and CPU time (of this thread) spent in each measured part, per
    round. On a busy machine the wall figures include waiting for a core; the
    CPU figures do not."""

    PARTS = ("chat_stream", "git", "fsync")

    def __init__(self):
        self.rounds = []
        self.current = None

    def start(self):
        self.current = {part: [0.0, 0.0] for part in self.PARTS}

    def add(self, part, wall, cpu):
        if self.current is not None:
            self.current[part][0] += wall
            self.current[part][1] += cpu

    def stop(self, wall, cpu):
        parts = self.current
        row = {"total": (wall, cpu)}
        for part in self.PARTS:
            row[part] = tuple(parts[part])
        row["rest"] = (wall - sum(parts[p][0] for p in self.PARTS), cpu - sum(parts[p][1] for p in self.PARTS))
        self.rounds.append(row)
        self.current = None


class Clock:
    def __init__(self):
        self.wall = time.perf_counter()
        self.cpu = time.thread_time()

    def lap(self):
        return time.perf_counter() - self.wall, time.thread_time() - self.cpu


def instrument(meter):
    original_round = step.StepRunner._round

    async def timed_round(self, *args, **kwargs):
        meter.start()
        clock = Clock()
        try:
            return await original_round(self, *args, **kwargs)
        finally:
            meter.stop(*clock.lap())

    original_stream = llm_client.LLMClient.chat_stream

    async def timed_stream(self, *args, **kwargs):
        stream = original_stream(self, *args, **kwargs)
        while True:
            clock = Clock()
            try:
                item = await stream.__anext__()
            except StopAsyncIteration:
                meter.add("chat_stream", *clock.lap())
                return
            meter.add("chat_stream", *clock.lap())
            yield item

    original_context = prompts.PromptAssembler.get_runtime_context

    async def timed_context(self, *args, **kwargs):
        clock = Clock()
        try:
            return await original_context(self, *args, **kwargs)
        finally:
            meter.add("git", *clock.lap())

    original_fsync = os.fsync

    def timed_fsync(fd):
        clock = Clock()
        try:
            return original_fsync(fd)
        finally:
            meter.add("fsync", *clock.lap())

    step.StepRunner._round = timed_round
    llm_client.LLMClient.chat_stream = timed_stream
    prompts.PromptAssembler.get_runtime_context = timed_context
    os.fsync = timed_fsync


def start_fake(tmp, rounds):
    script = [{"tool_calls": [{"id": f"call_{i}", "name": "noop", "arguments": json.dumps({"n": i})}],
               "usage": True} for i in range(rounds)]
    script.append({"text": ["all ", "done"], "usage": True})
    script_path = tmp / "script.json"
    script_path.write_text(json.dumps(script))
    proc = subprocess.Popen([sys.executable, str(REPO / "tests/e2e/fakes/fake_upstream.py"), "--log",
                             str(tmp / "upstream.jsonl"), "--script", str(script_path)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    port = json.loads(proc.stdout.readline())["port"]
    return proc, f"http://127.0.0.1:{port}/v1"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--git", action="store_true", help="make the workspace a git repository")
    parser.add_argument("--source", help="the kernel source tree to measure")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kernel-bench-") as tmp_name:
        tmp = Path(tmp_name)
        workspace = tmp / "ws"
        workspace.mkdir()
        if args.git:
            git = ["git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "-C", str(workspace)]
            subprocess.run(git + ["init", "-q", "-b", "main"], check=True)
            (workspace / "README").write_text("bench\n")
            subprocess.run(git + ["add", "README"], check=True)
            subprocess.run(git + ["commit", "-q", "-m", "start"], check=True)
        os.environ["TULM_HOME"] = str(tmp / "home")
        fake, base_url = start_fake(tmp, args.rounds)
        try:
            config = load_config(custom_home=tmp / "home")
            config.llm = {"bench": LLMModelConfig(base_url=base_url, model="m")}
            kernel = Kernel(workspace, config)
            kernel.register_tool(NoOp())
            meter = Meter()
            instrument(meter)
            started = time.perf_counter()
            task = asyncio.run(kernel.run_task("call noop until told otherwise"))
            elapsed = time.perf_counter() - started
        finally:
            fake.terminate()
            fake.wait(timeout=5)

    tool_rounds = meter.rounds[:args.rounds]
    print(f"python {platform.python_version()} on {platform.system()} {platform.machine()}, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; "
          f"task {task.status}, {len(meter.rounds)} rounds in {elapsed:.2f} s")
    print(f"workspace: {'a git repository' if args.git else 'a plain folder'}")
    print(f"{'per tool round (ms)':<14}{'wall p50':>10}{'p90':>9}{'mean':>9}{'max':>9}{'cpu p50':>10}{'mean':>9}")
    for row in tool_rounds:
        row["overhead"] = tuple(row["total"][i] - row["chat_stream"][i] for i in (0, 1))
    for part in ("total",) + Meter.PARTS + ("rest", "overhead"):
        wall = [r[part][0] * 1000 for r in tool_rounds]
        cpu = [r[part][1] * 1000 for r in tool_rounds]
        print(f"{part:<14}{percentile(wall, 50):10.2f}{percentile(wall, 90):9.2f}{statistics.fmean(wall):9.2f}"
              f"{max(wall):9.2f}{percentile(cpu, 50):10.2f}{statistics.fmean(cpu):9.2f}")
    later = tool_rounds[-20:]
    print(f"rest over the last 20 rounds (longest history): wall p50 "
          f"{percentile([r['rest'][0] * 1000 for r in later], 50):.2f} ms, cpu p50 "
          f"{percentile([r['rest'][1] * 1000 for r in later], 50):.2f} ms")

if __name__ == "__main__":
    main()
