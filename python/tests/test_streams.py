"""The tickets that open a page's EventSource and WebSocket, decided by
the gate alone: issued to a token request, taken once, only for their
path, kind and origin, within their lifetime."""

from __future__ import annotations

import json
import threading

import pytest

from quorvane_backend_sidecar import contract, streams

TOKEN = "ab" * 32
PORT = 40181
APP = b"http://app.example:5173"
OTHER = b"http://other.example"
HOST = (b"Host", b"127.0.0.1")
BEARER = (b"Authorization", b"Bearer " + TOKEN.encode())
SSE = (b"Accept", b"text/event-stream")


def gate():
    return contract.Gate(TOKEN, PORT, [APP.decode(), OTHER.decode()])


def issue(g, kind="events", path=b"/progress", origin=APP):
    headers = [HOST, BEARER] + ([(b"Origin", origin)] if origin else [])
    d = g.check(b"POST", streams.TICKET_PATH, b"kind=%s&path=%s" % (kind.encode(), path), headers)
    assert d.status == 200, d
    assert d.body["expires_in"] == streams.TICKET_LIFETIME
    assert (b"access-control-allow-origin", origin) in d.headers if origin else True
    return d.body["ticket"].encode()


def open_stream(g, ticket, kind="events", path=b"/progress", origin=APP, method=b"GET"):
    headers = [HOST] + ([(b"Origin", origin)] if origin else []) + ([SSE] if kind == "events"
                                                                     else [])
    return g.check(method, path, b"x=1&quorvane_ticket=" + ticket, headers,
                   websocket=kind == "websocket")


@pytest.mark.parametrize("kind", ["events", "websocket"])
@pytest.mark.parametrize("origin", [APP, None])
def test_a_ticket_opens_its_stream_once(kind, origin):
    g = gate()
    ticket = issue(g, kind, origin=origin)
    assert open_stream(g, ticket, kind, origin=origin).status is None
    again = open_stream(g, ticket, kind, origin=origin)
    assert (again.status, again.reason) == (403, "ticket already used")


@pytest.mark.parametrize("change, reason", [
    (dict(origin=OTHER), "ticket issued to another origin"),
    (dict(origin=None), "ticket issued to another origin"),
    (dict(path=b"/progress/"), "ticket issued for another path"),
    (dict(path=b"/shutdown", method=b"POST"), "ticket issued for another path"),
    (dict(kind="websocket"), "ticket issued for an event stream"),
    (dict(method=b"POST"), "ticket issued for an event stream"),
])
def test_a_ticket_used_elsewhere_is_refused_and_used_up(change, reason):
    g = gate()
    ticket = issue(g)
    d = open_stream(g, ticket, **change)
    assert (d.status, d.reason) == (403, reason)
    assert open_stream(g, ticket).reason == "ticket already used"


def test_a_plain_get_is_no_event_stream():
    g = gate()
    ticket = issue(g)
    d = g.check(b"GET", b"/progress", b"quorvane_ticket=" + ticket, [HOST, (b"Origin", APP)])
    assert (d.status, d.reason) == (403, "ticket issued for an event stream")
    ticket = issue(g, "websocket", b"/ws")
    d = open_stream(g, ticket, "events", b"/ws")
    assert d.reason == "ticket issued for a WebSocket"


def test_expiry_and_unknown_tickets():
    tickets = streams.Tickets(lifetime=10.0)
    t = tickets.issue(b"/p", "events", APP, now=100.0).encode()
    assert tickets.take(t, b"/p", "events", APP, now=110.0) == "ticket expired"
    t = tickets.issue(b"/p", "events", APP, now=100.0).encode()
    assert tickets.take(t, b"/p", "events", APP, now=109.9) is None
    # Long after: forgotten.
    t = tickets.issue(b"/p", "events", APP, now=100.0).encode()
    assert tickets.take(t, b"/p", "events", APP, now=121.0) == "unknown or expired ticket"
    assert tickets.take(b"made-up", b"/p", "events", APP, now=100.0) == \
        "unknown or expired ticket"
    assert tickets.take(t[:-1], b"/p", "events", APP, now=100.0) == "unknown or expired ticket"


