"""docs/api.md and the route table agree: every route that the local API
registers has its heading there ("### `METHOD /path`", ANY for a pattern
without a method), and every such heading names a registered route."""

import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# The table is registered from handler/ (routes.cpp and the files it calls);
# internal/mux/ holds the router they register on.
ROUTE_SOURCES = [REPO / "handler", REPO / "internal" / "mux"]
REGISTRATION = re.compile(r'\b(?:HandleFunc|Handle)\(\s*"(?:([A-Z]+) )?(/[^"]*)"')
HEADING = re.compile(r"^### `([A-Z]+) (/[^`]*)`$", re.M)


def registered_routes():
    routes = set()
    for folder in ROUTE_SOURCES:
        for source in sorted(folder.glob("*.cpp")):
            if source.name.endswith("_test.cpp"):
                continue
            for method, path in REGISTRATION.findall(source.read_text(encoding="utf-8")):
                routes.add(f"{method or 'ANY'} {path}")
    return routes


def test_every_registered_route_is_documented():
    routes = registered_routes()
    # The pattern above must keep finding the table.
    assert {"GET /health", "POST /sessions", "POST /sessions/{id}/approvals/{requestId}", "GET /v1/models"} <= routes
    documented = {f"{m} {p}" for m, p in HEADING.findall((REPO / "docs" / "api.md").read_text(encoding="utf-8"))}
    assert sorted(routes - documented) == [], "registered but not in docs/api.md"
    assert sorted(documented - routes) == [], "in docs/api.md but not registered"
