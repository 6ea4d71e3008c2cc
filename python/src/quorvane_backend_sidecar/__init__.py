"""The backend side of the quorvane_backend_sidecar launcher.

This module imports nothing: the guard must run before anything heavy is
loaded. Import the part you need:

- `quorvane_backend_sidecar.guard`: never outlive the launcher (call first);
- `quorvane_backend_sidecar.contract`: the lock, the announcement, the token,
  the request checks and the bounded log;
- `quorvane_backend_sidecar.proof`: the proof that a listener knows the token;
- `quorvane_backend_sidecar.streams`: the single-use tickets that open a
  page's EventSource and WebSocket, and the Server-Sent Events format (the
  page's side is the module web/live.js, shipped with the package);
- `quorvane_backend_sidecar.listener`: the loopback listening socket and its
  accept hook;
- `quorvane_backend_sidecar.admission`: the hook's check that a connection
  comes from the backend's own user, and its self-test;
- `quorvane_backend_sidecar.peer`: the owner of a loopback connection's
  other end (sock_diag netlink, /proc/net/tcp as the fallback);
- `quorvane_backend_sidecar.client`: for the application: find the backend,
  verify it before the token goes out, call it, stop it;
- `quorvane_backend_sidecar.asgi`: the contract in front of any ASGI
  application, and its lifespan;
- `quorvane_backend_sidecar.runner`: serve an ASGI application with uvicorn
  under the whole contract, in one call;
- `quorvane_backend_sidecar.stdlib_server`: the same for a backend without a
  framework, on the standard library's HTTP server.
"""

__version__ = "0.1.0"
