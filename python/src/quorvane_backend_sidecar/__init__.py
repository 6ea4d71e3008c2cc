"""The backend side of the quorvane_backend_sidecar launcher.

This module imports nothing: the guard must run before anything heavy is
loaded. Import the part you need:

- `quorvane_backend_sidecar.guard`: never outlive the launcher (call first);
- `quorvane_backend_sidecar.contract`: the lock, the announcement, the token,
  the request checks and the bounded log;
- `quorvane_backend_sidecar.proof`: the proof that a listener knows the token;
"""

__version__ = "0.1.0"
