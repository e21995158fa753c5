"""Numbers in request bodies keep their text: what a session route stores
or echoes of an open value (the client ids, `addition`) comes back as it
was sent, also after a restart, where a double would have written it
otherwise (12.50 as 12.5, 1e3 as 1000, 99999999999999999999 as 1e+20)."""

from pathlib import Path

from conftest import wait_until

# Raw texts, so that no JSON library of the test reads the numbers first.
BODY = ('{"title":"numbers","scheduledTaskId":99999999999999999999,"workspaceId":1E3,'
        '"addition":{"price":12.50,"tiny":-0.000010,"plain":7,"half":0.5,"list":[1.0,2e-7]}}')
KEPT = ['"scheduledTaskId":99999999999999999999', '"workspaceId":1E3', '"price":12.50',
        '"tiny":-0.000010', '"plain":7', '"half":0.5', '"list":[1.0,2e-7]']
KEPT_INDENTED = [k.replace('":', '": ') for k in KEPT if not k.startswith('"list"')]


def compact(text):
    return "".join(text.split())


def test_open_values_keep_their_number_text_across_a_restart(start_serve):
    serve = start_serve()
    r = serve.request("POST", "/sessions", content=BODY, headers={"Content-Type": "application/json"})
    assert r.status_code == 201, r.text
    for kept in KEPT:
        assert kept in r.text, (kept, r.text)
    sid = r.json()["session"]["id"]
    workdir = Path(r.json()["session"]["workdir"])

    def check(s):
        for path in (f"/sessions/{sid}", "/sessions"):
            text = s.request("GET", path).text
            for kept in KEPT:
                assert kept in text, (path, kept, text)
        meta = (workdir / ".tulm" / "meta.json").read_text()
        for kept in KEPT_INDENTED:
            assert kept in meta, (kept, meta)
        assert '"list":[1.0,2e-7]' in compact(meta)
        # The index is written by the store's flush, a moment later.
        index = Path(s.work_root) / "sessions.json"
        wait_until(lambda: sid in index.read_text(), timeout=10)
        assert '"scheduledTaskId":99999999999999999999' in compact(index.read_text())

    check(serve)
    # A change through PATCH writes the record again: the numbers stay.
    assert serve.request("PATCH", f"/sessions/{sid}", json={"title": "again"}).status_code == 200
    check(serve)
    assert serve.stop() == 0

    again = start_serve()
    check(again)
    assert again.request("PATCH", f"/sessions/{sid}", json={"bookmark": True}).status_code == 200
    check(again)


def test_typed_fields_still_read_numbers_as_numbers(serve):
    # A record field that wants an integer refuses a fraction or an exponent
    # form, as before; a number where a text belongs is refused too.
    for body, message in (('{"providerId":1E3}', "providerId"), ('{"title":12.50}', "title")):
        r = serve.request("POST", "/sessions", content=body, headers={"Content-Type": "application/json"})
        assert r.status_code == 400, r.text
        assert "cannot unmarshal number" in r.json()["message"] and message in r.json()["message"], r.text
    r = serve.request("POST", "/sessions", content='{"providerId":12}', headers={"Content-Type": "application/json"})
    assert r.status_code == 201, r.text
