"""Events, their forms, the bus, and the session journal with its sequence
numbers; the session memory and manager."""

import asyncio
import json
import subprocess
import sys

import pytest

from conftest import KERNEL_SRC
from tulm_kernel.core.events import (
    AgentMessageChunkEvent,
    AgentThoughtChunkEvent,
    Event,
    HistoryCompactedEvent,
    SessionNewEvent,
    SessionPromptEvent,
    StateUpdateEvent,
    ToolCallUpdateEvent,
    TypedEventBus,
    UsageUpdateEvent,
)
from tulm_kernel.core.session import (
    InvalidSessionIdError,
    MemoryManager,
    SessionJournal,
    SessionManager,
)


def stored(i=0, **kw):
    return StateUpdateEvent(session_id="s", state="running", result=f"r{i}", **kw)


def lines(journal):
    return [json.loads(line) for line in journal.journal_path.read_text().splitlines() if line.strip()]


# -- sequence numbers -----------------------------------------------------------

def test_numbers_skip_chunks_and_are_set_in_place(tmp_path):
    journal = SessionJournal(session_id="s", home=tmp_path)
    a, b, c = stored(1), stored(2), stored(3)
    chunk = AgentMessageChunkEvent(session_id="s", delta_text="hi")
    for event in (a, chunk, b, c):
        journal.append_event(event)
    assert [a.seq, b.seq, c.seq, chunk.seq] == [1, 2, 3, 0]
    assert [r["seq"] for r in lines(journal)] == [1, 2, 3]
    assert journal.get_max_seq() == 3


def test_two_journal_objects_number_without_gaps(tmp_path):
    one = SessionJournal(session_id="s", home=tmp_path)
    two = SessionJournal(session_id="s", home=tmp_path)
    for i in range(6):
        (one if i % 2 else two).append_event(stored(i))
    assert [r["seq"] for r in lines(one)] == [1, 2, 3, 4, 5, 6]


def test_given_seq_is_kept_and_counted_on(tmp_path):
    journal = SessionJournal(session_id="s", home=tmp_path)
    journal.append_event(stored(0, seq=10))
    event = stored(1)
    journal.append_event(event)
    assert [r["seq"] for r in lines(journal)] == [10, 11] and event.seq == 11


def test_processes_share_the_numbering(tmp_path):
    code = ("import sys; sys.path.insert(0, %r)\n"
            "from tulm_kernel.core.session import SessionJournal\n"
            "from tulm_kernel.core.events import StateUpdateEvent\n"
            "j = SessionJournal(session_id='s', home=%r)\n"
            "for _ in range(40): j.append_event(StateUpdateEvent(session_id='s'), fsync=False)\n"
            % (str(KERNEL_SRC), str(tmp_path)))
    procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(3)]
    assert [p.wait(timeout=20) for p in procs] == [0, 0, 0]
    seqs = sorted(r["seq"] for r in lines(SessionJournal(session_id="s", home=tmp_path)))
    assert seqs == list(range(1, 121))


def test_torn_and_foreign_lines(tmp_path):
    journal = SessionJournal(session_id="s", home=tmp_path)
    for i in range(3):
        journal.append_event(stored(i))
    good = lines(journal)
    with open(journal.journal_path, "ab") as f:
        f.write(json.dumps(dict(good[0], id="old", seq=50, v=3)).encode() + b"\n")
        f.write(json.dumps(dict(good[1], seq=2)).encode() + b"\n")  # same id again
        f.write(b'{"v":4,"id":"x","seq":99,"times')  # cut by a crash
    assert [e.result for e in journal.read_events()] == ["r0", "r1", "r2"]
    assert SessionJournal(session_id="s", home=tmp_path).get_max_seq() == 2

    fresh = SessionJournal(session_id="s", home=tmp_path)
    fresh.append_event(stored(9))
    raw = fresh.journal_path.read_bytes().split(b"\n")
    assert raw[-3] == b'{"v":4,"id":"x","seq":99,"times'
    assert json.loads(raw[-2])["seq"] == 3 and raw[-1] == b""
    assert [e.seq for e in fresh.read_events()] == [1, 2, 3, 3]


def test_tail_search_widens_past_long_broken_lines(tmp_path):
    journal = SessionJournal(session_id="s", home=tmp_path)
    journal.append_event(stored(0, seq=7))
    with open(journal.journal_path, "ab") as f:
        f.write(b"x" * 20000 + b"\n")
    journal2 = SessionJournal(session_id="s", home=tmp_path)
    assert journal2.get_max_seq() == 7
    event = stored(1)
    journal2.append_event(event)
    assert event.seq == 8


