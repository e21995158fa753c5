"""The term command: a prepared shell in place (bash, dash, zsh in a real
terminal) or a new terminal window."""

import json
import os
import shutil
import signal
import stat
import subprocess

import pytest

from clitools import ToolEnv, wait_for_record, write_exe
from conftest import tulmpro_bin, wait_until

BASH = shutil.which("bash", path="/usr/bin:/bin")
DASH = shutil.which("dash", path="/usr/bin:/bin")
ZSH = shutil.which("zsh", path="/usr/bin:/bin")
TMUX = shutil.which("tmux", path="/usr/bin:/bin")

# Run as a command word from inside the init script: reports what lies in
# TMPDIR at that moment (mode and, for files, the text).
PROBE = """#!/usr/bin/python3
import json, os, stat
root = os.environ["TMPDIR"]
seen = {}
for dirpath, dirnames, filenames in os.walk(root):
    for name in dirnames + filenames:
        p = os.path.join(dirpath, name)
        entry = {"mode": stat.S_IMODE(os.lstat(p).st_mode)}
        if os.path.isfile(p):
            entry["text"] = open(p).read()
        seen[os.path.relpath(p, root)] = entry
with open(os.environ["PROBE_OUT"], "w") as f:
    json.dump(seen, f)
"""


@pytest.fixture
def term(tmp_path, tulm_env):
    t = ToolEnv(tmp_path, tulm_env, utilities=["echo"])
    t.env["SHELL"] = BASH
    t.env["PROBE_OUT"] = str(tmp_path / "probe.json")
    write_exe(t.bin / "probe", PROBE)
    t.fake("x-terminal-emulator")
    return t


def probe(term):
    return json.loads((term.root / "probe.json").read_text())


def assert_tmp_empty(term):
    assert os.listdir(term.tmp) == []


def test_shell_status_is_the_exit_status(term):
    result = term.run(["term"], input=b"exit 2\n")
    assert result.returncode == 2, result.stderr
    assert_tmp_empty(term)


