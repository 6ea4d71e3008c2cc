// Live updates for a web page whose backend runs behind the
// quorvane_backend_sidecar launcher: an EventSource or a WebSocket opened
// with a single-use ticket, since neither can send the token. No
// dependencies; an ES module.
//
//   import { Live } from "./live.js";
//   const live = new Live(() => shell.currentBackend());  // {port, token}, or null
//   const job = live.events("/progress?steps=10", {
//     on: { progress: e => show(e.data) },
//     onend: reason => console.log("ended:", reason),    // "stopping", "error", "closed"
//   });
//   const chat = await live.socket("/echo", { onmessage: data => show(data) });
//   chat.send("hello");
//
// The page keeps no port and no token of its own: every stream it opens,
// and every fetch, asks the shell's callback for the current ones. A
// stream that ends is never reopened by itself (a browser's EventSource
// would reconnect to the old URL, whose port may belong to another
// program by then): the page opens it again, if it wants to, and so asks
// the shell for the backend of the moment.
//
// Streams of one page to the same target share one EventSource or one
// WebSocket: a browser keeps at most 6 HTTP/1.1 connections to one host
// and port, and each open EventSource holds one of them, so every stream
// saved leaves one more for fetch.

const TICKET_PATH = "/.quorvane/ticket";
const TICKET_PARAMETER = "quorvane_ticket";
const STOP_EVENT = "quorvane-stop";

export class Live {
  // backend: a function, maybe async, that returns the shell's current
  // {port, token}, or null (or throws) when no backend runs.
  constructor(backend) {
    this._backend = backend;
    this._sources = new Map();  // target -> a shared EventSource
    this._sockets = new Map();  // target -> a shared WebSocket
    // Counts closeAll calls: a stream begun before one, still waiting for
    // the shell's answer or its ticket, is never opened after it.
    this._closings = 0;
  }

  async _current() {
    const b = await this._backend();
    if (!b || !b.port || !b.token) {
      throw new Error("no backend runs");
    }
    return { base: "http://127.0.0.1:" + Number(b.port), token: String(b.token) };
  }

  // fetch with the token, against the backend of the moment.
  async fetch(target, init = {}) {
    const b = await this._current();
    const headers = new Headers(init.headers || {});
    headers.set("Authorization", "Bearer " + b.token);
    return fetch(b.base + target, Object.assign({ cache: "no-store" }, init, { headers }));
  }

  async _open(kind, target) {
    const closings = this._closings;
    const closed = () => {
      if (closings !== this._closings) throw new Error("closed before it opened");
    };
    const b = await this._current();
    closed();
    const url = new URL(target, b.base);
    const r = await fetch(b.base + TICKET_PATH + "?kind=" + kind + "&path="
                          + encodeURIComponent(url.pathname), {
      method: "POST", cache: "no-store", headers: { Authorization: "Bearer " + b.token },
    });
    if (!r.ok) {
      throw new Error("no ticket for " + url.pathname + ": " + r.status);
    }
    const ticket = (await r.json()).ticket;
    closed();
    url.searchParams.set(TICKET_PARAMETER, ticket);
    if (kind === "websocket") {
      url.protocol = "ws:";
    }
    return url.href;
  }

  // An event stream: handlers.on maps event names to functions of the
  // MessageEvent ("message" for unnamed events); handlers.onend(reason) is
  // called once, with "stopping" (the backend stops), "error" (the stream
  // failed or ended) or "closed" (the page closed it). Returns {close()}.
  events(target, handlers = {}) {
    let shared = this._sources.get(target);
    if (!shared) {
      shared = { subscribers: new Set(), names: new Set(), source: null, ended: false };
      this._sources.set(target, shared);
      const end = reason => {
        if (shared.ended) return;
        shared.ended = true;
        if (shared.source) shared.source.close();
        if (this._sources.get(target) === shared) this._sources.delete(target);
        for (const s of shared.subscribers) s.end(reason);
      };
      shared.end = end;
      this._open("events", target).then(url => {
        if (shared.ended) return;
        const source = new EventSource(url);
        shared.source = source;
        // Closed at once, before the browser reconnects on its own.
        source.onerror = () => end("error");
        source.addEventListener(STOP_EVENT, () => end("stopping"));
        for (const name of shared.names) shared.listen(name);
      }, () => end("error"));
      shared.listen = name => {
        shared.source.addEventListener(name, e => {
          for (const s of shared.subscribers) s.deliver(name, e);
        });
      };
    }
    const subscriber = {
      deliver: (name, e) => {
        const f = (handlers.on || {})[name];
        if (f) f(e);
      },
      end: reason => {
        if (subscriber.done) return;
        subscriber.done = true;
        if (handlers.onend) handlers.onend(reason);
      },
      done: false,
    };
    shared.subscribers.add(subscriber);
    for (const name of Object.keys(handlers.on || {})) {
      if (!shared.names.has(name)) {
        shared.names.add(name);
        if (shared.source) shared.listen(name);
      }
    }
    return {
      close: () => {
        shared.subscribers.delete(subscriber);
        subscriber.end("closed");
        if (shared.subscribers.size === 0) shared.end("closed");
      },
    };
  }

  // A WebSocket: handlers.onmessage(data) for each message, handlers.onclose
  // ({code, reason, wasClean}) once (1012: the backend stops). Resolves to
  // {send(data), close()} once it is open; rejects when it cannot open.
  async socket(target, handlers = {}) {
    let shared = this._sockets.get(target);
    if (!shared) {
      shared = { subscribers: new Set(), ws: null };
      shared.opened = this._open("websocket", target).then(url => new Promise((ok, fail) => {
        const ws = new WebSocket(url);
        shared.ws = ws;
        ws.onopen = () => ok(ws);
        ws.onmessage = e => { for (const s of shared.subscribers) if (s.onmessage) s.onmessage(e.data); };
        ws.onclose = e => {
          if (this._sockets.get(target) === shared) this._sockets.delete(target);
          fail(new Error("the WebSocket closed with " + e.code));
          const how = { code: e.code, reason: e.reason, wasClean: e.wasClean };
          for (const s of shared.subscribers) if (s.onclose) s.onclose(how);
          shared.subscribers.clear();
        };
      }));
      this._sockets.set(target, shared);
      shared.opened.catch(() => this._sockets.get(target) === shared && this._sockets.delete(target));
    }
    const ws = await shared.opened;
    const subscriber = { onmessage: handlers.onmessage, onclose: handlers.onclose };
    shared.subscribers.add(subscriber);
    return {
      send: data => ws.send(data),
      close: () => {
        if (!shared.subscribers.delete(subscriber)) return;
        if (shared.subscribers.size === 0) ws.close(1000);
      },
    };
  }

  // Ends every stream at once, and keeps those still opening from
  // opening: what the page does when the shell says that the backend's
  // launcher has exited.
  closeAll() {
    this._closings += 1;
    for (const shared of [...this._sources.values()]) shared.end("closed");
    for (const shared of [...this._sockets.values()]) if (shared.ws) shared.ws.close(1000);
  }
}
