"""Extension packages as lazy tool groups: a package folder with a
manifest.json below the user data directory's "extensions", its user
parameters in the desktop database, one shared server process per package
that announces its port, groups followed by the watcher, and every process
and its helpers gone at shutdown. The scripted servers are
fakes/fake_extension.py (Python, standard library) and fakes/fake_ext_node.mjs
(the official MCP SDK)."""

import json
import os
import shutil
import signal
import sqlite3
import threading
from pathlib import Path

import pytest

from conftest import wait_until
from test_kernel_session import upstream  # noqa: F401 (a fixture)
from test_mcp import text_of
from test_mcp_servers import Hub, agent_calls_group_tool, pid_alive, tool_names

E2E = Path(__file__).parent
FAKE_PY = E2E / "fakes" / "fake_extension.py"
FAKE_NODE = E2E / "fakes" / "fake_ext_node.mjs"
SDK = E2E / "node_modules" / "@modelcontextprotocol" / "sdk"
FAKE_TOOLS = ["echo", "fail", "rpc_error", "sleep"]
PATH_ENV = {"PATH": "/usr/bin:/bin:" + os.environ.get("PATH", "")}
# The watcher polls every 3 seconds; a loaded machine gets some slack.
WATCH_LIMIT = 12


def user_data(env):
    """The desktop application's user data directory of a test's HOME."""
    return Path(env["HOME"]) / ".config" / "tulm-pro"


@pytest.fixture
def ext_env(tulm_env):
    tulm_env.update(PATH_ENV)
    (user_data(tulm_env) / "extensions").mkdir(parents=True)
    return tulm_env


def events(log, kind=None):
    if not Path(log).exists():
        return []
    text = Path(log).read_text()
    out = [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]
    return [e for e in out if kind is None or e["event"] == kind]


