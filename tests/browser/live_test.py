#!/usr/bin/env python3
"""A page's live updates from an example backend, in headless Chromium.

    live_test.py --launcher PATH --examples DIR --wheel PATH {stdlib,fastapi}

The installation and the launcher are made as in browser_test.py. Two
pages, each from a small http.server of its own origin, use the package's
JavaScript module (web/live.js, served from the venv the wheel was
installed into) and report what they saw with a POST to their own server,
which also stands in for the application's shell: GET /backend answers
the current port and token, or null once the launcher has exited.

- the application's page (its origin allowed): an EventSource receives a
  job's progress events in order; a WebSocket echoes (the runner only);
  eight fetch calls succeed while three streams of the page (two sharing
  one EventSource) and a WebSocket are open; an event stream and a
  WebSocket begun just before closeAll, while the shell's answer is on its
  way, send nothing to the port that answer names; then the backend is stopped
  and the page records the stop event's end of its stream and the
  WebSocket's close code; after the launcher has exited, another program
  (as uid 65534 where the test runs as root) listens on the old port, and
  the page opens a stream again: it asks the shell, which has no backend,
  and sends that port nothing;
- a page of another origin, handed the port and the token: a ticket, an
  EventSource with no ticket or a made-up one, a WebSocket: each refused,
  nothing read.

The sidecar log holds neither the token nor a ticket, and no URL in
Chromium's network log holds the token.

Exit status 0 when every check holds, 1 otherwise, 77 with "SKIP: <reason>"
where Chromium, or for the FastAPI example FastAPI, uvicorn and wsproto,
are missing.
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import http.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

PAGE_LIMIT = 60.0  # seconds for a page to report one phase
STOP_LIMIT = 10.0

APP_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>live</title></head><body>
<script type="module">
import { Live } from "/live.js";
const websocket = new URLSearchParams(location.hash.slice(1)).get("websocket") === "1";
const report = (phase, what) => fetch("/report?phase=" + phase,
    {method: "POST", body: JSON.stringify(what)});
const live = new Live(() => fetch("/backend", {cache: "no-store"}).then(r => r.json()));
const out = {};
try {
  // A job's progress, in order, to its end.
  out.progress = await new Promise(resolve => {
    const seen = [];
    const h = live.events("/progress?steps=5&every=0.05", {
      on: {progress: e => seen.push(e.data), done: () => { seen.push("done"); h.close(); }},
      onend: reason => resolve(seen.concat(["end:" + reason])),
    });
  });
  // Streams that stay open: two that share one EventSource, one more, a WebSocket.
  const ended = {};
  const long = "/progress?steps=100000&every=0.1";
  const firstEvent = new Promise(resolve => {
    live.events(long, {on: {progress: resolve}, onend: r => { ended.shared1 = r; }});
  });
  live.events(long, {on: {progress: () => {}}, onend: r => { ended.shared2 = r; }});
  live.events(long + "&x=1", {on: {progress: () => {}}, onend: r => { ended.other = r; }});
  await firstEvent;
  let closed = null;
  if (websocket) {
    const echoes = [];
    const ws = await live.socket("/echo", {onmessage: d => echoes.push(d),
                                           onclose: c => { closed = c; }});
    for (const m of ["one", "two", "three"]) ws.send(m);
    const t0 = Date.now();
    while (echoes.length < 3 && Date.now() - t0 < 5000) await new Promise(r => setTimeout(r, 20));
    out.echoes = echoes;
  }
  out.fetches = await Promise.all([...Array(8).keys()].map(
      () => live.fetch("/notes").then(r => r.status, e => String(e))));
  // Streams begun just before the shell says that its launcher has exited
  // (closeAll), while the shell's answer is on its way: the port that
  // answer names then gets nothing (here this page's own server, which
  // counts what it gets).
  let answer;
  const held = new Promise(resolve => { answer = resolve; });
  const late = new Live(() => held);
  late.events("/progress", {on: {progress: () => {}}});
  late.socket("/echo").catch(() => {});
  late.closeAll();
  answer({port: Number(location.port), token: "late"});
  await new Promise(r => setTimeout(r, 500));
  await report("open", out);
  // The stop: wait for every stream's end.
  const t0 = Date.now();
  while ((Object.keys(ended).length < 3 || (websocket && closed === null))
         && Date.now() - t0 < 15000) {
    await new Promise(r => setTimeout(r, 20));
  }
  await report("stopped", {ended, closed});
  // The launcher has exited; another program may have the port by now.
  await fetch("/wait", {cache: "no-store"});
  const again = await new Promise(resolve => {
    live.events(long, {on: {}, onend: resolve});
  });
  let fetched;
  try { fetched = (await live.fetch("/notes")).status; } catch (e) { fetched = String(e); }
  await new Promise(r => setTimeout(r, 1500));
  await report("after", {again, fetched});
} catch (e) {
  await report("error", {error: String(e), out});
}
</script></body></html>
"""

