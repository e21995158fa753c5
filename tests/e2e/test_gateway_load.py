"""The gateway under many calls at once: calls beyond what a provider runs at
a time wait their turn instead of failing, and a call whose client leaves
while it waits never reaches the upstream."""

import http.client
import json
import threading

from conftest import wait_until
from test_gateway import upstreams  # noqa: F401  (fixture)

# More calls than one provider runs at once.
CALLS = 300
RUNNING_AT_ONCE = 256


def chat_body(model, text):
    return json.dumps({"model": model, "messages": [{"role": "user", "content": text}]})


def post_chat(serve, model, text, timeout=30.0):
    conn = http.client.HTTPConnection("127.0.0.1", int(serve.port), timeout=timeout)
    try:
        conn.request("POST", "/v1/chat/completions", body=chat_body(model, text),
                     headers={"Content-Type": "application/json", "X-Tulm-Token": serve.token})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def put_provider(serve, upstream):
    r = serve.request("PUT", "/providers", json={"providers": [{"name": "p1", "baseUrl": upstream.base_url}]})
    assert r.status_code == 200, r.text


def run_at_once(count, call):
    results = [None] * count
    start = threading.Barrier(count)

    def one(i):
        start.wait()
        try:
            results[i] = call(i)
        except Exception as e:  # noqa: BLE001 - reported below
            results[i] = e

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results


def test_many_calls_to_a_slow_provider_all_succeed(serve, upstreams):  # noqa: F811
    up = upstreams()
    put_provider(serve, up)
    results = run_at_once(CALLS, lambda i: post_chat(serve, "delay", f"call {i}"))
    failures = [r for r in results if not (isinstance(r, tuple) and r[0] == 200)]
    assert not failures, failures[:3]
    for i, (_, body) in enumerate(results):
        assert json.loads(body)["choices"][0]["message"]["content"] == f"echo: call {i}"
    assert len(up.requests()) == CALLS


def test_a_client_that_leaves_while_queued_never_reaches_the_upstream(serve, upstreams):  # noqa: F811
    up = upstreams()
    put_provider(serve, up)
    # Every place of the provider is taken by a call the upstream holds.
    held = []
    for i in range(RUNNING_AT_ONCE):
        t = threading.Thread(target=lambda i=i: held.append(post_chat(serve, "hold", f"held {i}")), daemon=True)
        t.start()
    wait_until(lambda: len(up.requests()) == RUNNING_AT_ONCE, timeout=20, message="the held calls never arrived")

    # One more call waits in the queue; its client leaves.
    conn = http.client.HTTPConnection("127.0.0.1", int(serve.port), timeout=10)
    conn.request("POST", "/v1/chat/completions", body=chat_body("echo", "left while queued"),
                 headers={"Content-Type": "application/json", "X-Tulm-Token": serve.token})
    conn.sock.shutdown(2)
    conn.close()
    # Its handler ends (and is logged) as soon as the call left the queue.
    wait_until(lambda: any("/v1/chat/completions" in r for r in serve.records()), timeout=10,
               message="the queued call did not end when its client left")

    release = http.client.HTTPConnection("127.0.0.1", up.port, timeout=10)
    release.request("POST", "/_release", body="{}")
    assert release.getresponse().status == 200
    release.close()
    wait_until(lambda: len(held) == RUNNING_AT_ONCE, timeout=20, message="the held calls did not finish")
    assert all(status == 200 for status, _ in held)
    # A later call passes; the one that left never went upstream.
    status, _ = post_chat(serve, "echo", "after")
    assert status == 200
    texts = [json.dumps(q["json"]) for q in up.requests()]
    assert not any("left while queued" in t for t in texts)
    assert any('"after"' in t for t in texts)
