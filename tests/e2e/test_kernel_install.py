"""The kernel install on a machine whose PATH puts an interpreter without
the kernel's dependencies first, as a version manager's shims do: the real
installer, Debian's /usr/bin/python3, the built kernel wheel and a scripted
upstream (fakes/fake_upstream.py)."""

import json
import os
import subprocess

from conftest import wait_until
from test_events import Reader
from test_kernel_session import (create_session, idle_end_turns, put_provider, session_events,  # noqa: F401
                                 upstream)

REMEDY = "install python3-httpx and python3-websockets, or put /usr/bin first on PATH"
DEBIAN_PYTHON = os.path.realpath("/usr/bin/python3")
DEBIAN_VERSION = subprocess.run(["/usr/bin/python3", "-c", "import platform; print(platform.python_version())"],
                                capture_output=True, text=True, check=True).stdout.strip()


def system_texts(reader, session_id):
    return [e["params"]["data"] for e in session_events(reader)
            if e.get("method") == "_tulm/system/text" and e["params"].get("sessionId") == session_id]


def test_an_interpreter_without_the_dependencies_is_passed_over_and_a_failed_install_heals(
        start_serve, upstream, tmp_path):
    # Debian's interpreter without its site packages: a Python 3.11 that
    # finds neither httpx nor websockets.
    shims = tmp_path / "shims"
    shims.mkdir()
    fake = shims / "python3.11"
    fake.write_text('#!/bin/sh\nexec /usr/bin/python3 -S "$@"\n')
    fake.chmod(0o755)
    up = upstream(["installed past the fake"])

    # Only the fake on PATH: nothing is installed, and the client learns why.
    serve = start_serve(env={"PATH": str(shims), "PYTHONDONTWRITEBYTECODE": "1"})
    put_provider(serve, up)
    reader = Reader(serve)
    sid = create_session(serve)["id"]
    cause = (f"ensure tulm-kernel installed: no Python >= 3.11 on PATH has the kernel's dependencies httpx and "
             f"websockets (tried {fake} (Python {DEBIAN_VERSION}): lacks httpx, websockets); {REMEDY}")
    texts = wait_until(lambda: system_texts(reader, sid)[:1], timeout=30, message=lambda: session_events(reader))
    assert texts == ["setup failed: " + cause]
    runtime = serve.tulm_home / "runtime" / "tulm-kernel"
    assert not (runtime / "venv").exists()
    assert serve.stop() == 0

    # What an install that failed in an older build left: a venv whose
    # interpreter cannot reach the dependencies, and no stamp.
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(runtime / "venv")], check=True)

    # The PATH mended, with the fake still first: the next turn passes the
    # fake over, makes the venv anew and runs.
    again = start_serve(env={"PATH": f"{shims}:/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE": "1"})
    put_provider(again, up)
    reader = Reader(again)
    session = create_session(again)
    wait_until(lambda: idle_end_turns(reader, session["id"]), timeout=180,
               message=lambda: session_events(reader)[-3:])
    assert any("installed past the fake" in json.dumps(e) for e in session_events(reader))
    log = again.stderr()
    # Probed side by side with Debian's, which qualifies: on a busy machine
    # the fake may be passed over for being slower than the grace instead.
    skipped = f'msg="skipping Python that cannot run tulm-kernel" python={fake} '
    assert (skipped + f'version={DEBIAN_VERSION} reason="lacks httpx, websockets"' in log or
            skipped + 'reason="no answer within 750ms"' in log), log
    assert f'recreating" venv={runtime / "venv"} error="lacks httpx, websockets"' in log
    assert f'msg="creating tulm-kernel venv" python={DEBIAN_PYTHON} ' in log
    assert (runtime / "version.txt").read_text().endswith(":" + ".".join(DEBIAN_VERSION.split(".")[:2]))
