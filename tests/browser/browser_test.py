#!/usr/bin/env python3
"""An example backend called from web pages in headless Chromium.

    browser_test.py --launcher PATH --examples DIR --wheel PATH {stdlib,fastapi}

Builds a real installation in a scratch directory (a venv, the example
backend, the package installed into the venv from its wheel with pip,
offline), starts the launcher with the origin of the application's page in
QUORVANE_ALLOWED_ORIGINS, and loads two pages in Chromium, each served by a
small http.server on a loopback port of its own:

- a page of another origin, handed the port and even the token: a form
  POST to /shutdown and to /notes, no-cors fetches and fetches. None may
  stop the backend, create a note, or let the page read a byte;
- the application's own page, handed the port and the token in the URL's
  fragment as a desktop shell hands them to its web view: GET, a JSON POST,
  PUT, PATCH and DELETE on the notes API, each of which the browser must
  let through and let the page read.

The pages write what they saw into the DOM, read back with --dump-dom;
Chromium's own network log (--log-net-log) shows the response headers the
browser got, so the CORS headers are checked as the browser saw them.

Exit status 0 when every check holds, 1 otherwise, 77 with a line
"SKIP: <reason>" where Chromium, or for the FastAPI example FastAPI and
uvicorn, are missing.
"""

import argparse
import html
import http.client
import http.server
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
import urllib.parse

SKIPPED = 77
PYTHON = "/usr/bin/python3"  # Debian's, with its python3-fastapi and python3-uvicorn
READY_LIMIT = 30.0           # seconds for backend.json and a 200 from /health
CHROMIUM_LIMIT = 90.0        # seconds for one page load, Chromium's start included
STOP_LIMIT = 10.0            # seconds for the launcher to end after POST /shutdown

# The application's page. It takes the port and the token from its URL's
# fragment, calls the notes API as a web view does, and writes each
# outcome into #result.
APP_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>notes</title></head>
<body><pre id="result">pending</pre>
<script>
const hash = new URLSearchParams(location.hash.slice(1));
const base = "http://127.0.0.1:" + hash.get("port");
const token = hash.get("token");
async function call(method, path, body) {
  const init = {method, cache: "no-store", headers: {"Authorization": "Bearer " + token}};
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  try {
    const r = await fetch(base + path, init);
    return {method, path, status: r.status, type: r.type, body: await r.text()};
  } catch (e) {
    return {method, path, error: String(e)};
  }
}
(async () => {
  const steps = [];
  steps.push(await call("GET", "/notes"));
  const created = await call("POST", "/notes", {text: "first note"});
  steps.push(created);
  let id = null;
  try { id = JSON.parse(created.body).id; } catch (e) {}
  if (id !== null && id !== undefined) {
    steps.push(await call("PUT", "/notes/" + id, {text: "edited note"}));
    steps.push(await call("GET", "/notes"));
    steps.push(await call("PATCH", "/notes/" + id, {text: "patched note"}));
    steps.push(await call("DELETE", "/notes/" + id));
    steps.push(await call("GET", "/notes"));
  }
  document.getElementById("result").textContent = JSON.stringify({done: true, steps});
})().catch(e => {
  document.getElementById("result").textContent = JSON.stringify({done: false, error: String(e)});
});
</script></body></html>
"""

# A page of another origin that knows the port and, as the worst case, the
# token. Each attempt writes what the page could read of its outcome.
FOREIGN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>elsewhere</title></head>
<body><pre id="result">pending</pre>
<iframe name="sink-shutdown"></iframe><iframe name="sink-notes"></iframe>
<script>
const hash = new URLSearchParams(location.hash.slice(1));
const base = "http://127.0.0.1:" + hash.get("port");
const token = hash.get("token");
function submitForm(path, sink, fields) {
  // A classic cross-site form: text/plain, so that a field can make its
  // body look like JSON.
  return new Promise(resolve => {
    const frame = document.querySelector('iframe[name="' + sink + '"]');
    const timer = setTimeout(() => resolve({attempt: "form POST " + path, error: "no load"}), 4000);
    frame.addEventListener("load", () => {
      clearTimeout(timer);
      let read;
      try {
        const doc = frame.contentDocument;
        read = doc === null ? null : doc.documentElement.outerHTML;
      } catch (e) {
        read = null;
      }
      resolve({attempt: "form POST " + path, read});
    }, {once: true});
    const form = document.createElement("form");
    form.method = "POST";
    form.action = base + path;
    form.target = sink;
    form.enctype = "text/plain";
    for (const [name, value] of fields) {
      const input = document.createElement("input");
      input.type = "hidden";
      input.name = name;
      input.value = value;
      form.appendChild(input);
    }
    document.body.appendChild(form);
    form.submit();
  });
}
async function tryFetch(attempt, path, init) {
  try {
    const r = await fetch(base + path, Object.assign({cache: "no-store"}, init));
    return {attempt, type: r.type, status: r.status, read: await r.text()};
  } catch (e) {
    return {attempt, error: String(e)};
  }
}
(async () => {
  const steps = [];
  steps.push(await submitForm("/shutdown", "sink-shutdown", [["stop", "now"]]));
  steps.push(await submitForm("/notes", "sink-notes", [['{"text": "from a form", "x": "', '"}']]));
  steps.push(await tryFetch("no-cors POST /shutdown", "/shutdown", {method: "POST", mode: "no-cors"}));
  steps.push(await tryFetch("no-cors POST /notes", "/notes",
                            {method: "POST", mode: "no-cors", body: '{"text": "from no-cors"}'}));
  steps.push(await tryFetch("fetch GET /health", "/health", {}));
  const auth = {"Authorization": "Bearer " + token};
  steps.push(await tryFetch("fetch GET /notes with the token", "/notes", {headers: auth}));
  steps.push(await tryFetch("fetch POST /notes with the token", "/notes",
      {method: "POST", headers: Object.assign({"Content-Type": "application/json"}, auth),
       body: JSON.stringify({text: "from a fetch"})}));
  steps.push(await tryFetch("fetch POST /shutdown with the token", "/shutdown",
                            {method: "POST", headers: auth}));
  document.getElementById("result").textContent = JSON.stringify({done: true, steps});
})().catch(e => {
  document.getElementById("result").textContent = JSON.stringify({done: false, error: String(e)});
});
</script></body></html>
"""


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIPPED)