def reaped(pid):
    """Gone for good: ended and reaped by its parent (tulmpro)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def install(env, folder, name, args=(), log=None, **manifest):
    """A Python package of the fake server in extensions/<folder>: its own
    copy of the server as server.py, started through ${__dirname}."""
    d = user_data(env) / "extensions" / folder
    d.mkdir(parents=True, exist_ok=True)
    shutil.copy(FAKE_PY, d / "server.py")
    shutil.copy(FAKE_PY.parent / "serving.py", d / "serving.py")
    body = {"name": name, "version": "1.0.0", "type": "conversation-tool",
            "server": {"type": "python",
                       "mcp_config": {"command": "python3",
                                      "args": ["${__dirname}/server.py", "--log", str(log), *args]}}}
    body.update(manifest)
    (d / "manifest.json").write_text(json.dumps(body))
    return d


def make_database(env, rows):
    """The desktop database with agent_param rows (name, params, default_params)."""
    db = sqlite3.connect(user_data(env) / "tulm")
    db.execute("CREATE TABLE agent_param (agentname TEXT PRIMARY KEY, params TEXT, default_params TEXT)")
    db.executemany("INSERT INTO agent_param VALUES (?, ?, ?)",
                   [(n, p if p is None else json.dumps(p), d if d is None else json.dumps(d)) for n, p, d in rows])
    db.commit()
    db.close()


def echo(hub, group, headers=None):
    out = hub.call_group(group, "echo", {"n": 1}, headers=headers)
    assert not out.get("isError"), out
    return out["structuredContent"]


def test_launch_through_manifest_and_parameters(start_serve, ext_env, tmp_path):
    log = tmp_path / "tool1.log"
    pkg = install(ext_env, "acme/tool1", "tool1", args=["--key=${user_config.api_key}"], log=log,
                  display_name="Tool One")
    manifest = json.loads((pkg / "manifest.json").read_text())
    manifest["server"]["mcp_config"]["env"] = {"API_KEY": "${user_config.api_key}", "SHARED": "manifest",
                                               "UNSET": "${user_config.missing}"}
    (pkg / "manifest.json").write_text(json.dumps(manifest))
    make_database(ext_env, [("tool1",
                             {"userConfig": {"api_key": {"default": "user-secret"}},
                              "env": {"FROM_USER": "u", "OVERRIDE": "user", "SHARED": "user"}},
                             {"userConfig": {"api_key": {"default": "default-secret"}},
                              "env": {"FROM_DEFAULT": "d", "OVERRIDE": "default"}})])
    serve = start_serve()
    r = serve.request("PUT", "/providers", json={"providers": [{"name": "p1", "baseUrl": "http://127.0.0.1:9/v1",
                                                               "apiKey": "sk-provider-secret",
                                                               "models": [{"id": "m1"}]}]})
    assert r.status_code == 200, r.text
    hub = Hub(serve)
    assert "\n- tool1 [extension]: Tool One" in hub.discovery()
    assert events(log) == []  # nothing starts before first use

    assert tool_names(hub.list_group("tool1")) == FAKE_TOOLS
    [start] = events(log, "start")
    assert start["argv"] == [str(pkg / "server.py"), "--log", str(log), "--key=user-secret"]
    assert start["cwd"] == str(serve.work_root)
    env = start["env"]
    assert env["API_KEY"] == "user-secret"
    assert env["UNSET"] == "${user_config.missing}"
    assert env["FROM_DEFAULT"] == "d" and env["FROM_USER"] == "u"
    assert env["OVERRIDE"] == "user"  # the user's own env wins over the defaults
    assert env["SHARED"] == "manifest"  # and the manifest's over both
    assert env["TASK_WORKING_DIR"] == str(serve.work_root) and env["PWD"] == str(serve.work_root)
    assert env["VIRTUAL_ENV"] == str(pkg / ".venv") and env["UV_PROJECT"] == str(pkg)
    assert env["PYTHONIOENCODING"] == "UTF-8"
    assert env["TULM_TASK_ID"] == "" and env["TULM_TASK_TITLE"] == "" and env["TULM_BROWSER_SCOPE"] == ""
    assert env["PATH"].startswith("/usr/bin:")  # the resolved python3's folder first
    assert "TULM_LOCAL_API_TOKEN" not in env
    assert not [k for k, v in env.items() if serve.token in v or "sk-provider-secret" in v]
    # A Python package is reached at /mcp/.
    posted = [e["path"] for e in events(log, "request") if e["method"] == "POST"]
    assert posted and set(posted) == {"/mcp/"}

    caller = serve.request("POST", "/sessions", json={}).json()["session"]
    echoed = echo(hub, "tool1", headers={"X-Tulm-Session-ID": caller["id"]})
    assert echoed["arguments"] == {"n": 1}
    assert echoed["_meta"]["tulm"]["sessionId"] == caller["id"]
    assert echoed["_meta"]["tulm"]["workingDirectory"] == caller["workdir"]
    assert len(events(log, "start")) == 1
    serve.stop()


def test_node_package_through_an_agent_session(start_serve, ext_env, tmp_path, upstream):  # noqa: F811
    if not SDK.exists():
        pytest.skip("the npm packages of tests/e2e are not installed")
    log = tmp_path / "node.log"
    d = user_data(ext_env) / "extensions" / "acme" / "greeter"
    d.mkdir(parents=True)
    (d / "index.mjs").write_text(f"import {json.dumps(FAKE_NODE.as_uri())};\n")
    (d / "manifest.json").write_text(json.dumps({
        "name": "greeter", "version": "2.0.0", "type": "conversation-tool", "description": "Greets people",
        "server": {"type": "node", "entry_point": "index.mjs", "mcp_config": {"env": {"FAKE_EXT_LOG": str(log)}}}}))
    call = {"groupName": "greeter", "toolName": "greet", "params": {"name": "kernel"}}
    serve, content = agent_calls_group_tool(start_serve, upstream, call)
    [start] = events(log, "start")
    assert f"hello kernel from pid {start['pid']}" in content
    assert Path(start["argv"][0]).name.startswith("node") and start["argv"][1] == str(d / "index.mjs")
    serve.stop()
    wait_until(lambda: reaped(start["pid"]), timeout=10, message="the node server outlived serve")


def test_failures_restarts_and_stop(start_serve, ext_env, tmp_path):
    log = tmp_path / "f.log"
    install(ext_env, "acme/tool1", "tool1", log=log)
    install(ext_env, "acme/bad", "bad", args=["--announce", "exit"], log=log)
    serve = start_serve()
    hub = Hub(serve)

    for attempt in (1, 2):  # a failed start leaves nothing behind: the next call tries again
        out = hub.list_group("bad")
        assert out["isError"] and text_of(out) == 'extension "bad" exited before announcing its MCP port', out
        assert len([e for e in events(log, "start") if "exit" in e["argv"]]) == attempt

    first = echo(hub, "tool1")["pid"]
    for tool, text in (("fail", "it failed"), ("rpc_error", "it broke")):
        out = hub.call_group("tool1", tool, {})
        assert out["isError"] and text in text_of(out), out
    assert echo(hub, "tool1")["pid"] == first  # neither stopped the process

    # A cancelled call leaves the process to the others.
    rid = 4242
    body = {"jsonrpc": "2.0", "id": rid, "method": "tools/call",
            "params": {"name": "call_group_tool",
                       "arguments": {"groupName": "tool1", "toolName": "sleep", "params": {"seconds": 30}}}}
    t = threading.Thread(target=lambda: hub.post(body, timeout=60))
    t.start()
    wait_until(lambda: any(e.get("tool") == "sleep" for e in events(log, "call")), timeout=10)
    hub.post({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": rid}})
    t.join(60)
    assert echo(hub, "tool1")["pid"] == first

    # Killed: the next call starts it again, and its helper did not stay.
    start = next(e for e in events(log, "start") if e["pid"] == first)
    os.kill(first, signal.SIGKILL)
    wait_until(lambda: reaped(first), timeout=10)
    second = echo(hub, "tool1")["pid"]
    assert second != first
    wait_until(lambda: not pid_alive(start["helper"]), timeout=10, message="the killed server's helper lives on")

    # Stopping: SIGTERM (the marker), and its helper is gone too.
    serve.stop()
    assert [e["pid"] for e in events(log, "term")] == [second]
    latest = next(e for e in events(log, "start") if e["pid"] == second)
    wait_until(lambda: reaped(second) and not pid_alive(latest["helper"]), timeout=10)


def test_watcher_follows_the_packages(start_serve, ext_env, tmp_path):
    log = tmp_path / "w.log"
    serve = start_serve()
    hub = Hub(serve)
    assert "[extension]" not in hub.discovery()

    install(ext_env, "acme/w", "w", log=log, description="First text")
    wait_until(lambda: "\n- w [extension]: First text" in hub.discovery(), timeout=WATCH_LIMIT)
    first = echo(hub, "w")["pid"]

    install(ext_env, "acme/w", "w", log=log, description="Second  text")
    wait_until(lambda: "\n- w [extension]: Second text" in hub.discovery(), timeout=WATCH_LIMIT)
    assert echo(hub, "w")["pid"] == first and events(log, "term") == []

    install(ext_env, "acme/w", "w", log=log, description="Second  text", version="1.0.1")
    wait_until(lambda: [e["pid"] for e in events(log, "term")] == [first], timeout=WATCH_LIMIT,
               message="a new version did not restart the process")
    second = echo(hub, "w")["pid"]
    assert second != first

    shutil.rmtree(user_data(ext_env) / "extensions" / "acme" / "w")
    wait_until(lambda: "[extension]" not in hub.discovery(), timeout=WATCH_LIMIT)
    wait_until(lambda: [e["pid"] for e in events(log, "term")] == [first, second], timeout=10)
    out = hub.list_group("w")
    assert out["isError"] and text_of(out) == 'MCP group "w" is not registered', out
    serve.stop()


def test_host_group_names_are_refused(start_serve, ext_env, tmp_path):
    log = tmp_path / "n.log"
    install(ext_env, "acme/session", "session", log=log, description="Not the host's")
    install(ext_env, "acme/mcp_x", "mcp_x", log=log)
    install(ext_env, "acme/fine", "fine", log=log)
    serve = start_serve()
    hub = Hub(serve)
    discovery = hub.discovery()
    assert "\n- session [builtin]: Create and control Tulm sessions" in discovery
    assert "Not the host's" not in discovery and "mcp_x" not in discovery and "\n- fine [extension]" in discovery
    assert "session_list" in tool_names(hub.list_group("session"))
    serve.stop()
    warned = [line for line in serve.records() if "skip extension named like a group of the host" in line]
    assert len(warned) == 2 and {"extension=session", "extension=mcp_x"} == {
        w.split()[-1] for w in warned}, warned
    assert events(log) == []


def test_shutdown_ends_every_package_and_helper(start_serve, ext_env, tmp_path):
    log = tmp_path / "s.log"
    for name in ("one", "two", "three"):
        install(ext_env, f"acme/{name}", name, log=log)
    serve = start_serve()
    hub = Hub(serve)
    pids = {echo(hub, name)["pid"] for name in ("one", "two", "three")}
    assert len(pids) == 3
    starts = events(log, "start")
    assert serve.stop() == 0
    assert sorted(e["pid"] for e in events(log, "term")) == sorted(pids)
    for e in starts:
        wait_until(lambda: reaped(e["pid"]) and not pid_alive(e["helper"]), timeout=10,
                   message=f"{e['pid']} or its helper outlived serve")
