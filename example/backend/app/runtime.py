"""The example backend without a framework: a small notes API behind the
launcher, on the standard-library server of quorvane_backend_sidecar.

`python -m app.runtime start --mode packaged` serves, besides the
contract's own GET /health, POST /shutdown and POST /.quorvane/ticket:

- GET /notes, POST /notes {"text": ...}, PUT /notes/{id}, DELETE /notes/{id};
- GET /work?seconds=N (at most 60), a request that takes a while;
- GET /progress?steps=N&every=S, a job's progress as Server-Sent Events
  (N "progress" events, S seconds apart, then "done"), for an EventSource.

Everything else (the guard, the lock, the announcement, the token, the
request checks, the stop) is the package's.
"""
import itertools
import threading

from quorvane_backend_sidecar import stdlib_server, streams
from quorvane_backend_sidecar.stdlib_server import Error

routes = stdlib_server.Routes()
notes: dict[int, str] = {}
notes_lock = threading.Lock()
ids = itertools.count(1)


def note_text(request):
    body = request.json()
    if not isinstance(body, dict) or not isinstance(body.get("text"), str):
        raise Error(422, 'expected {"text": <string>}')
    return body["text"]


def note_id(request):
    try:
        return int(request.params["id"])
    except ValueError:
        raise Error(404, "no such note") from None


@routes.get("/notes")
def list_notes(request):
    with notes_lock:
        return 200, [{"id": i, "text": t} for i, t in sorted(notes.items())]


@routes.post("/notes")
def add_note(request):
    text = note_text(request)
    with notes_lock:
        new = next(ids)
        notes[new] = text
    return 201, {"id": new, "text": text}


@routes.put("/notes/{id}")
def change_note(request):
    which, text = note_id(request), note_text(request)
    with notes_lock:
        if which not in notes:
            raise Error(404, "no such note")
        notes[which] = text
    return 200, {"id": which, "text": text}


@routes.delete("/notes/{id}")
def delete_note(request):
    with notes_lock:
        if notes.pop(note_id(request), None) is None:
            raise Error(404, "no such note")
    return 204, None


@routes.get("/work")
def work(request):
    try:
        seconds = min(float(request.query.get("seconds", "1")), 60.0)
    except ValueError:
        raise Error(400, "bad seconds") from None
    threading.Event().wait(seconds)
    return 200, {"status": "done"}


def progress_query(request):
    try:
        steps = max(0, min(int(request.query.get("steps", "10")), 100000))
        every = max(0.0, min(float(request.query.get("every", "0.1")), 60.0))
    except ValueError:
        raise Error(400, "bad steps or every") from None
    return steps, every


@routes.get("/progress")
def progress(request):
    steps, every = progress_query(request)

    def events():
        for step in range(1, steps + 1):
            yield streams.event("%d/%d" % (step, steps), "progress", str(step))
            if every:
                threading.Event().wait(every)
        yield streams.event("finished", "done")
    return 200, stdlib_server.EventStream(events())


if __name__ == "__main__":
    stdlib_server.run(routes)