def test_reading_filters(tmp_path):
    journal = SessionJournal(session_id="s", home=tmp_path)
    journal.append_event(stored(0, task_id="t1", timestamp=5.0))
    journal.append_event(StateUpdateEvent(session_id="other", task_id="t2", timestamp=1.0))
    journal.append_event(stored(2, task_id="t2", timestamp=3.0))
    assert [e.seq for e in journal.read_events(task_id="t2")] == [2, 3]
    assert [e.seq for e in journal.read_events(session_id="s")] == [1, 3]
    assert journal.get_max_seq("other") == 2


@pytest.mark.parametrize("session_id", ["", " ", "../x", "a/b", "a\\b", "a\0b", ".", ".."])
def test_session_ids_name_folders_only(tmp_path, session_id):
    with pytest.raises(InvalidSessionIdError, match="invalid session id"):
        SessionJournal(session_id=session_id if session_id else " ", home=tmp_path)
    with pytest.raises(InvalidSessionIdError):
        SessionManager(tmp_path, home=tmp_path / "home").create_session(session_id)
    assert not (tmp_path / "x").exists() and not (tmp_path / "sessions").exists()


def test_journal_folder_choice(tmp_path):
    assert SessionJournal(home=tmp_path).session_dir == tmp_path / "sessions" / "default"
    assert SessionJournal("abc", home=tmp_path).session_dir == tmp_path / "sessions" / "abc"
    own = SessionJournal(tmp_path / "own", home=tmp_path)
    assert (own.session_dir, own.session_id) == (tmp_path / "own", "own")


# -- event records -----------------------------------------------------------------

def test_meta_is_cleaned():
    event = Event(session_id="s", _meta={"task_id": "t", "seq": 5, "id": "i", "event_id": "e",
                                         "tulm": {"message_id": "m", "_keep_me": 1}, "_private_x": 2})
    assert event._meta == {"taskId": "t", "tulm": {"messageId": "m", "_keepMe": 1}, "_privateX": 2}
    event.task_id = ""
    assert "taskId" not in event._meta


@pytest.mark.parametrize("status,state,reason", [
    ("failed", "idle", "refusal"), ("success", "idle", "end_turn"), ("cancelled", "idle", "cancelled"),
    (None, "running", None),
])
def test_state_update_from_status(status, state, reason):
    event = StateUpdateEvent(session_id="s", status=status, _meta={"result": "r"})
    assert (event.state, event.stop_reason, event.result) == (state, reason, "r")
    assert "result" not in event._meta


def test_tool_call_line_and_notification():
    event = ToolCallUpdateEvent(session_id="s", call_id="c", status="completed", result="out", is_error=True,
                                duration_ms=12, task_id="t", _meta={"tulm": {"messageId": "m", "callIndex": 0}})
    event.seq = 4
    line = event.to_dict()
    assert list(line)[:5] == ["toolCallId", "status", "rawOutput", "content", "v"]
    assert line["status"] == "failed"
    assert line["content"] == [{"type": "content", "content": {"type": "text", "text": "out"}}]
    assert line["_meta"] == {"tulm": {"messageId": "m", "callIndex": 0}, "taskId": "t", "isError": True,
                             "durationMs": 12.0}
    [frame] = event.to_acp_notifications()
    assert frame["method"] == "session/update" and frame["params"]["sessionId"] == "s"
    meta = frame["params"]["update"]["_meta"]["tulm"]
    assert (meta["seq"], meta["id"], meta["taskId"]) == (4, event.id, "t")


@pytest.mark.parametrize("kind,delta", [(AgentMessageChunkEvent, "delta_text"),
                                         (AgentThoughtChunkEvent, "delta_thought")])
def test_a_streamed_chunk_is_the_event_the_constructor_makes(kind, delta):
    ids = {"session_id": "s", "task_id": "t", "parent_session_id": None, "parent_task_id": None, "model": "m",
           "provider": "p"}
    made = kind(messageId="mid", **{delta: "héllo"}, **ids)
    fast = kind.streamed("mid", "héllo", "s", Event(**ids)._meta)
    assert type(fast) is kind and vars(fast) == dict(vars(made), _id=None, timestamp=fast.timestamp)
    assert fast.to_dict() == dict(made.to_dict(), id=fast.id, timestamp=fast.timestamp)
    assert fast.id != made.id and abs(fast.timestamp - made.timestamp) < 5


def test_prompt_fans_out_and_other_kinds_have_no_update():
    event = SessionPromptEvent(session_id="s", prompt=["a", {"type": "text", "text": "b"}], messageId="m")
    assert [u["content"]["text"] for u in event.to_acp_updates()] == ["a", "b"]
    assert event.to_dict()["content"] == [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]
    assert SessionPromptEvent(session_id="s", prompt="").to_acp_updates()[0]["content"] == {"type": "text", "text": ""}
    assert SessionNewEvent(session_id="s").to_acp_updates() == []
    assert SessionNewEvent(session_id="s").to_acp_notification()["params"]["update"] == {}


