"""tulm-key-listener driven over its standard streams like the desktop
application does, with keys pressed on a private Xvfb.

Letters and space are typed with xdotool; exact keycodes (right Shift, Caps
Lock, F13) go through the XTEST injector, since xdotool picks keycodes by
keysym and presses Shift_L along with Shift_R.
"""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

LINE_TIMEOUT = 5.0

CAPABILITY = ('{"version":1,"build_version":"2.1.0","type":"capability","backend":"x11-xinput2",'
              '"physical_single_key":true,"conditional_block":false,"can_distinguish_sides":true}')
READY = '{"version":1,"type":"ready","generation":0}'
PONG = '{"version":1,"type":"pong"}'
STOPPED = '{"version":1,"type":"stopped"}'
TAP_FAILED = '{"version":1,"type":"error","code":"event_tap_failed","message":"Failed to create CGEventTap"}'
MISSING_APP_PATH = '{"version":1,"type":"error","code":"missing_app_path"}'
GRANTED = '{"version":1,"type":"granted"}'
UNSUPPORTED = '{"version":1,"type":"error","code":"unsupported_version"}'
DISABLED = '{"version":1,"type":"error","code":"listener_disabled","message":"event tap disabled too many times"}'


def key(generation, sequence, state):
    return f'{{"version":1,"type":"key","generation":{generation},"sequence":{sequence},"state":"{state}"}}'


def cancel(generation, sequence, reason):
    return f'{{"version":1,"type":"cancel","generation":{generation},"sequence":{sequence},"reason":"{reason}"}}'


def configured(generation):
    return f'{{"version":1,"type":"configured","generation":{generation}}}'


def configure(generation, name=None, mac_key_code=None, enabled=True):
    k = {}
    if name is not None:
        k["name"] = name
    if mac_key_code is not None:
        k["mac_key_code"] = mac_key_code
    return {"type": "configure", "generation": generation, "enabled": enabled, "key": k}


def listener_bin():
    path = os.environ.get("TULM_KEY_LISTENER_BIN")
    if not path:
        pytest.fail("TULM_KEY_LISTENER_BIN must name the built tulm-key-listener")
    return path


@pytest.fixture
def base_env(tmp_path):
    """An environment with no display and a private HOME (Xlib reads
    ~/.Xauthority)."""
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY")}
    env.update({"HOME": str(home), "XAUTHORITY": str(home / ".Xauthority")})
    return env


class Xvfb:
    def __init__(self, proc, display, env):
        self.proc = proc
        self.display = display
        self.env = env

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def xvfb(base_env):
    """A private X server; Xvfb -displayfd picks a free display."""
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed (scripts/setup installs xvfb)")
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                            pass_fds=[write_fd], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=base_env)
    os.close(write_fd)
    try:
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                pytest.fail(f"Xvfb did not report a display; got {number!r}")
            if select.select([read_fd], [], [], left)[0]:
                chunk = os.read(read_fd, 16)
                if not chunk:
                    pytest.fail(f"Xvfb closed -displayfd; got {number!r}")
                number += chunk
    finally:
        os.close(read_fd)
    display = ":" + number.decode().strip()
    server = Xvfb(proc, display, dict(base_env, DISPLAY=display))
    yield server
    server.stop()


