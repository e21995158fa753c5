"""Agent choice for a stored session without an agent: the router profile
"dazazuz" asks its model (fakes/fake_upstream.py behind the gateway) to pick
one of the enabled profiles; the session's turn then runs with the chosen
agent (kind "tulm", the scripted fake kernel)."""

import json
import re
from pathlib import Path

import httpx

from codexfix import failing_npm_env
from conftest import wait_until
from kernelfix import kernel_serve  # noqa: F401
from sessionfix import read_meta, write_session
from test_gateway import upstreams  # noqa: F401

PROMPT = ("Choose the best agent for the session. Return exactly one candidate id and no other text. "
          "Candidates: {}\nTask: {}")


def selections(serve):
    """The attributes of every "agent selection completed" record, in order."""
    out = []
    for line in serve.records():
        if 'msg="agent selection completed"' not in line:
            continue
        out.append(dict(re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)', line)))
    return out


def agent_of(k, session_id):
    return k.session(session_id)["agent"]


def frames(reader):
    return reader.events()


def test_router_choice(kernel_serve, upstreams, tulm_env, tmp_path):  # noqa: F811
    root = Path(tulm_env["TULM_WORKDIR"])
    workdirs = {sid: write_session(root, sid, sid, agent="", instruction="stored task")
                for sid in ("unrouted", "routed", "invalid")}
    # The fallback agent's turn finds no Codex; its install must fail here.
    k = kernel_serve(env=failing_npm_env(tmp_path))
    up = upstreams()
    r = k.request("PUT", "/providers", json={"providers": [
        {"name": "up", "baseUrl": up.base_url + "/v1", "models": [{"id": "m1"}, {"id": "router-model"}]}]})
    assert r.status_code == 200, r.text
    r = k.request("PUT", "/agents/k", json={"name": "Kay", "executor": "tulm", "provider": "up", "model": "m1",
                                            "description": "does <k> things", "enabled": True})
    assert r.status_code == 200, r.text

    def choose(session_id, count):
        k.input(session_id, "fix <it>")
        wait_until(lambda: len(selections(k.serve)) >= count, timeout=10,
                   message=lambda: k.serve.stderr()[-2000:])
        return selections(k.serve)[count - 1]

    # Without the router profile nobody is asked: the fallback agent.
    got = choose("unrouted", 1)
    assert (got["level"], got["stage"], got["selected"], got["reason"]) == (
        "INFO", "select_agent", "codex", "router_agent_unavailable")
    assert int(got["elapsedMs"]) >= 0
    assert wait_until(lambda: agent_of(k, "unrouted") == "codex")
    assert up.requests() == []

    r = k.request("PUT", "/agents/dazazuz", json={"executor": "tulm", "provider": "up", "model": "router-model",
                                                  "enabled": True})
    assert r.status_code == 200, r.text
    r = httpx.post(up.base_url + "/_script", json={"replies": [" k\n", "K"]}, trust_env=False)
    assert r.status_code == 200, r.text

    # The router's answer, trimmed, names a candidate: the session takes it.
    got = choose("routed", 2)
    assert (got["level"], got["selected"], got["reason"]) == ("INFO", "k", "router_selected")
    k.wait_idle("routed")
    assert agent_of(k, "routed") == "k"
    stored = read_meta(workdirs["routed"])
    assert (stored["agent"], stored["provider"]) == ("k", "up")

    chats = [q["json"] for q in up.requests() if q["path"].endswith("/chat/completions")]
    assert len(chats) == 1
    candidates = [{"description": p["description"], "id": p["id"], "name": p["name"]}
                  for p in k.request("GET", "/agents").json()["agents"] if p["enabled"]]
    assert [c["id"] for c in candidates] == ["codex", "dazazuz", "k", "tulm"]
    compact = json.dumps(candidates, ensure_ascii=False, separators=(",", ":"))
    compact = compact.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    assert chats[0]["model"] == "router-model"
    assert chats[0]["messages"] == [{"role": "user", "content": PROMPT.format(compact, "fix <it>")}]
    for key in ("temperature", "max_tokens", "tools"):
        assert key not in chats[0], chats[0]

    # The choice is stored and broadcast before the session opens.
    events = frames(k.reader)
    chosen = next(i for i, e in enumerate(events) if e["type"] == "session:update"
                  and e["data"].get("id") == "routed" and e["data"].get("agent") == "k")
    opening = next(i for i, e in enumerate(events) if e["type"] == "session:event"
                   and e["data"]["params"].get("sessionId") == "routed"
                   and e["data"]["params"].get("update", {}).get("state") == "_initializing")
    assert chosen < opening

    # An answer that differs from every candidate id (here in letter case
    # only) is no choice: the fallback agent, and the answer in the log.
    got = choose("invalid", 3)
    assert (got["level"], got["selected"], got["reason"]) == ("WARN", "codex", "router_response_invalid")
    assert got["error"] == '"unknown agent \\"K\\""'
    assert wait_until(lambda: agent_of(k, "invalid") == "codex")
    assert len([q for q in up.requests() if q["path"].endswith("/chat/completions")]) == 2
