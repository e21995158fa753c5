"""Helpers of the command-line tool tests (runtime commands, term, launcher).

On Debian /bin is /usr/bin and holds node, npx and git, so a test's PATH is
a private directory of fakes plus a directory of links to the few utilities
the test needs, never /bin or /usr/bin themselves.

``ToolEnv`` is one test's world: HOME, XDG_CACHE_HOME and TMPDIR in the
test's temporary directory, XDG_CONFIG_HOME unset (so the desktop
application's user data directory is HOME/.config/tulm-pro), and that PATH.
Fakes record their argv and environment as JSON in ``ToolEnv.records``.
"""

import hashlib
import io
import json
import platform
import shutil
import stat
import subprocess
import tarfile
import tempfile
import zipfile
from pathlib import Path

from conftest import tulmpro_bin, wait_until

FAKE_MIRROR = Path(__file__).parent / "fakes" / "fake_mirror.py"

# A tool that records how it was started, then behaves as FAKE_<NAME>_* say:
# _PRINT (a line for stdout), _EXIT (status), _SIGNAL (kill itself), _SLEEP.
FAKE_TOOL = """#!/usr/bin/python3
import json, os, signal, sys, time
name = os.path.basename(sys.argv[0]).upper().replace("-", "_")
out = os.path.join(os.environ["FAKE_RECORDS"], os.path.basename(sys.argv[0]) + ".json")
with open(out + ".tmp", "w") as f:
    json.dump({"argv": sys.argv, "env": dict(os.environ), "cwd": os.getcwd(), "pid": os.getpid()}, f)
os.rename(out + ".tmp", out)
if os.environ.get(f"FAKE_{name}_PRINT"):
    print(os.environ[f"FAKE_{name}_PRINT"], flush=True)
if os.environ.get(f"FAKE_{name}_SIGNAL"):
    os.kill(os.getpid(), signal.SIGTERM)
if os.environ.get(f"FAKE_{name}_SLEEP"):
    time.sleep(float(os.environ[f"FAKE_{name}_SLEEP"]))
sys.exit(int(os.environ.get(f"FAKE_{name}_EXIT", "0")))
"""


def machine():
    return {"x86_64": "x64", "amd64": "x64"}.get(platform.machine().lower(), platform.machine().lower())


def bun_archive_name():
    return "bun-linux-x64.zip" if machine() == "x64" else "bun-linux-aarch64.zip"


def node_archive_name():
    arch = "x64" if machine() == "x64" else "arm64"
    return f"node-v22.22.1-linux-{arch}.tar.gz"


def write_exe(path: Path, text: str, mode=0o755) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(mode)
    return path


def tree(root: Path):
    """Every path below root, relative, sorted."""
    if not root.exists():
        return []
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


class ToolEnv:
    def __init__(self, tmp_path: Path, base_env: dict, utilities=()):
        self.root = tmp_path
        self.home = Path(base_env["HOME"])
        self.cache = tmp_path / "cache"
        self.tmp = tmp_path / "tmp"
        self.bin = tmp_path / "fakebin"
        self.util = tmp_path / "util"
        self.records = tmp_path / "records"
        self.cwd = tmp_path / "cwd"
        for d in (self.cache, self.tmp, self.bin, self.util, self.records, self.cwd):
            d.mkdir(parents=True, exist_ok=True)
        for name in utilities:
            self.link_utility(name)
        # Nothing of the machine's own set-up that the tools read or set.
        env = {k: v for k, v in base_env.items()
               if k not in ("XDG_CONFIG_HOME", "ZDOTDIR", "SHELL", "MODEL_PROVIDER", "VIRTUAL_ENV", "PYTHONPATH")
               and not k.startswith(("OPENAI_", "UV_", "PIP_", "NPM_CONFIG_", "PLAYWRIGHT_"))}
        env.update({
            "XDG_CACHE_HOME": str(self.cache),
            "TMPDIR": str(self.tmp),
            "PATH": f"{self.bin}:{self.util}",
            "FAKE_RECORDS": str(self.records),
        })
        self.env = env

    @property
    def user_data(self) -> Path:
        return self.home / ".config" / "tulm-pro"

    def link_utility(self, name, into=None):
        target = shutil.which(name, path="/usr/bin:/bin")
        assert target, f"{name} is not installed"
        link = (into or self.util) / name
        if not link.exists():
            link.symlink_to(target)
        return link

    def fake(self, name, into=None) -> Path:
        """A recording fake tool called name."""
        return write_exe((into or self.bin) / name, FAKE_TOOL)

    def record(self, name):
        path = self.records / f"{name}.json"
        return json.loads(path.read_text()) if path.exists() else None

    def full_env(self, env=None):
        """The test's environment with ``env`` applied; a None value unsets."""
        full = dict(self.env, **(env or {}))
        return {k: v for k, v in full.items() if v is not None}

    def run(self, args, env=None, cwd=None, input=None, timeout=30.0):
        """Runs tulmpro to its end. Output goes through files, not pipes, so a
        program it leaves running cannot hold the call open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.run([tulmpro_bin(), *args], env=self.full_env(env), cwd=cwd or self.cwd,
                                  input=input, stdin=None if input is not None else subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())


class FakeMirror:
    """fakes/fake_mirror.py serving ``root``; ``requests()`` reads its log."""

    def __init__(self, dir: Path, delay=0.0):
        self.root = dir / "mirror"
        self.root.mkdir(parents=True, exist_ok=True)
        self.log = dir / "mirror.log"
        self.log.write_text("")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(FAKE_MIRROR), "--root", str(self.root),
                                      "--log", str(self.log), "--delay", str(delay)],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}"

    def publish(self, folder, name, data: bytes, digest=None):
        d = self.root / folder
        d.mkdir(parents=True, exist_ok=True)
        (d / name).write_bytes(data)
        digest = digest or hashlib.sha256(data).hexdigest()
        (d / "SHASUMS256.txt").write_text(f"{'0' * 64}  other.zip\n{digest}  {name}\n")

    def requests(self):
        return [line for line in self.log.read_text().splitlines() if line]

    def close(self):
        self.proc.kill()
        self.proc.wait()


def zip_bytes(entries):
    """entries: (name, text or None for a directory, mode)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, text, mode in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = ((stat.S_IFDIR if text is None else stat.S_IFREG) | mode) << 16
            z.writestr(info, b"" if text is None else text.encode())
    return buf.getvalue()


def tar_gz_bytes(entries):
    """entries: (name, text, mode) for files; (name, target, 'link') for links."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, text, mode in entries:
            info = tarfile.TarInfo(name)
            if mode == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = text
                t.addfile(info)
                continue
            data = text.encode()
            info.size = len(data)
            info.mode = mode
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def wait_for_record(env: ToolEnv, name, timeout=10.0):
    return wait_until(lambda: env.record(name), timeout=timeout, message=f"{name} never started")
