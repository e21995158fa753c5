"""Sessions that survive restarts with what a heavy user gives them: inputs
near the log's line limit, a restart followed by an input or a change before
anything reads the log, and session ids too long for a file name."""

import json

import pytest

from kernelfix import kernel_serve  # noqa: F401

MiB = 1 << 20
LINE_LIMIT = 10 * MiB


def prompts(events):
    return [e["params"]["prompt"][0]["text"] for e in events if e["method"] == "session/prompt"]


def log_lines(workdir):
    text = (workdir / ".tulm" / "session.jsonl").read_bytes()
    return [json.loads(line) for line in text.split(b"\n") if line.strip()]


def test_inputs_beyond_the_log_line_limit_are_refused_before_anything_is_stored(kernel_serve):  # noqa: F811
    k = kernel_serve()
    sid = k.create("first")["id"]
    k.wait_idle(sid)
    before = k.stored(sid)
    workdir = k.serve.work_root / "1"
    log_size = (workdir / ".tulm" / "session.jsonl").stat().st_size

    # Plain text over the limit, and text that only passes it once escaped
    # ("<" is stored as six bytes). Bodies this large take a while on a
    # busy machine.
    for text in ("x" * (11 * MiB), "<" * (2 * MiB)):
        r = k.request("POST", f"/sessions/{sid}/input", json={"input": text}, timeout=60)
        assert r.status_code == 413, r.text[:200]
        assert r.json()["message"].startswith("input is larger than "), r.json()
        r = k.request("POST", "/sessions", json={"agent": "tulm", "instruction": text}, timeout=60)
        assert r.status_code == 413, r.text[:200]
        assert r.json()["message"].startswith("input is larger than ")
    r = k.request("POST", "/sessions", json={"agent": "tulm", "instruction": "y" * (20 * MiB)}, timeout=60)
    assert r.status_code == 413
    assert (workdir / ".tulm" / "session.jsonl").stat().st_size == log_size, "nothing was stored"
    assert [v["id"] for v in k.request("GET", "/sessions").json()["sessions"]] == [sid], "no session was made"
    assert k.stored(sid) == before

    nine = "n" * (9 * MiB)
    r = k.request("POST", f"/sessions/{sid}/input", json={"input": nine}, timeout=60)
    assert r.status_code == 202, r.text[:200]
    k.wait_idle(sid, count=2, timeout=60)
    k.stop()
    k.start()
    r = k.request("GET", f"/sessions/{sid}/events", timeout=60)
    assert r.status_code == 200
    after = r.json()
    assert after[:len(before)] == before, "every earlier event survives"
    assert prompts(after) == ["first", nine]
    assert all(len(json.dumps(e)) < LINE_LIMIT for e in log_lines(workdir))


@pytest.mark.parametrize("first", ["input", "patch"])
def test_a_restarted_session_continues_its_order(kernel_serve, first):  # noqa: F811
    k = kernel_serve()
    sid = k.create("p1")["id"]
    k.wait_idle(sid)
    k.stop()
    k.start()
    # Nothing reads the log before the input (or the change) takes the
    # session's lease and reloads it.
    if first == "patch":
        r = k.request("PATCH", f"/sessions/{sid}", json={"title": "renamed"})
        assert r.status_code == 200, r.text
    k.input(sid, "p2")
    k.wait_idle(sid)
    k.input(sid, "p3")
    k.wait_idle(sid, count=2)

    ordinals = [e["ordinal"] for e in log_lines(k.serve.work_root / "1")]
    assert ordinals == sorted(set(ordinals)), ordinals
    assert prompts(k.stored(sid)) == ["p1", "p2", "p3"]


def test_session_ids_too_long_for_a_file_name_are_refused(serve):
    for length in (201, 255, 300):
        r = serve.request("POST", "/sessions", json={"id": "i" * length})
        assert r.status_code == 400, (length, r.text)
        assert r.json()["message"].startswith("invalid session id"), r.json()
    longest = "i" * 200
    r = serve.request("POST", "/sessions", json={"id": longest})
    assert r.status_code == 201, r.text
    # Every file named after it fits: its leases and its deletion record.
    r = serve.request("DELETE", f"/sessions/{longest}?deleteWorkdir=1")
    assert r.status_code == 200, r.text
    assert serve.request("GET", "/sessions").json()["total"] == 0