FOREIGN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>elsewhere</title></head><body>
<script type="module">
const hash = new URLSearchParams(location.hash.slice(1));
const base = "http://127.0.0.1:" + hash.get("port");
const token = hash.get("token");
const report = (phase, what) => fetch("/report?phase=" + phase,
    {method: "POST", body: JSON.stringify(what)});
function source(url) {
  return new Promise(resolve => {
    const got = [];
    const es = new EventSource(url);
    es.addEventListener("progress", e => got.push(e.data));
    es.onerror = () => { es.close(); resolve({error: true, got}); };
    setTimeout(() => { es.close(); resolve({error: false, got}); }, 4000);
  });
}
function socket(url) {
  return new Promise(resolve => {
    let opened = false;
    const ws = new WebSocket(url);
    ws.onopen = () => { opened = true; ws.send("hello"); };
    ws.onclose = e => resolve({opened, code: e.code});
    setTimeout(() => resolve({opened, code: null}), 4000);
  });
}
const out = {};
try {
  const r = await fetch(base + "/.quorvane/ticket?kind=events&path=%2Fprogress",
                        {method: "POST", headers: {Authorization: "Bearer " + token}});
  out.ticket = {status: r.status, read: await r.text()};
} catch (e) { out.ticket = {error: String(e)}; }
out.plain = await source(base + "/progress?steps=3&every=0");
out.madeUp = await source(base + "/progress?steps=3&every=0&quorvane_ticket=made-up");
out.socket = await socket("ws://127.0.0.1:" + hash.get("port") + "/echo?quorvane_ticket=made-up");
await report("foreign", out);
</script></body></html>
"""


class Pages:
    """One page and live.js, the reports the page posts, and the shell's
    GET /backend."""

    def __init__(self, page, live_js):
        self.reports = {}
        self.arrived = threading.Condition()
        self.backend = None  # {"port", "token"} or None
        self.go = threading.Event()
        self.late_tickets = 0  # tickets asked of this server, which is no backend
        pages = self
        body, script = page.encode(), live_js

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, data, kind):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/page.html":
                    self.answer(body, "text/html; charset=utf-8")
                elif path == "/live.js":
                    self.answer(script, "text/javascript")
                elif path == "/backend":
                    self.answer(json.dumps(pages.backend).encode(), "application/json")
                elif path == "/wait":
                    pages.go.wait(PAGE_LIMIT)
                    self.answer(b"go", "text/plain")
                else:
                    self.send_error(404)

            def do_POST(self):
                if self.path.startswith("/.quorvane/"):
                    with pages.arrived:
                        pages.late_tickets += 1
                    return self.send_error(404)
                phase = self.path.partition("phase=")[2]
                data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.answer(b"", "text/plain")
                with pages.arrived:
                    pages.reports[phase] = bt.parse(data.decode("utf-8", "replace"))
                    pages.arrived.notify_all()

            def log_message(self, format, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_for(self, *phases):
        """The first of `phases` the page reported: (phase, report), or
        (None, None) after PAGE_LIMIT."""
        deadline = time.monotonic() + PAGE_LIMIT
        with self.arrived:
            while True:
                for phase in phases:
                    if phase in self.reports:
                        return phase, self.reports[phase]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, None
                self.arrived.wait(left)

    def close(self):
        self.go.set()
        self.server.shutdown()
        self.server.server_close()


def chromium(work, name, url):
    """Chromium showing `url` until stopped: (process, net log path)."""
    profile, netlog, env = bt.chromium_files(work, name)
    argv = bt.chromium_argv(shutil.which("chromium"), os.geteuid() != 0, profile, netlog, url,
                            dump=False)
    return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL), netlog


def finish(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def urls_in(netlog):
    try:
        with open(netlog, errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    return re.findall(r'"(?:url|original_url|new_location)"\s*:\s*"([^"]*)"', text)


class Squatter:
    """Another program on the old port once the backend has gone: as uid
    65534 where this runs as root (setpriv), else as this user. Counts the
    connections it gets."""

    def __init__(self, port, work):
        self.out = os.path.join(work, "squatter.out")
        code = ("import socket, sys, time\n"
                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                "s.bind(('127.0.0.1', %d)); s.listen(16); s.settimeout(0.2)\n"
                "print('listening', flush=True); n = 0; end = time.monotonic() + 60\n"
                "while time.monotonic() < end:\n"
                "    try:\n        c, _ = s.accept(); n += 1; print('connection', n, flush=True)\n"
                "    except OSError: pass\n" % port)
        argv = [sys.executable, "-c", code]
        if os.geteuid() == 0 and shutil.which("setpriv"):
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
        self.log = open(self.out, "w+")
        self.process = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT,
                                        cwd="/")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "listening" not in self.said():
            time.sleep(0.05)

    def said(self):
        with open(self.out) as f:
            return f.read()

    def close(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


def live_js(root):
    found = glob.glob(os.path.join(root, ".venv", "lib", "python3*", "site-packages",
                                   "quorvane_backend_sidecar", "web", "live.js"))
    if not found:
        sys.exit("the wheel installed no quorvane_backend_sidecar/web/live.js")
    with open(found[0], "rb") as f:
        return f.read()


def check_app(check, pages, backend, websocket, work):
    phase, seen = pages.wait_for("open", "error")
    if not check(phase == "open", "the application's page opened its streams",
                 json.dumps(seen)[:500]):
        return
    check(seen.get("progress") == ["%d/5" % i for i in range(1, 6)] + ["done", "end:closed"],
          "an EventSource received the job's progress events in order, then its end",
          json.dumps(seen.get("progress")))
    if websocket:
        check(seen.get("echoes") == ["one", "two", "three"], "a WebSocket echoes both ways",
              json.dumps(seen.get("echoes")))
    check(seen.get("fetches") == [200] * 8, "fetch works while the page's streams are open",
          json.dumps(seen.get("fetches")))
    check(pages.late_tickets == 0, "streams begun before closeAll send nothing once it ran",
          "%d ticket requests" % pages.late_tickets)

    started = time.monotonic()
    bt.request(backend.port, "POST", "/shutdown", backend.token)
    try:
        code = backend.launcher.wait(STOP_LIMIT)
    except subprocess.TimeoutExpired:
        code = None
    took = time.monotonic() - started
    pages.backend = None  # what the shell knows once its launcher has exited
    check(code == 0 and took < 2.5, "the launcher exits 0 within the stop's deadline",
          "exit %s after %.2f s" % (code, took))
    phase, seen = pages.wait_for("stopped", "error")
    ended = (seen or {}).get("ended", {})
    check(ended == {"shared1": "stopping", "shared2": "stopping", "other": "stopping"},
          "each event stream read the backend's stop and its end", json.dumps(seen))
    if websocket:
        closed = (seen or {}).get("closed") or {}
        check(closed.get("code") in (1001, 1012) and closed.get("wasClean") is True,
              "the WebSocket closed cleanly with the stop's code", json.dumps(closed))

    squatter = Squatter(backend.port, work)
    try:
        check("listening" in squatter.said(), "another program listens on the old port",
              squatter.said())
        pages.go.set()
        phase, seen = pages.wait_for("after", "error")
        check(phase == "after" and seen.get("again") == "error"
              and "no backend" in str(seen.get("fetched")),
              "after the stop the page asks the shell, which has no backend",
              json.dumps(seen))
        check("connection" not in squatter.said(), "the page sent the old port nothing",
              squatter.said())
    finally:
        squatter.close()


def check_foreign(check, pages, backend, websocket):
    phase, seen = pages.wait_for("foreign")
    if not check(phase == "foreign", "the foreign page ran every attempt"):
        return
    check("error" in seen.get("ticket", {}), "a ticket asked for from a foreign page: blocked",
          json.dumps(seen.get("ticket")))
    for name in ("plain", "madeUp"):
        check(seen.get(name) == {"error": True, "got": []},
              "a foreign EventSource (%s): refused, nothing read" % name,
              json.dumps(seen.get(name)))
    check(seen.get("socket", {}).get("opened") is False,
          "a foreign WebSocket: refused", json.dumps(seen.get("socket")))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--launcher", required=True)
    p.add_argument("--examples", required=True)
    p.add_argument("--wheel", required=True)
    p.add_argument("flavour", choices=("stdlib", "fastapi"))
    args = p.parse_args()
    if shutil.which("chromium") is None:
        bt.skip("no chromium here (Debian: chromium; tools/install-prerequisites.sh --test-tools)")
    websocket = args.flavour == "fastapi"
    if websocket and subprocess.run([bt.PYTHON, "-c", "import fastapi, uvicorn, wsproto"],
                                    stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode != 0:
        bt.skip(bt.PYTHON + " cannot import fastapi, uvicorn and wsproto "
                "(Debian: python3-fastapi python3-uvicorn python3-wsproto)")
    if not os.path.isfile(args.wheel):
        sys.exit("no wheel at %s: build the target python_wheel" % args.wheel)

    work = tempfile.mkdtemp(prefix="quorvane-live-")
    check = bt.Checks()
    backend = app = foreign = None
    browsers = []
    try:
        root = os.path.join(work, "install")
        bt.install(root, args.examples, args.wheel, args.flavour)
        script = live_js(root)
        app, foreign = Pages(APP_PAGE, script), Pages(FOREIGN_PAGE, script)
        backend = bt.Backend(args.launcher, root, os.path.join(work, "data"), app.origin)
        if not backend.wait_ready():
            sys.exit("the backend was not ready within %.0f s; the sidecar log:\n%s"
                     % (bt.READY_LIMIT, backend.log()))
        app.backend = {"port": backend.port, "token": backend.token}

        browsers.append(chromium(work, "foreign", "%s/page.html#port=%d&token=%s"
                                 % (foreign.origin, backend.port, backend.token)))
        check_foreign(check, foreign, backend, websocket)
        finish(browsers[-1][0])
        browsers.append(chromium(work, "application", "%s/page.html#websocket=%d"
                                 % (app.origin, int(websocket))))
        check_app(check, app, backend, websocket, work)
        finish(browsers[-1][0])

        log = backend.log()
        tickets = re.findall(r"quorvane_ticket=([A-Za-z0-9_-]{20,})", log)
        check(backend.token not in log and not tickets,
              "the sidecar log holds neither the token nor a ticket")
        # The foreign page was handed the token in its own URL on purpose.
        urls = urls_in(browsers[-1][1])
        shared = {u for u in urls if "/progress?steps=100000&every=0.1&quorvane_ticket=" in u}
        check(len(shared) == 1, "two streams of the page to one URL share one EventSource",
              "%d opened" % len(shared))
        check(urls and not any(backend.token in u for u in urls),
              "no URL in Chromium's network log holds the token", "%d URLs" % len(urls))
        if check.failed:
            print("the sidecar log:\n" + log)
    finally:
        for process, _ in browsers:
            finish(process)
        bt.tear_down(backend, (app, foreign), work)
    return bt.verdict(check)


if __name__ == "__main__":
    sys.exit(main())