class Checks:
    """Every check is printed; the test fails at the end if any failed, so
    one run shows everything that is wrong."""

    def __init__(self):
        self.failed = 0

    def __call__(self, ok, what, detail=""):
        print(("ok:   " if ok else "FAIL: ") + what + ("" if ok or not detail else " (%s)" % detail))
        if not ok:
            self.failed += 1
        return ok


# ------------------------------------------------------------- the installation

def run(argv, **kwargs):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if r.returncode != 0:
        sys.exit("%s failed with %d:\n%s" % (" ".join(argv), r.returncode, r.stdout))
    return r.stdout


def install(root, examples, wheel, flavour):
    """<root>/.venv and <root>/backend, as an application's build makes
    them: the venv sees Debian's packages where the backend uses FastAPI,
    and gets the package from its wheel, without the network."""
    venv = os.path.join(root, ".venv")
    run([PYTHON, "-m", "venv", "--without-pip"]
        + (["--system-site-packages"] if flavour == "fastapi" else []) + [venv])
    source = os.path.join(examples, "fastapi", "backend") if flavour == "fastapi" \
        else os.path.join(examples, "backend")
    shutil.copytree(source, os.path.join(root, "backend"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    run([PYTHON, "-m", "pip", "--python", os.path.join(venv, "bin", "python"), "install",
         "--quiet", "--no-index", "--no-deps", "--disable-pip-version-check", wheel],
        env=dict(os.environ, PIP_NO_INPUT="1", PIP_NO_CACHE_DIR="1"))


# ------------------------------------------------------------------ the backend

def request(port, method, path, token=None, body=None):
    """(status, body text), or (None, the error) when nothing answered."""
    headers = {}
    if token is not None:
        headers["Authorization"] = "Bearer " + token
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request(method, path, body=data, headers=headers)
        r = c.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    except OSError as e:
        return None, str(e)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rpartition(")")[2].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


class Backend:
    """The launcher started as the application starts it, and the backend
    it announced."""

    def __init__(self, launcher, root, data, origins):
        self.data = data
        self.stderr = open(data + ".launcher-stderr", "wb")
        env = {"PATH": "/usr/bin:/bin", "HOME": os.path.dirname(data), "LANG": "C.UTF-8",
               "QUORVANE_ROOT": root, "QUORVANE_DATA_DIR": data,
               "QUORVANE_ALLOWED_ORIGINS": origins}
        self.launcher = subprocess.Popen([launcher], env=env, stdin=subprocess.DEVNULL,
                                         stdout=self.stderr, stderr=self.stderr)
        self.pid = self.port = self.token = None

    def wait_ready(self):
        deadline = time.monotonic() + READY_LIMIT
        path = os.path.join(self.data, ".run", "backend.json")
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    announced = json.load(f)
                self.pid, self.port, self.token = (announced["pid"], announced["port"],
                                                   announced["token"])
                if request(self.port, "GET", "/health", self.token)[0] == 200:
                    return True
            except (OSError, ValueError, KeyError, TypeError):
                pass
            if self.launcher.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def log(self):
        try:
            with open(os.path.join(self.data, "logs", "sidecar.log"), errors="replace") as f:
                return f.read()
        except OSError as e:
            return "(no sidecar log: %s)" % e

    def stop(self):
        """POST /shutdown with the token; the launcher's exit code, or None
        when it did not end in time."""
        request(self.port, "POST", "/shutdown", self.token)
        try:
            return self.launcher.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        """Whatever still runs: the launcher, then the backend (which goes
        with its launcher anyway)."""
        if self.launcher.poll() is None:
            self.launcher.kill()
            self.launcher.wait()
        if self.pid is not None and alive(self.pid):
            try:
                os.kill(self.pid, signal.SIGKILL)
            except OSError:
                pass
        self.stderr.close()


# ---------------------------------------------------------------- the pages

class PageServer:
    """One page at /page.html on a loopback port of its own: its origin is
    http://127.0.0.1:<port>."""

    def __init__(self, page):
        body = page.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.split("?")[0] == "/page.html":
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                else:
                    self.send_error(404)

            def log_message(self, format, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, port, token):
        return "%s/page.html#%s" % (self.origin, urllib.parse.urlencode({"port": port, "token": token}))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def chromium_argv(chromium, sandbox, profile, netlog, url, dump=True):
    # Everything that would reach out to the network on its own is off.
    return [chromium, "--headless", "--disable-gpu"] + ([] if sandbox else ["--no-sandbox"]) + [
        "--user-data-dir=" + profile, "--no-first-run",
        "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--disable-quic", "--log-net-log=" + netlog] + (
        ["--virtual-time-budget=5000", "--dump-dom"] if dump else []) + [url]


def chromium_files(work, name):
    """A fresh profile, the net log's path and the environment for one
    Chromium run in `work`."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    netlog = os.path.join(work, name + ".netlog.json")
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
           "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache")}
    return profile, netlog, env


def load(chromium, work, name, url):
    """Loads url; (what the page wrote into #result, the responses
    Chromium got), or sys.exit when the page wrote nothing."""
    profile, netlog, env = chromium_files(work, name)
    # Chromium refuses its sandbox to root. A plain user keeps it where the
    # kernel lets it make its namespaces; a container that refuses them
    # gets the page loaded without it, and a line saying so.
    sandbox = os.geteuid() != 0
    while True:
        try:
            r = subprocess.run(chromium_argv(chromium, sandbox, profile, netlog, url), env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=CHROMIUM_LIMIT)
        except subprocess.TimeoutExpired:
            sys.exit("Chromium did not finish loading the %s page within %.0f s"
                     % (name, CHROMIUM_LIMIT))
        if sandbox and r.returncode != 0 and b"No usable sandbox" in r.stderr:
            print("Chromium has no usable sandbox here; the %s page loads without it" % name)
            sandbox = False
            continue
        break
    dom = r.stdout.decode("utf-8", "replace")
    m = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
    try:
        result = json.loads(html.unescape(m.group(1))) if m else None
    except ValueError:
        result = None
    if not isinstance(result, dict):
        tail = "\n".join(r.stderr.decode("utf-8", "replace").splitlines()[-20:])
        sys.exit("the %s page wrote no result (Chromium exited with %d); its DOM:\n%s\n"
                 "Chromium's last lines:\n%s" % (name, r.returncode, dom[:2000], tail))
    return result, responses(netlog)


def responses(netlog):
    """The HTTP responses in a network log: dicts with the request's
    method, URL and initiator (the page's origin), the status and the
    response headers (lower-case names, each a list of values)."""
    with open(netlog) as f:
        log = json.load(f)
    names = {number: name for name, number in log["constants"]["logEventTypes"].items()}
    requests = {}
    out = []
    for event in log["events"]:
        kind = names.get(event["type"])
        params = event.get("params") or {}
        source = event["source"]["id"]
        if kind == "URL_REQUEST_START_JOB":
            requests[source] = params
        elif kind == "HTTP_TRANSACTION_READ_RESPONSE_HEADERS" and source in requests:
            lines = params.get("headers", [])
            status = int(lines[0].split()[1]) if lines else None
            headers = {}
            for line in lines[1:]:
                key, _, value = line.partition(":")
                headers.setdefault(key.strip().lower(), []).append(value.strip())
            start = requests[source]
            out.append({"method": start.get("method"), "url": start.get("url", ""),
                        "initiator": start.get("initiator"), "status": status,
                        "headers": headers})
    return out


def to_backend(seen, port, origin):
    prefix = "http://127.0.0.1:%d/" % port
    return [r for r in seen if r["url"].startswith(prefix) and r["initiator"] == origin]


def describe(response):
    return "%s %s -> %s" % (response["method"], urllib.parse.urlsplit(response["url"]).path,
                            response["status"])


# ------------------------------------------------------------------ the checks

def parse(text):
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return None


def check_foreign(check, result, seen, backend, origin):
    steps = result.get("steps", [])
    check(result.get("done") and len(steps) == 8, "the foreign page ran every attempt",
          json.dumps(result)[:300])
    for step in steps:
        attempt = step.get("attempt")
        if attempt.startswith("form"):
            check(step.get("error") is None and step.get("read") is None,
                  "%s: submitted, and the page can read nothing of the reply" % attempt,
                  json.dumps(step))
        elif attempt.startswith("no-cors"):
            check(step.get("type") == "opaque" and step.get("status") == 0 and step.get("read") == "",
                  "%s: an opaque response, nothing readable" % attempt, json.dumps(step))
        else:
            check("error" in step, "%s: blocked by the browser" % attempt, json.dumps(step))
    served = to_backend(seen, backend.port, origin)
    check(any(r["method"] == "POST" and r["url"].endswith("/shutdown") for r in served),
          "the foreign page's POST /shutdown reached the backend",
          "; ".join(map(describe, served)) or "no response from the backend")
    for r in served:
        check(r["status"] is not None and 400 <= r["status"] < 500
              and "access-control-allow-origin" not in r["headers"],
              "refused, without CORS headers: " + describe(r), json.dumps(r["headers"]))
    check(backend.launcher.poll() is None and alive(backend.pid),
          "the launcher and the backend still run")
    status, body = request(backend.port, "GET", "/health", backend.token)
    check(status == 200 and (parse(body) or {}).get("pid") == backend.pid,
          "the same backend still answers GET /health", "%s %s" % (status, body))
    status, body = request(backend.port, "GET", "/notes", backend.token)
    check(status == 200 and parse(body) == [], "no note was created", "%s %s" % (status, body))


def check_app(check, result, seen, backend, origin):
    # The page's calls, in its order; missing ones (it stops when the POST
    # gives no id) are empty.
    steps = result.get("steps", [])
    check(result.get("done") and len(steps) == 7, "the application's page ran every call",
          json.dumps(result)[:600])
    first, created, edited, listed, patched, deleted, last = (steps + [{}] * 7)[:7]

    def shown(s):
        return json.dumps(s)[:300]

    check(first.get("status") == 200 and first.get("type") == "cors"
          and parse(first.get("body")) == [], "GET /notes: 200, an empty list", shown(first))
    note = parse(created.get("body")) or {}
    check(created.get("status") == 201 and isinstance(note.get("id"), int)
          and note.get("text") == "first note",
          "POST /notes with Content-Type application/json: 201 and the note", shown(created))
    check(edited.get("status") == 200, "PUT /notes/{id}: 200", shown(edited))
    check(listed.get("status") == 200
          and parse(listed.get("body")) == [{"id": note.get("id"), "text": "edited note"}],
          "GET /notes shows the edited note", shown(listed))
    check("status" in patched and patched.get("type") == "cors",
          "PATCH /notes/{id}: let through by the preflight, the reply readable", shown(patched))
    check(deleted.get("status") == 204, "DELETE /notes/{id}: 204", shown(deleted))
    check(last.get("status") == 200 and parse(last.get("body")) == [],
          "GET /notes: the note is gone", shown(last))

    served = to_backend(seen, backend.port, origin)
    # A preflight answer is cached for its URL with every method and header
    # it allows, so there may be only one for each URL.
    preflighted = {urllib.parse.urlsplit(r["url"]).path.count("/")
                   for r in served if r["method"] == "OPTIONS" and 200 <= (r["status"] or 0) < 300}
    check(preflighted == {1, 2}, "Chromium's preflights for /notes and /notes/{id} were answered",
          "; ".join(map(describe, served)))
    for r in served:
        check(r["headers"].get("access-control-allow-origin") == [origin],
              "Access-Control-Allow-Origin is the page's origin: " + describe(r),
              json.dumps(r["headers"].get("access-control-allow-origin")))
    status, body = request(backend.port, "GET", "/notes", backend.token)
    check(status == 200 and parse(body) == [], "the backend holds no note afterwards",
          "%s %s" % (status, body))


# ------------------------------------------------------------------------ main

def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--launcher", required=True)
    p.add_argument("--examples", required=True, help="the repository's example/ directory")
    p.add_argument("--wheel", required=True, help="the package's wheel (target python_wheel)")
    p.add_argument("flavour", choices=("stdlib", "fastapi"))
    args = p.parse_args()

    chromium = shutil.which("chromium")
    if chromium is None:
        skip("no chromium here (Debian: chromium; tools/install-prerequisites.sh --test-tools)")
    if args.flavour == "fastapi" and subprocess.run(
            [PYTHON, "-c", "import fastapi, uvicorn"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode != 0:
        skip(PYTHON + " cannot import fastapi and uvicorn (Debian: python3-fastapi python3-uvicorn)")
    if not os.path.isfile(args.wheel):
        sys.exit("no wheel at %s: build the target python_wheel" % args.wheel)

    work = tempfile.mkdtemp(prefix="quorvane-browser-")
    app_pages = foreign_pages = backend = None
    check = Checks()
    try:
        root = os.path.join(work, "install")
        install(root, args.examples, args.wheel, args.flavour)
        app_pages = PageServer(APP_PAGE)
        foreign_pages = PageServer(FOREIGN_PAGE)
        print("the application's page: %s (in QUORVANE_ALLOWED_ORIGINS); another: %s"
              % (app_pages.origin, foreign_pages.origin))
        backend = Backend(args.launcher, root, os.path.join(work, "data"), app_pages.origin)
        if not backend.wait_ready():
            sys.exit("the backend was not ready within %.0f s; the sidecar log:\n%s"
                     % (READY_LIMIT, backend.log()))

        result, seen = load(chromium, work, "foreign",
                            foreign_pages.url(backend.port, backend.token))
        check_foreign(check, result, seen, backend, foreign_pages.origin)
        if backend.launcher.poll() is None:
            result, seen = load(chromium, work, "application",
                                app_pages.url(backend.port, backend.token))
            check_app(check, result, seen, backend, app_pages.origin)
            code = backend.stop()
            check(code == 0, "POST /shutdown from here: the launcher exits with 0", str(code))
        if check.failed:
            print("the sidecar log:\n" + backend.log())
    finally:
        tear_down(backend, (app_pages, foreign_pages), work)
    return verdict(check)


def tear_down(backend, pages, work):
    """Whatever still runs, and the scratch directory."""
    if backend is not None:
        backend.kill()
    for one in pages:
        if one is not None:
            one.close()
    shutil.rmtree(work, ignore_errors=True)


def verdict(check):
    print("%d check(s) failed" % check.failed if check.failed else "every check holds")
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())