def test_usage_falls_back_to_the_usage_map():
    event = UsageUpdateEvent(session_id="s", usage={"total_tokens": 9, "prompt_tokens_details": {"cached_tokens": 1},
                                                    "cached_tokens": 3})
    assert event.used == 9 and event._meta["cachedTokens"] == 3
    assert event._meta["usage"]["promptTokensDetails"] == {"cachedTokens": 1}


def test_rows_read_back():
    events = [SessionNewEvent(session_id="s", prompt="p", depth=1, cwd="/w", task_id="t"),
              StateUpdateEvent(session_id="s", state="idle", stop_reason="end_turn", result="r"),
              ToolCallUpdateEvent(session_id="s", call_id="c", title="read", kind="read", arguments={"a": 1}),
              HistoryCompactedEvent(session_id="s", message="m", window_number=2),
              Event(session_id="s", session_update="agent_message", messageId="m",
                    content=[{"type": "text", "text": "x"}])]
    for event in events:
        again = Event.from_dict(json.loads(json.dumps(event.to_dict())))
        assert type(again) is type(event)
        assert again.to_dict() == event.to_dict()


@pytest.mark.parametrize("row,message", [
    ([], "Unsupported event schema version: None, only explicit v=4 is supported"),
    ({"v": 3}, "Unsupported event schema version: 3"),
    ({"v": 4, "id": ""}, "Event id is required"),
    ({"v": 4, "id": "i", "seq": -1}, "Event seq is required"),
    ({"v": 4, "id": "i", "seq": 0, "timestamp": "now"}, "Event timestamp is required"),
    ({"v": 4, "id": "i", "seq": 0, "timestamp": 1, "sessionId": ""}, "Event sessionId is required"),
    ({"v": 4, "id": "i", "seq": 0, "timestamp": 1, "sessionId": "s"}, "Event sessionUpdate is required"),
    ({"v": 4, "id": "i", "seq": 0, "timestamp": 1, "sessionId": "s", "sessionUpdate": "agent_thought_chunk"},
     "AgentThoughtChunkEvent messageId is required"),
])
def test_rows_refused(row, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        Event.from_dict(row)


def test_bus_order_filters_and_failures():
    seen = []
    bus = TypedEventBus()

    async def slow(event):
        await asyncio.sleep(0)
        seen.append(("slow", event.kind))

    def broken(event):
        raise RuntimeError("listener bug")

    bus.subscribe(slow)
    bus.subscribe(broken)
    bus.subscribe(lambda e: seen.append(("only", e.kind)), {"_state_update"})
    asyncio.run(bus.emit(stored()))
    asyncio.run(bus.emit(SessionNewEvent(session_id="s")))
    bus.unsubscribe(slow)
    asyncio.run(bus.emit(stored()))
    assert seen == [("slow", "_state_update"), ("only", "_state_update"), ("slow", "_session_new"),
                    ("only", "_state_update")]


# -- memory and manager ---------------------------------------------------------------

def test_memory_roundtrip_and_summary(tmp_path):
    mgr = MemoryManager(session_id="s", home=tmp_path)
    assert mgr.get_prompt_summary() == "" and mgr.load().revision == 0
    mgr.update(user_updates={"lang": "zh"})
    assert mgr.get_prompt_summary() == "User Preferences:\n- lang: zh"
    mem = mgr.update({"db": "postgres"})
    assert mem.revision == 2
    assert mgr.get_prompt_summary() == "Workspace Facts:\n- db: postgres\nUser Preferences:\n- lang: zh"
    assert json.loads(mgr.memory_path.read_text())["memory"] == {"db": "postgres"}
    assert [p.name for p in mgr.session_dir.iterdir() if p.name.endswith(".tmp")] == []
    mgr.memory_path.write_text('{"memory": "plain", "revision": 4}')
    assert mgr.load().memory == {"content": "plain"} and mgr.load().revision == 4
    mgr.memory_path.write_text("{broken")
    assert mgr.load().revision == 0


def test_manager_replays_the_active_task(tmp_path):
    mgr = SessionManager(tmp_path, home=tmp_path)
    mgr.create_session("s")
    mgr.append_event(SessionNewEvent(session_id="s", task_id="t1"))
    mgr.append_event(StateUpdateEvent(session_id="s", task_id="t1", state="idle"))
    mgr.append_event(SessionNewEvent(session_id="s", task_id="t2"))
    mgr.append_event(SessionNewEvent(session_id="s", task_id="child", parent_task_id="t2"))
    fresh = SessionManager(tmp_path, home=tmp_path)
    assert fresh.load_session("s").active_task_id == "t2"
    mgr.append_event(StateUpdateEvent(session_id="other"))
    # All sessions together, by seq and then time.
    assert [(e.session_id, e.seq) for e in fresh.read_events()] == [("s", 1), ("other", 1), ("s", 2), ("s", 3),
                                                                   ("s", 4)]
    assert fresh.journal.get_max_seq("s") == 4