def test_command_is_echoed_then_run_before_the_shell(term):
    result = term.run(["term", "echo", "a b", "it's"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == "$ echo 'a b' 'it'\\''s'\na b it's\n"
    assert_tmp_empty(term)


def test_bash_gets_the_functions(term):
    result = term.run(["term"], input=b"type tulmterm; type node\n")
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert "tulmterm is a function" in out and "node is a function" in out
    assert f"'{tulmpro_bin()}' term \"$@\"" in out


def test_script_and_its_directory_are_private(term):
    result = term.run(["term", "probe"])
    assert result.returncode == 0, result.stderr
    seen = probe(term)
    [dir_name] = [p for p in seen if "/" not in p]
    [script] = [p for p in seen if p != dir_name]
    assert dir_name.startswith("tulm_term_") and seen[dir_name]["mode"] == 0o700
    assert os.path.basename(script).startswith("tulm_term_") and script.endswith(".sh")
    assert seen[script]["mode"] == 0o700
    text = seen[script]["text"]
    assert text.startswith(f"#!{BASH}\nnode() {{ ")
    assert text.endswith(f"printf '%s\\n' '$ probe'\n'{term.bin}/probe'\nexec '{BASH}'")
    assert_tmp_empty(term)


def test_dash_gets_a_plain_script(term):
    result = term.run(["term", "probe"], env={"SHELL": DASH})
    assert result.returncode == 0, result.stderr
    [text] = [e["text"] for e in probe(term).values() if "text" in e]
    assert text == f"#!/bin/sh\nprintf '%s\\n' '$ probe'\n'{term.bin}/probe'\nexec '{DASH}'"
    assert_tmp_empty(term)


def test_a_first_word_not_on_path_goes_to_the_shell(term):
    result = term.run(["term", "no-such-command", "x"])
    assert result.returncode == 127
    assert b"no-such-command" in result.stderr
    # A file in the working directory is what bash then runs: it sees no
    # script in TMPDIR.
    write_exe(term.cwd / "local.sh", 'echo "seen:$(echo "$TMPDIR"/*)"\n')
    result = term.run(["term", "local.sh"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == f"seen:{term.tmp}/*\n"
    assert_tmp_empty(term)


def test_flags(term):
    term.run(["term", "--", "-new-window"])
    assert term.record("x-terminal-emulator") is None, "no launcher after --"
    assert_tmp_empty(term)

    result = term.run(["term", "--new-window=maybe"])
    assert result.returncode == 1
    assert result.stderr.decode().startswith(
        'invalid boolean value "maybe" for -new-window: parse error\n'
        "Usage of term:\n  -new-window\n    \topen in a new system terminal window\n")
    assert term.record("x-terminal-emulator") is None

    result = term.run(["term", "-new-window=false"], input=b"exit 4\n")
    assert result.returncode == 4
    assert term.record("x-terminal-emulator") is None
    assert_tmp_empty(term)


def test_new_window_runs_term_there_and_does_not_wait(term):
    cwd = os.path.realpath(term.cwd)
    result = term.run(["term", "-new-window", "git", "status"], env={"FAKE_X_TERMINAL_EMULATOR_SLEEP": "30"})
    seen = wait_for_record(term, "x-terminal-emulator")
    try:
        assert result.returncode == 0, result.stderr
        os.kill(seen["pid"], 0)  # still running after tulmpro ended
        assert seen["argv"][1] == "-e" and len(seen["argv"]) == 3
        assert seen["cwd"] == cwd
        script = seen["argv"][2]
        with open(script, "rb") as f:
            assert f.read() == (f"#!/bin/sh\ncd '{cwd}'\nexec '{tulmpro_bin()}' 'term' 'git' 'status'").encode()
        assert stat.S_IMODE(os.stat(script).st_mode) == 0o700
        assert stat.S_IMODE(os.stat(os.path.dirname(script)).st_mode) == 0o700
        assert os.path.dirname(os.path.dirname(script)) == str(term.tmp)
    finally:
        os.kill(seen["pid"], signal.SIGKILL)


def test_new_window_without_a_launcher_fails(term):
    (term.bin / "x-terminal-emulator").unlink()
    result = term.run(["term", "-new-window"])
    assert result.returncode == 1
    assert b"x-terminal-emulator" in result.stderr


class Pane:
    """tulmpro term in a tmux pane of a private tmux server."""

    def __init__(self, term, env):
        self.socket = str(term.root / "tmux.sock")
        self.status = term.root / "status"
        self.env = env
        command = f"'{tulmpro_bin()}' term; echo $? > '{self.status}'; sleep 60"
        self.tmux("new-session", "-d", "-x", "160", "-y", "50", "/bin/sh", "-c", command)

    def tmux(self, *args):
        return subprocess.run([TMUX, "-S", self.socket, "-f", "/dev/null", *args], env=self.env,
                              capture_output=True, timeout=10, check=True).stdout.decode()

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J")

    def type(self, text):
        self.tmux("send-keys", "-l", text)
        self.tmux("send-keys", "Enter")

    def wait_for(self, text, timeout=10):
        return wait_until(lambda: text in self.screen(), timeout=timeout,
                          message=lambda: f"{text!r} not on the screen:\n{self.screen()}")

    def close(self):
        subprocess.run([TMUX, "-S", self.socket, "kill-server"], env=self.env, capture_output=True, timeout=10)


@pytest.fixture
def zsh_term(term):
    (term.home / ".zshenv").write_text("export FOO=1\n")
    (term.home / ".zshrc").write_text("BAR=2\nPS1='zsh-ready> '\n")
    term.env["SHELL"] = ZSH
    term.env["TERM"] = "xterm"
    return term


@pytest.mark.skipif(not (ZSH and TMUX), reason="needs zsh and tmux (scripts/setup installs them)")
def test_zsh_in_a_terminal_loads_the_user_files_then_the_functions(zsh_term):
    pane = Pane(zsh_term, zsh_term.full_env())
    try:
        pane.wait_for("zsh-ready> ")
        pane.type("print $FOO $BAR; whence -w node tulmterm")
        pane.wait_for("tulmterm: function")
        screen = pane.screen()
        assert "\n1 2\n" in screen and "node: function" in screen
        pane.tmux("send-keys", "C-c")
        pane.type("print still-$((40 + 2))")
        pane.wait_for("still-42")
        pane.type("exit 3")
        wait_until(lambda: pane.status.exists() and pane.status.read_text().strip(), timeout=10)
        assert pane.status.read_text().strip() == "3"
        assert_tmp_empty(zsh_term)
    finally:
        pane.close()


@pytest.mark.skipif(not (ZSH and TMUX), reason="needs zsh and tmux (scripts/setup installs them)")
def test_zsh_keeps_a_zdotdir_set_by_the_user(zsh_term):
    own = zsh_term.root / "zdot"
    own.mkdir()
    (own / ".zshenv").write_text("export FOO=zd\n")
    (own / ".zshrc").write_text("BAR=zd2\nPS1='own-ready> '\n")
    pane = Pane(zsh_term, zsh_term.full_env({"ZDOTDIR": str(own)}))
    try:
        pane.wait_for("own-ready> ")
        pane.type("print $FOO $BAR; whence -w npx")
        pane.wait_for("npx: function")
        assert "\nzd zd2\n" in pane.screen()
        pane.type("exit")
        wait_until(lambda: pane.status.exists() and pane.status.read_text().strip(), timeout=10)
        assert pane.status.read_text().strip() == "0"
        assert_tmp_empty(zsh_term)
    finally:
        pane.close()
