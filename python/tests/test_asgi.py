"""The ASGI wrapper and the lifespan driver, driven as a server drives
them: scopes, receive and send."""

import asyncio
import json

import pytest

from quorvane_backend_sidecar import asgi, contract, proof

TOKEN = "cd" * 32
PORT = 40182
APP = b"http://app.example:5173"
NONCE = "nonce-0123456789abcdef"
HOST = (b"host", b"127.0.0.1")
BEARER = (b"authorization", b"Bearer " + TOKEN.encode())


class Recorder:
    """An application that records the scopes it sees and answers 200 with
    headers of its own, CORS ones among them."""

    def __init__(self):
        self.scopes = []

    async def __call__(self, scope, receive, send):
        self.scopes.append(scope)
        if scope["type"] == "websocket":
            await receive()
            await send({"type": "websocket.accept"})
            return
        await send({"type": "http.response.start", "status": 200, "headers": [
            (b"access-control-allow-origin", b"*"), (b"Access-Control-Allow-Credentials", b"true"),
            (b"x-app", b"1")]})
        await send({"type": "http.response.body", "body": b"{}"})


def make(app=None):
    lines, stops = [], []
    wrapped = asgi.Wrapped(app or Recorder(), contract.Gate(TOKEN, PORT, [APP.decode()]),
                           Lines(lines), stops.append)
    return wrapped, lines, stops


class Lines:
    def __init__(self, lines):
        self.lines = lines

    def __call__(self, message):
        self.lines.append(message)

    limited = __call__


def call(wrapped, scope, incoming=({"type": "http.request", "body": b""},)):
    sent = []
    queue = list(incoming)

    async def receive():
        return queue.pop(0) if queue else {"type": "http.disconnect"}

    async def send(message):
        sent.append(message)

    asyncio.run(wrapped(scope, receive, send))
    return sent


def http(method="GET", path="/notes", query=b"", headers=(HOST, BEARER)):
    return {"type": "http", "method": method, "path": path, "raw_path": path.encode(),
            "query_string": query, "headers": list(headers)}


def start_of(sent):
    start = sent[0]
    assert start["type"] == "http.response.start"
    return start["status"], {n: v for n, v in start["headers"]}


def test_the_application_is_served_with_its_cors_headers_replaced():
    wrapped, lines, _ = make()
    status, headers = start_of(call(wrapped, http(headers=(HOST, BEARER, (b"origin", APP)))))
    assert status == 200
    assert headers[b"access-control-allow-origin"] == APP
    assert headers[b"x-app"] == b"1"
    assert b"Access-Control-Allow-Credentials" not in headers
    # Without an Origin, no CORS header at all: the application's are gone.
    status, headers = start_of(call(wrapped, http()))
    assert not [n for n in headers if n.lower().startswith(b"access-control-")]
    assert lines == []


def test_a_refused_request_never_reaches_the_application_and_closes_the_connection():
    app = Recorder()
    wrapped, lines, _ = make(app)
    status, headers = start_of(call(wrapped, http(headers=(HOST, (b"host", b"evil"), BEARER))))
    assert status == 400
    assert headers[b"connection"] == b"close"
    assert app.scopes == []
    assert lines == ["refused GET /notes 400 (more than one host header)"]


def test_tokenless_proof_is_the_proof_alone():
    wrapped, _, _ = make()
    sent = call(wrapped, http(path="/health", query=b"nonce=" + NONCE.encode(), headers=[HOST]))
    assert start_of(sent)[0] == 200
    assert json.loads(sent[1]["body"]) == {"proof": proof.proof(TOKEN, PORT, NONCE)}
    sent = call(wrapped, http(path="/health", headers=[HOST]))
    assert start_of(sent)[0] == 401


def test_shutdown_is_asked_after_the_reply():
    wrapped, _, stops = make()
    sent = call(wrapped, http("POST", "/shutdown"))
    assert start_of(sent)[0] == 200
    assert stops == ["POST /shutdown"]


def websocket(headers, raw_path=b"/ws"):
    return {"type": "websocket", "path": "/ws", "raw_path": raw_path, "query_string": b"",
            "headers": list(headers)}


@pytest.mark.parametrize("headers, served", [
    ((HOST, BEARER, (b"origin", b"http://evil.example")), False),
    ((HOST, BEARER, (b"origin", b"null")), False),
    (((b"host", b"evil.example"), BEARER), False),
    ((HOST,), False),
    ((HOST, BEARER, (b"origin", APP)), True),
    ((HOST, BEARER), True),
])
# uvicorn 0.17.6's "websockets" implementation gives raw_path as text.
@pytest.mark.parametrize("raw_path", [b"/ws", "/ws"], ids=["bytes", "text"])
def test_websocket_handshakes_pass_the_same_checks(headers, served, raw_path):
    app = Recorder()
    wrapped, lines, _ = make(app)
    sent = call(wrapped, websocket(headers, raw_path), [{"type": "websocket.connect"}])
    if served:
        assert len(app.scopes) == 1
        assert sent == [{"type": "websocket.accept"}]
    else:
        assert app.scopes == []
        assert sent == [{"type": "websocket.close", "code": 1008}]
        # What the server sends for a handshake closed before it is
        # accepted, whatever the gate's reason.
        assert len(lines) == 1 and lines[0].startswith("refused WebSocket GET /ws 403 ("), lines


