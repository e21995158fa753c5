"""The race of awaited work against a task's cancel flag."""

import asyncio

import pytest

from tulm_kernel.core.task import TaskCancelled, until_cancelled


async def _forever(ended: asyncio.Event) -> None:
    try:
        await asyncio.Event().wait()
    finally:
        ended.set()


def test_the_flag_ends_work_that_would_wait_for_ever():
    async def main():
        flag, ended = asyncio.Event(), asyncio.Event()
        race = asyncio.ensure_future(until_cancelled(_forever(ended), flag))
        await asyncio.sleep(0)
        flag.set()
        with pytest.raises(TaskCancelled):
            await race
        assert ended.is_set()  # cancelled and awaited, not left behind

    asyncio.run(main())


def test_a_result_that_came_with_the_cancel_counts():
    async def main():
        flag = asyncio.Event()

        async def answer():
            flag.set()  # the cancel arrives in the same turn as the answer
            return "allow_once"

        assert await until_cancelled(answer(), flag) == "allow_once"

    asyncio.run(main())


def test_the_work_failure_reaches_the_caller():
    async def main():
        async def fail():
            raise ConnectionError("peer gone")

        with pytest.raises(ConnectionError, match="peer gone"):
            await until_cancelled(fail(), asyncio.Event())

    asyncio.run(main())


def test_cancelling_the_caller_cancels_the_work():
    async def main():
        ended = asyncio.Event()
        caller = asyncio.ensure_future(until_cancelled(_forever(ended), asyncio.Event()))
        await asyncio.sleep(0)
        caller.cancel()
        with pytest.raises(asyncio.CancelledError):
            await caller
        assert ended.is_set()

    asyncio.run(main())
