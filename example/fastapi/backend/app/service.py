"""The example's application: a small notes API, as a FastAPI author
writes it. It knows nothing of the launcher; the runner puts the contract
(the token, the Host and Origin checks, CORS, /health, /shutdown, the
bounded stop) in front of it.

- GET /notes, POST /notes {"text": ...}, PUT /notes/{id}, DELETE /notes/{id};
- GET /work?seconds=N (at most 60), a request that takes a while;
- GET /progress?steps=N&every=S, a job's progress as Server-Sent Events
  (N "progress" events, S seconds apart, then "done"), for an EventSource;
- WebSocket /echo, which sends back every message it gets.
"""
import asyncio
import itertools
from contextlib import asynccontextmanager

from fastapi import FastAPI, HTTPException, Response, WebSocket, WebSocketDisconnect
from fastapi.responses import StreamingResponse
from pydantic import BaseModel
from quorvane_backend_sidecar import streams


class NoteText(BaseModel):
    text: str


@asynccontextmanager
async def lifespan(app: FastAPI):
    # What a real service opens at startup (a database, a model) and
    # closes at shutdown; the runner announces the backend only after this
    # startup, and runs the shutdown inside its stop deadline.
    app.state.notes = {}
    app.state.ids = itertools.count(1)
    yield
    app.state.notes.clear()


app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)
# FastAPI(lifespan=...) from 0.93 on; Debian 12 has 0.92. The router's
# lifespan context is the same in both.
app.router.lifespan_context = lifespan


@app.get("/notes")
async def list_notes():
    return [{"id": i, "text": t} for i, t in sorted(app.state.notes.items())]


@app.post("/notes", status_code=201)
async def add_note(note: NoteText):
    new = next(app.state.ids)
    app.state.notes[new] = note.text
    return {"id": new, "text": note.text}


@app.put("/notes/{note_id}")
async def change_note(note_id: int, note: NoteText):
    if note_id not in app.state.notes:
        raise HTTPException(404, "no such note")
    app.state.notes[note_id] = note.text
    return {"id": note_id, "text": note.text}


@app.delete("/notes/{note_id}", status_code=204)
async def delete_note(note_id: int):
    if app.state.notes.pop(note_id, None) is None:
        raise HTTPException(404, "no such note")
    return Response(status_code=204)


@app.get("/work")
async def work(seconds: float = 1.0):
    await asyncio.sleep(min(seconds, 60.0))
    return {"status": "done"}


@app.get("/progress")
async def progress(steps: int = 10, every: float = 0.1):
    steps, every = max(0, min(steps, 100000)), max(0.0, min(every, 60.0))

    async def events():
        for step in range(1, steps + 1):
            yield streams.event("%d/%d" % (step, steps), "progress", str(step))
            if every:
                await asyncio.sleep(every)
        yield streams.event("finished", "done")
    return StreamingResponse(events(), media_type="text/event-stream",
                             headers={"Cache-Control": "no-store"})


@app.websocket("/echo")
async def echo(websocket: WebSocket):
    await websocket.accept()
    try:
        while True:
            await websocket.send_text(await websocket.receive_text())
    except WebSocketDisconnect:
        pass
