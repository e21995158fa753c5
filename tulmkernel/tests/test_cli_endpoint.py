"""What the one-shot command line says on stderr about its model endpoint:
that none is configured, and every retry of a failing model call, instead of
a minute of silence."""

import signal
import socket
import subprocess
import sys

from test_cli import read_until


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_an_unconfigured_endpoint_is_named_and_each_retry_announced(kernel_env, tmp_path):
    env = {k: v for k, v in kernel_env.items() if not k.startswith("TULM_LLM__")}
    # The default endpoint is public; a proxy on a closed loopback port makes
    # it unreachable without a packet leaving this machine.
    env["HTTPS_PROXY"] = f"http://127.0.0.1:{closed_port()}"
    proc = subprocess.Popen([sys.executable, "-m", "tulm_kernel", "hi"], env=env, cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        said = read_until(proc.stderr, b"(2 of 6)\n", timeout=15).decode()
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = said.splitlines()
    assert lines[0] == ("no model endpoint configured: calling https://api.openai.com/v1 without an API key; set "
                        "TULM_LLM__OPENAI__BASE_URL, TULM_LLM__OPENAI__API_KEY and TULM_LLM__OPENAI__MODEL, or an "
                        f"[llm.openai] table in {kernel_env['TULM_HOME']}/dazazuz.toml")
    assert lines[1].startswith("model call failed: ") and lines[1].endswith("; retrying in 1s (1 of 6)")
    assert lines[2].startswith("model call failed: ") and lines[2].endswith("; retrying in 2s (2 of 6)")


def test_a_configured_endpoint_gets_no_notice_but_its_retries_are_announced(fake, run_kernel):
    fake.script([{"status": 500, "body": {"error": {"message": "busy"}}}, "fine"])
    result = run_kernel("hello")
    assert result.code == 0, result.stderr
    assert "no model endpoint configured" not in result.stderr
    [retry] = [line for line in result.stderr.splitlines() if line.startswith("model call failed: ")]
    assert "LLM API 错误 (500): " in retry and "busy" in retry
    assert retry.endswith("; retrying in 1s (1 of 6)")