class Listener:
    """One running tulm-key-listener with piped standard streams."""

    def __init__(self, args, env, stderr_path):
        with open(stderr_path, "wb") as err:
            self.proc = subprocess.Popen([listener_bin(), *args], env=env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=err)
        self.stderr_path = stderr_path
        self.buffer = b""

    def send(self, data):
        if isinstance(data, dict):
            data = json.dumps(data, separators=(",", ":")) + "\n"
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        fd = self.proc.stdout.fileno()
        if not select.select([fd], [], [], left)[0]:
            return False
        chunk = os.read(fd, 65536)
        if not chunk:
            return None
        self.buffer += chunk
        return True

    def line(self, timeout=LINE_TIMEOUT):
        """The next line, without its line feed; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            got = self._fill(deadline)
            if not got:
                raise AssertionError(f"no line within {timeout}s ({'end of output' if got is None else 'timeout'}); "
                                     f"pending {self.buffer!r}; stderr {self.stderr()!r}")
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def expect(self, *lines):
        for want in lines:
            assert self.line() == want

    def rest(self, timeout=LINE_TIMEOUT):
        """Everything until the end of output."""
        deadline = time.monotonic() + timeout
        while True:
            got = self._fill(deadline)
            if got is None:
                return self.buffer.decode()
            if got is False:
                raise AssertionError(f"output did not end within {timeout}s; got {self.buffer!r}")

    def wait(self, timeout=LINE_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"tulm-key-listener did not exit within {timeout}s")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass


@pytest.fixture
def start_listener(tmp_path):
    started = []

    def start(env, args=()):
        listener = Listener(args, env, tmp_path / f"listener-{len(started)}.stderr")
        started.append(listener)
        return listener

    yield start
    for listener in started:
        listener.close()


@pytest.fixture
def listener(xvfb, start_listener):
    """A listener on the private display, past its capability and ready lines."""
    lst = start_listener(xvfb.env)
    first = lst.line()
    if json.loads(first).get("backend") != "x11-xinput2":
        pytest.skip(f"tulm-key-listener was built without the X11 backend: {first}")
    assert first == CAPABILITY
    assert lst.line() == READY
    return lst


@pytest.fixture
def xdotool(xvfb):
    if shutil.which("xdotool") is None:
        pytest.skip("xdotool is not installed (scripts/setup installs it)")

    def run(*args):
        subprocess.run(["xdotool", *args], env=xvfb.env, check=True, timeout=10,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return run


@pytest.fixture
def inject(xvfb):
    """Presses exact X keycodes: inject("down", 62, "up", 62)."""
    path = os.environ.get("TULM_XTEST_INJECT_BIN")
    if not path:
        pytest.skip("the XTEST injector was not built (needs libxtst-dev; scripts/setup installs it)")

    def run(*steps):
        subprocess.run([path, *map(str, steps)], env=xvfb.env, check=True, timeout=10)
    return run


def run_listener(args, env, stdin=b""):
    return subprocess.run([listener_bin(), *args], env=env, input=stdin, capture_output=True, timeout=20)


# Command line

def test_version_line_only(base_env):
    for flag in ("-v", "--version"):
        result = run_listener([flag], base_env)
        assert result.returncode == 0
        assert re.fullmatch(rb"tulm-key-listener version 2\.1\.0 \(([0-9a-f]{4,40}|unknown)\)\n", result.stdout), \
            result.stdout


@pytest.mark.parametrize("args", [[], ["x", "--version"], ["--app-path", "/x"]])
def test_listener_without_display_fails_to_make_its_tap(base_env, args):
    result = run_listener(args, base_env)
    assert result.returncode == 1
    lines = result.stdout.decode().split("\n")
    assert lines[1:] == [TAP_FAILED, ""]
    capability = json.loads(lines[0])
    assert list(capability) == ["version", "build_version", "type", "backend", "physical_single_key",
                                "conditional_block", "can_distinguish_sides"]
    assert capability["build_version"] == "2.1.0" and capability["type"] == "capability"


@pytest.mark.parametrize("args,out,status", [
    (["--accessibility-guide"], MISSING_APP_PATH, 1),
    (["--accessibility-guide", "--lang", "en"], MISSING_APP_PATH, 1),
    (["--accessibility-guide", "--app-path"], MISSING_APP_PATH, 1),
    (["--accessibility-guide", "--app-path", ""], MISSING_APP_PATH, 1),
    (["--accessibility-guide", "--app-path", "/x/Foo.app", "--lang", "ja"], GRANTED, 0),
    (["--accessibility-guide", "--app-path", "/x/Foo.app"], GRANTED, 0),
])
def test_accessibility_guide(base_env, args, out, status):
    result = run_listener(args, base_env)
    assert (result.returncode, result.stdout) == (status, (out + "\n").encode())


# Keys

def test_press_repeat_release_reconfigure_and_hide(listener, xdotool):
    listener.send(configure(3, "A"))
    listener.expect(configured(3))
    xdotool("keydown", "a")
    listener.expect(key(3, 1, "DOWN"))
    xdotool("keydown", "a")  # a second press of the held key: swallowed
    xdotool("keyup", "a")
    listener.expect(key(3, 2, "UP"))

    xdotool("keydown", "a")
    listener.expect(key(3, 3, "DOWN"))
    listener.send(configure(4, "A"))
    listener.expect(cancel(3, 4, "configured"), configured(4))
    xdotool("keyup", "a")  # the cancelled press ends without a line
    xdotool("keydown", "a")
    listener.expect(key(4, 5, "DOWN"))

    listener.send({"type": "set-enabled", "enabled": False})
    listener.expect(cancel(4, 6, "hidden"))
    listener.send({"type": "set-enabled", "enabled": False})
    listener.send({"type": "ping"})
    listener.expect(PONG)  # set-enabled has no reply
    xdotool("keyup", "a")
    listener.send({"type": "set-enabled", "enabled": True})
    listener.send({"type": "ping"})
    listener.expect(PONG)
    xdotool("keydown", "a")
    xdotool("keyup", "a")
    listener.expect(key(4, 7, "DOWN"), key(4, 8, "UP"))


def test_right_shift_by_keycode(listener, inject):
    listener.send(configure(1, "RIGHT SHIFT"))
    listener.expect(configured(1))
    inject("down", 50, "up", 50, "down", 62, "up", 62)
    listener.expect(key(1, 1, "DOWN"), key(1, 2, "UP"))
    # Both held: each side still by its own key.
    inject("down", 62, "down", 50, "up", 50, "up", 62)
    listener.expect(key(1, 3, "DOWN"), key(1, 4, "UP"))


def test_caps_lock_follows_its_lock(listener, inject):
    listener.send(configure(1, "CAPS LOCK"))
    listener.expect(configured(1))
    inject("down", 66, "up", 66)
    listener.expect(key(1, 1, "DOWN"))
    inject("down", 66, "up", 66)
    listener.expect(key(1, 2, "UP"))


def test_f13_by_keycode(listener, inject):
    listener.send(configure(1, "F13"))
    listener.expect(configured(1))
    inject("down", 67, "up", 67, "down", 191, "up", 191)
    listener.expect(key(1, 1, "DOWN"), key(1, 2, "UP"))


def test_mac_key_code_and_unknown_name(listener, xdotool):
    listener.send(configure(5, name="", mac_key_code=49))
    listener.expect(configured(5))
    xdotool("keydown", "space")
    xdotool("keyup", "space")
    listener.expect(key(5, 1, "DOWN"), key(5, 2, "UP"))

    listener.send(configure(6, name="a"))
    listener.expect('{"version":1,"type":"error","code":"key_unavailable","generation":6,"message":"Key not found"}')
    xdotool("keydown", "a")
    xdotool("keyup", "a")
    xdotool("keydown", "space")
    xdotool("keyup", "space")
    listener.expect(key(5, 3, "DOWN"), key(5, 4, "UP"))


# Protocol

def test_framing(listener):
    ping = '{"type":"ping"}'
    listener.send(ping + "\n" + ping + "\n")
    listener.expect(PONG, PONG)
    # Padded to exactly 4096 and 4097 bytes; only the first is handled.
    fits = '{"type":"configure","generation":8,"key":{"name":"A"}}'
    too_long = '{"type":"configure","generation":9,"key":{"name":"A"}}'
    listener.send(fits.ljust(4096) + "\n" + too_long.ljust(4097) + "\n" + ping + "\r\n")
    listener.expect(configured(8), PONG)
    listener.send('{"type":')
    listener.send('"ping"}\n\n  \r\n\xff\n'.encode("latin-1") + b'{"type":"ping","version":"2"}\n')
    listener.expect(PONG, PONG)


def test_other_version_ends_the_listener(listener):
    listener.send({"type": "ping", "version": 2})
    assert listener.rest() == UNSUPPORTED + "\n"
    assert listener.wait() == 1


def test_shutdown_is_the_last_line(listener, xdotool):
    listener.send(configure(1, "A"))
    listener.expect(configured(1))
    xdotool("keydown", "a")
    listener.expect(key(1, 1, "DOWN"))
    listener.send({"type": "shutdown"})
    assert listener.rest() == STOPPED + "\n"
    assert listener.wait() == 0


def test_closed_input_exits_quietly(listener):
    listener.proc.stdin.close()
    assert listener.rest() == ""
    assert listener.wait() == 0


def test_closed_output_is_a_failed_write_not_a_signal(listener):
    listener.proc.stdout.close()
    listener.send({"type": "ping"})
    assert listener.wait() == 1


def test_lost_display_disables_the_listener(listener, xvfb):
    xvfb.proc.send_signal(signal.SIGKILL)
    xvfb.proc.wait()
    assert listener.rest() == DISABLED + "\n"
    assert listener.wait() == 1
