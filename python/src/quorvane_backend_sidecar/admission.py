"""Who may connect: only the backend's own user. The listener's accept hook
asks `CHECK.admit(conn)` for every accepted connection, before any server
reads a byte of it; a connection from another uid is closed there, and so
takes none of the server's slots or threads.

The hook only works where the server calls the listener's own `accept()`
(asyncio's loop, socketserver's `verify_request`; uvloop does not). So at
start the backend connects to each of its own listeners once (`start`)
and expects the hook to see that connection with its own uid. When the hook
sees it with another owner, or none, the lookup does not work here: the log
says so in one line and the check stands aside, the token alone guarding
the backend. When the hook does not see it in time (another user's flood
of connections can cause that), the log says so and the check stays on.
"""

from __future__ import annotations

import os
import socket
import threading
from collections.abc import Callable
from typing import Any, cast

from . import peer

TYPE_CHECKING = False
if TYPE_CHECKING:
    from . import _process

# How long the self-test waits for the server to accept its connection.
SELF_TEST_TIMEOUT = 10.0


class OwnerCheck:
    """The decision and its state for one process. `lookup` tells the owner
    of a connection's other end (`peer.other_end_owner`)."""

    def __init__(self, uid: int | None = None,
                 lookup: Callable[[socket.socket], int | None] = peer.other_end_owner) -> None:
        self.uid = os.geteuid() if uid is None else uid
        self._lookup = lookup
        self.active = True
        self.refused = 0
        self._probe: tuple[str, int] | None = None
        self._probe_owner: int | None = None
        self._probe_seen = threading.Event()
        self._on_refused: Callable[[str], None] | None = None

    def admit(self, conn: socket.socket) -> bool:
        """True when `conn` comes from the backend's own user, or when the
        check stands aside. Unknown owners are refused."""
        if not self.active:
            return True
        owner = self._lookup(conn)
        if self._probe is not None and not self._probe_seen.is_set():
            try:
                theirs = conn.getpeername()[:2]
            except OSError:
                theirs = None
            if theirs == self._probe:
                self._probe_owner = owner
                self._probe_seen.set()
                return False  # the self-test's own connection: done with it
        if owner == self.uid:
            return True
        self.refused += 1
        if self._on_refused is not None:
            self._on_refused("closed a connection from %s" % (
                "an unknown owner" if owner is None else "uid %d" % owner))
        return False

    def self_test(self, address: tuple[str, Any], timeout: float = SELF_TEST_TIMEOUT) -> str | None:
        """Connects to the backend's own listener at `address` and waits for
        the hook to see it; None when it did, with the backend's own uid.
        Otherwise the line to log: when the lookup is shown not to work (it
        did not find the connection's owner as this user), the check stands
        aside; when the connection was not seen in time, it stays on. A
        flood of other users' connections can delay the test, and must not
        be the way to switch the check off."""
        probe = socket.socket(socket.AF_INET6 if ":" in address[0] else socket.AF_INET)
        self._probe_seen.clear()
        self._probe_owner = None
        try:
            probe.bind((address[0], 0))
            self._probe = probe.getsockname()[:2]
            probe.settimeout(timeout)
            probe.connect(address)
            seen = self._probe_seen.wait(timeout)
        except OSError as e:
            seen, failure = False, "cannot connect to its own listener (%s)" % e
        else:
            failure = "the server did not pass its own connection to the check within %g s" \
                % timeout
        finally:
            # A connection of this test that the server takes only later
            # is not taken for the next test's.
            self._probe = None
            probe.close()
        if seen and self._probe_owner == self.uid:
            return None
        if not seen:
            return "the connection owner check could not test itself: %s; it stays on" % failure
        # Set by the server's thread while this one waited.
        owner = cast(int | None, self._probe_owner)
        self.active = False
        return ("the connection owner check is off (its own connection was found %s); only "
                "the token keeps other users out"
                % ("with no owner" if owner is None else "owned by uid %d" % owner))

    def start(self, addresses: list[tuple[str, Any]], log: Any,
              stopping: Callable[[], bool]) -> _process.Running:
        """What a server does once its listeners at `addresses` listen: the
        refusals counted in `log.limited` (they are the lines another user
        can cause), and `self_test` of each in a thread of its own, its
        line (if any) to `log`: the test must not wait on a server that has
        not started yet. A test that ends once `stopping()` is true says
        nothing: the stop closes its listener (a refusal, or a reset of a
        connection still queued), which shows nothing about the check, and
        the stop's own lines come last."""
        self._on_refused = log.limited

        def run() -> None:
            for address in addresses:
                line = self.self_test(address)
                if stopping():
                    return
                if line is not None:
                    log(line)
                if not self.active:
                    return
        # A stop signal delivered to this thread wakes the main one all the
        # same (see `_process.start_own_thread`).
        from . import _process
        return _process.start_own_thread(run, "owner-check-self-test")


CHECK = OwnerCheck()