def test_unknown_scope_types_are_refused():
    app = Recorder()
    wrapped, lines, _ = make(app)
    assert call(wrapped, {"type": "webtransport", "headers": [HOST, BEARER]}) == []
    assert app.scopes == []
    assert lines == ["refused a connection of type webtransport"]


async def fails_first(scope, receive, send):
    raise KeyError("note 7")


async def fails_after_its_500(scope, receive, send):
    # What a framework does: its own 500, then the exception again.
    await send({"type": "http.response.start", "status": 500, "headers": []})
    await send({"type": "http.response.body", "body": b"{}"})
    raise KeyError("note 7")


async def fails_mid_reply(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"[1,", "more_body": True})
    raise KeyError("note 7")


@pytest.mark.parametrize("app, status, line", [
    (fails_first, 500, "error in GET /notes 500: KeyError: 'note 7' at "),
    (fails_after_its_500, 500, "error in GET /notes 500: KeyError: 'note 7' at "),
    # The server must close the connection: the wrapper raises for it.
    (fails_mid_reply, None, "error in GET /notes 200 (reply cut off): KeyError: 'note 7' at "),
])
def test_an_exception_in_the_application_is_one_line(app, status, line):
    wrapped, lines, _ = make(app)
    if status is None:
        with pytest.raises(asgi.ReplyCut):
            call(wrapped, http())
    else:
        sent = call(wrapped, http())
        assert (start_of(sent)[0], len(sent)) == (status, 2)
    assert len(lines) == 1 and lines[0].startswith(line), lines
    assert lines[0].endswith(" in " + app.__name__)


def test_the_path_in_an_exception_line_is_escaped_once():
    wrapped, lines, _ = make(fails_first)
    call(wrapped, http(path="/a\x01b\\c"))
    assert lines[0].startswith("error in GET /a\\x01b\\\\c 500: KeyError: "), lines


def test_lifespan_startup_and_shutdown_with_state():
    events = []

    async def app(scope, receive, send):
        assert scope["type"] == "lifespan"
        while True:
            message = await receive()
            events.append(message["type"])
            if message["type"] == "lifespan.startup":
                scope["state"]["db"] = "open"
                await send({"type": "lifespan.startup.complete"})
            else:
                await send({"type": "lifespan.shutdown.complete"})
                return

    async def run():
        life = asgi.Lifespan(app)
        assert await life.startup() is None
        assert life.state == {"db": "open"}
        assert await life.shutdown() is None

    asyncio.run(run())
    assert events == ["lifespan.startup", "lifespan.shutdown"]


def test_lifespan_failure_and_no_lifespan():
    async def failing(scope, receive, send):
        await receive()
        await send({"type": "lifespan.startup.failed", "message": "no database"})

    async def without(scope, receive, send):
        raise ValueError("http only")

    async def run():
        assert await asgi.Lifespan(failing).startup() == "lifespan startup failed: no database"
        life = asgi.Lifespan(without)
        assert await life.startup() is None
        assert life.skipped.startswith("lifespan unsupported, serving without it: ValueError: ")
        assert await life.shutdown() is None

    asyncio.run(run())


async def read_all(receive):
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            return body


async def lets_it_go(scope, receive, send):
    await read_all(receive)


async def answers_400(scope, receive, send):
    # What FastAPI does with a body it cannot read.
    try:
        await read_all(receive)
    except Exception:
        await send({"type": "http.response.start", "status": 400, "headers": []})
        await send({"type": "http.response.body", "body": b"{}"})


@pytest.mark.parametrize("app", [lets_it_go, answers_400])
def test_a_chunked_body_past_the_limit_gets_413_as_it_comes(app):
    lines = []
    wrapped = asgi.Wrapped(app, contract.Gate(TOKEN, PORT, []), Lines(lines), max_body=10)
    chunks = [{"type": "http.request", "body": b"12345", "more_body": True}] * 3
    sent = call(wrapped, http("POST", "/upload", headers=(HOST, BEARER,
                                                          (b"transfer-encoding", b"chunked"))),
                chunks)
    status, headers = start_of(sent)
    assert (status, headers[b"connection"], len(sent)) == (413, b"close", 2)
    assert lines == ["refused POST /upload 413 (body over 10 bytes)"]
    # At the limit it is the application's.
    lines.clear()
    sent = call(wrapped, http("POST", "/upload", headers=(HOST, BEARER)), chunks[:1] + [
        {"type": "http.request", "body": b"12345", "more_body": False}])
    assert sent == [] and lines == []


@pytest.mark.parametrize("message, closed", [
    ({"type": "websocket.receive", "text": "é" * 6}, True),   # 12 bytes as UTF-8
    ({"type": "websocket.receive", "bytes": b"x" * 11}, True),
    ({"type": "websocket.receive", "bytes": b"x" * 10}, False),
])
def test_a_websocket_message_over_the_body_limit_closes_it_with_1009(message, closed):
    got = []

    async def echo(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        got.append(await receive())

    lines = []
    wrapped = asgi.Wrapped(echo, contract.Gate(TOKEN, PORT, []), Lines(lines), max_body=10)
    sent = call(wrapped, websocket((HOST, BEARER)), [{"type": "websocket.connect"}, message])
    if closed:
        assert sent[1:] == [{"type": "websocket.close", "code": 1009}]
        assert got == [{"type": "websocket.disconnect", "code": 1009}]
        assert lines == ["closed WebSocket /ws: a message over 10 bytes"]
    else:
        assert sent[1:] == [] and got == [message] and lines == []