def test_outstanding_tickets_are_bounded():
    tickets = streams.Tickets(limit=3)
    assert all(tickets.issue(b"/p", "events", None, now=0.0) for _ in range(3))
    assert tickets.issue(b"/p", "events", None, now=1.0) is None
    # Expired ones make room again, at once, while still kept to say
    # "expired".
    assert tickets.issue(b"/p", "events", None, now=streams.TICKET_LIFETIME) is not None
    assert tickets.issue(b"/p", "events", None, now=20.0) is not None


def test_tickets_are_random_and_unguessable_from_each_other():
    g = gate()
    seen = {issue(g) for _ in range(50)}
    assert len(seen) == 50
    assert all(len(t) >= 43 for t in seen)  # 32 bytes, base64


def test_racing_takers_one_wins():
    tickets = streams.Tickets()
    for _ in range(50):
        t = tickets.issue(b"/p", "websocket", APP).encode()
        results = []
        barrier = threading.Barrier(4)

        def take():
            barrier.wait()
            results.append(tickets.take(t, b"/p", "websocket", APP))
        threads = [threading.Thread(target=take) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert sorted(map(str, results)) == ["None"] + ["ticket already used"] * 3


@pytest.mark.parametrize("query, status, error", [
    (b"kind=events&path=/health", 400, "no ticket is issued for that path"),
    (b"kind=events&path=/.quorvane/ticket", 400, "no ticket is issued for that path"),
    (b"kind=events&path=progress", 400, "path must be the stream's path, starting with /"),
    (b"kind=events&path=//evil.example/x", 400, "path must be the stream's path, starting with /"),
    (b"kind=poll&path=/p", 400, "kind must be websocket or events"),
    (b"path=/p", 400, "kind must be websocket or events"),
])
def test_bad_ticket_requests(query, status, error):
    d = gate().check(b"POST", streams.TICKET_PATH, query, [HOST, BEARER])
    assert (d.status, d.body) == (status, {"error": error})


@pytest.mark.parametrize("method, path, headers, status", [
    (b"POST", streams.TICKET_PATH, [HOST], 401),                      # no token
    (b"POST", streams.TICKET_PATH, [HOST, BEARER, (b"Origin", b"http://evil.example")], 403),
    (b"GET", streams.TICKET_PATH, [HOST, BEARER], 405),
    (b"GET", b"/.quorvane/anything", [HOST, BEARER], 404),            # reserved, for any route
    (b"POST", b"/.quorvane/", [HOST, BEARER], 404),
])
def test_the_reserved_prefix_is_the_contracts(method, path, headers, status):
    d = gate().check(method, path, b"kind=events&path=/p", headers)
    assert d.status == status, d


def test_a_ticket_never_replaces_the_other_checks():
    g = gate()
    ticket = issue(g)
    d = g.check(b"GET", b"/progress", b"quorvane_ticket=" + ticket,
                [(b"Host", b"evil.example"), (b"Origin", APP), SSE])
    assert (d.status, d.reason) == (403, "Host")
    d = g.check(b"GET", b"/progress", b"quorvane_ticket=" + ticket,
                [HOST, (b"Origin", b"http://evil.example"), SSE])
    assert d.status == 403 and d.reason.startswith("Origin")
    # Neither used it up.
    assert open_stream(g, ticket).status is None


@pytest.mark.parametrize("data, name, event_id, wire", [
    ("42", None, None, b"data: 42\n\n"),
    ("a\nb\r\nc", "progress", "7", b"id: 7\nevent: progress\ndata: a\ndata: b\ndata: c\n\n"),
    ("x", "two\nlines", None, b"event: two lines\ndata: x\n\n"),
])
def test_event_format(data, name, event_id, wire):
    assert streams.event(data, name, event_id) == wire


def test_the_announcement_is_contract_3(tmp_path):
    log = contract.Log(fd=2)
    run, code = contract.claim(str(tmp_path), log)
    assert code == 0
    run.announce(PORT, TOKEN)
    assert json.loads((tmp_path / ".run" / "backend.json").read_text())["contract"] == 3
    run.withdraw()
