"""What crosses the gateway, byte for byte: for chat and Responses calls,
streamed and not, natively, through the chat fallback and to an Anthropic
upstream, the request the upstream receives and the reply the client gets
are compared with tests/e2e/golden/gateway_exchanges.json.

Times and generated ids are masked. To record the file anew after a change
that is meant to alter the bytes: TULM_UPDATE_GOLDEN=1 pytest -k golden."""

import http.client
import json
import os
import re
from pathlib import Path

from test_gateway import upstreams  # noqa: F401  (fixture)

GOLDEN = Path(__file__).parent / "golden" / "gateway_exchanges.json"
# The upstream headers that tell how a request was made; hop and tracing
# headers vary and are left out.
HEADERS = ("accept", "anthropic-version", "authorization", "content-type", "x-api-key", "x-extra")

TEXT = 'h\\u00e9llo \\"q\\" <b>\\n & caf\u00e9'
CASES = [
    ("chat", "/v1/chat/completions",
     '{"provider":"oa", "model" : "oa/m1","messages":[{"role":"user","content":"' + TEXT + '"}],'
     '"temperature":0.20,"stream":false, "n": 1e0}'),
    ("chat stream", "/v1/chat/completions",
     '{"model":"oa/m1","stream":true,"messages":[{"role":"user","content":"' + TEXT + '"}],'
     '"stream_options":{"include_usage":true}}'),
    ("responses", "/v1/responses", '{"model":"oa/m1","input":"' + TEXT + '","instructions":"be brief"}'),
    ("responses stream", "/v1/responses", '{"model":"oa/m1","input":"hi","stream":true}'),
    ("responses fallback", "/v1/responses",
     '{"model":"compat/m1","input":[{"role":"user","content":"' + TEXT + '"}],"instructions":"x"}'),
    ("responses fallback stream", "/v1/responses", '{"model":"compat/m1","input":"hi","stream":true}'),
    ("anthropic chat", "/v1/chat/completions",
     '{"model":"an/m1","messages":[{"role":"system","content":"s"},{"role":"user","content":"' + TEXT + '"}],'
     '"max_tokens":50}'),
    ("anthropic chat stream", "/v1/chat/completions",
     '{"model":"an/m1","stream":true,"messages":[{"role":"user","content":"hi"}]}'),
    ("anthropic responses", "/v1/responses", '{"model":"an/m1","input":"' + TEXT + '"}'),
]

MASKS = [
    (re.compile(r'("created(?:_at)?"\s*:\s*)\d+'), r"\g<1>0"),
    (re.compile(r"\b(resp|msg|fc|rs)_[0-9a-f]{16,}"), r"\g<1>_ID"),
]


def mask(text):
    for pattern, repl in MASKS:
        text = pattern.sub(repl, text)
    return text


def put_providers(serve, up):
    base = up.base_url
    providers = [
        {"name": "oa", "kind": "openai", "baseUrl": base + "/v1", "apiKey": "k-oa", "extraHeaders": {"X-Extra": "1"}},
        {"name": "compat", "kind": "openai-compatible", "baseUrl": base + "/v1", "apiKey": "k-compat",
         "nativeResponses": False},
        {"name": "an", "kind": "anthropic", "baseUrl": base, "apiKey": "k-an"},
    ]
    r = serve.request("PUT", "/providers", json={"providers": providers})
    assert r.status_code == 200, r.text


def exchange(serve, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", int(serve.port), timeout=10)
    try:
        conn.request("POST", path, body=body.encode(),
                     headers={"Content-Type": "application/json", "X-Tulm-Token": serve.token})
        resp = conn.getresponse()
        return {"status": resp.status, "content_type": resp.getheader("Content-Type"),
                "body": mask(resp.read().decode())}
    finally:
        conn.close()


def upstream_view(record):
    headers = {k.lower(): v for k, v in record["headers"].items() if k.lower() in HEADERS}
    return {"method": record["method"], "path": record["path"], "headers": dict(sorted(headers.items())),
            "body": mask(record["body"])}


def test_exchanges_match_the_golden_record(serve, upstreams):  # noqa: F811
    up = upstreams()
    put_providers(serve, up)
    got = {}
    for name, path, body in CASES:
        before = len(up.requests())
        reply = exchange(serve, path, body)
        got[name] = {"client_body": body, "upstream": [upstream_view(r) for r in up.requests()[before:]],
                     "reply": reply}
    if os.environ.get("TULM_UPDATE_GOLDEN"):
        GOLDEN.write_text(json.dumps(got, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    want = json.loads(GOLDEN.read_text(encoding="utf-8"))
    for name, _, _ in CASES:
        assert got[name] == want[name], name
