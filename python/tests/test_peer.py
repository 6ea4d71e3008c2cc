"""The owner of the other end of a loopback connection: the packing and
parsing on their own, then the lookups against the running kernel, from
both ends, with a connection of our own and one of another user."""

from __future__ import annotations

import errno
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

from quorvane_backend_sidecar import peer

LOCAL = (socket.inet_aton("127.0.0.1"), 50000)
REMOTE = (socket.inet_aton("127.0.0.2"), 8080)
NOBODY = 65534


def diag_reply(seq: int, family: int, local: peer.Endpoint, remote: peer.Endpoint,
               uid: int, inode: int = 4242, state: int = 1) -> bytes:
    body = (struct.pack("=BBBB", family, state, 0, 0)
            + struct.pack(">HH16s16s", local[1], remote[1], local[0].ljust(16, b"\0"),
                          remote[0].ljust(16, b"\0"))
            + struct.pack("=III", 0, 0, 0)
            + struct.pack("=IIIII", 0, 0, 0, uid, inode))
    return struct.pack("=IHHII", 16 + len(body), peer.SOCK_DIAG_BY_FAMILY, 0, seq, 0) + body


def error_reply(seq: int, code: int) -> bytes:
    return struct.pack("=IHHIIi", 20, peer.NLMSG_ERROR, 0, seq, 0, code)


def test_request_layout():
    msg = peer.diag_request(socket.AF_INET, LOCAL, REMOTE, 7)
    assert len(msg) == 16 + 56
    assert struct.unpack_from("=IHHII", msg) == (72, 20, 1, 7, 0)
    assert struct.unpack_from("=BBBBI", msg, 16) == (socket.AF_INET, socket.IPPROTO_TCP, 0, 0,
                                                     0xFFFFFFFF)
    # Ports big-endian whatever the host, addresses as packed.
    assert msg[24:28] == b"\xc3\x50\x1f\x90"
    assert msg[28:32] == b"\x7f\0\0\x01" and msg[44:48] == b"\x7f\0\0\x02"
    assert msg[60:64] == b"\0\0\0\0" and msg[64:72] == b"\xff" * 8  # any interface, no cookie


V6_LOCAL = (socket.inet_pton(socket.AF_INET6, "::1"), 50000)
V6_REMOTE = (socket.inet_pton(socket.AF_INET6, "::1"), 8080)
MAPPED = b"\0" * 10 + b"\xff\xff"


V4 = (socket.AF_INET, LOCAL, REMOTE)
V6 = (socket.AF_INET6, V6_LOCAL, V6_REMOTE)


@pytest.mark.parametrize("reply, asked, expected", [
    (diag_reply(7, socket.AF_INET, LOCAL, REMOTE, 1000), V4, 1000),
    (diag_reply(7, socket.AF_INET6, V6_LOCAL, V6_REMOTE, 1000), V6, 1000),
    # an IPv4 connection of an IPv6 socket: the kernel answers in mapped form
    (diag_reply(7, socket.AF_INET6, (MAPPED + LOCAL[0], LOCAL[1]),
                (MAPPED + REMOTE[0], REMOTE[1]), 1000), V4, 1000),
    # root's own socket, still open, is root's
    (diag_reply(7, socket.AF_INET, LOCAL, REMOTE, 0, inode=99), V4, 0),
    # another socket than the one asked for (a listener the lookup fell back to)
    (diag_reply(7, socket.AF_INET, LOCAL, (REMOTE[0], 0), 1000, state=10), V4, None),
    (diag_reply(7, socket.AF_INET, (REMOTE[0], 50000), REMOTE, 1000), V4, None),
    (diag_reply(7, socket.AF_INET, LOCAL, REMOTE, 1000), V6, None),
    # a closed connection's remains: uid 0 without an inode, or TIME_WAIT
    (diag_reply(7, socket.AF_INET, LOCAL, REMOTE, 0, inode=0), V4, None),
    (diag_reply(7, socket.AF_INET, LOCAL, REMOTE, 1000, state=6), V4, None),
    # another request's answer, a truncated one, not found, nothing
    (diag_reply(8, socket.AF_INET, LOCAL, REMOTE, 1000), V4, None),
    (diag_reply(7, socket.AF_INET, LOCAL, REMOTE, 1000)[:60], V4, None),
    (error_reply(7, -errno.ENOENT), V4, None),
    (b"", V4, None),
])
def test_reply_names_the_socket_asked_for(reply, asked, expected):
    family, local, remote = asked
    assert peer.diag_owner(reply, family, local, remote, 7) == expected


def test_an_error_other_than_not_found_means_netlink_is_refused():
    with pytest.raises(peer.NetlinkRefused):
        peer.diag_owner(error_reply(7, -errno.EPERM), socket.AF_INET, LOCAL, REMOTE, 7)


@pytest.mark.parametrize("address, port, byteorder, text", [
    ("127.0.0.1", 8080, "little", "0100007F:1F90"),
    ("127.0.0.1", 8080, "big", "7F000001:1F90"),  # s390x
    ("::1", 443, "little", "00000000000000000000000001000000:01BB"),
    ("::1", 443, "big", "00000000000000000000000000000001:01BB"),
    ("::ffff:127.0.0.1", 1, "little", "0000000000000000FFFF00000100007F:0001"),
])
def test_proc_address(address, port, byteorder, text):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    assert peer.proc_address(socket.inet_pton(family, address), port, byteorder) == text


TABLE = """\
  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0
   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 222 1 0
   2: 0100007F:C351 0100007F:1F90 06 00000000:00000000 03:00001000 00000000     0        0 0 3 0
   3: 0100007F:C352 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 0 3 0
"""


@pytest.mark.parametrize("local, remote, expected", [
    ("0100007F:C350", "0100007F:1F90", NOBODY),
    ("0100007F:1F90", "0100007F:C350", None),   # the columns are not swapped
    ("0100007F:C351", "0100007F:1F90", None),   # TIME_WAIT
    ("0100007F:C352", "0100007F:1F90", None),   # no owner left
    ("0100007F:1F90", "00000000:0000", 1000),
    ("0100007F:C353", "0100007F:1F90", None),
])
def test_proc_owner(local, remote, expected):
    assert peer.proc_owner(TABLE, local, remote) == expected


def test_a_line_found_twice_is_not_trusted():
    line = TABLE.splitlines()[2]
    assert peer.proc_owner(TABLE + line + "\n", "0100007F:C350", "0100007F:1F90") is None


# --- against the kernel ---------------------------------------------------

def lookups(sock: socket.socket) -> tuple[int | None, int | None]:
    family, theirs = peer.endpoint(sock.getpeername())
    _, ours = peer.endpoint(sock.getsockname())
    return peer.owner_by_netlink(family, theirs, ours), peer.owner_by_scan(family, theirs, ours)


@pytest.mark.parametrize("listen_family, listen_host, connect_host", [
    (socket.AF_INET, "127.0.0.1", "127.0.0.1"),
    (socket.AF_INET6, "::1", "::1"),
    (socket.AF_INET6, "::", "127.0.0.1"),  # mapped on the server's side only
])
def test_both_ends_of_our_own_connection(listen_family, listen_host, connect_host):
    with socket.socket(listen_family) as listener:
        listener.bind((listen_host, 0))
        listener.listen()
        with socket.create_connection((connect_host, listener.getsockname()[1])) as client:
            accepted, _ = listener.accept()
            with accepted:
                me = os.geteuid()
                assert lookups(accepted) == (me, me)
                assert lookups(client) == (me, me)
                assert peer.other_end_owner(accepted) == me
                family, theirs = peer.endpoint(accepted.getpeername())
                _, ours = peer.endpoint(accepted.getsockname())
                client.close()
                time.sleep(0.05)
        # Both ends closed, the client's first: its socket is in TIME_WAIT,
        # which the kernel reports without an owner.
        time.sleep(0.05)
        assert peer.owner_by_netlink(family, theirs, ours) is None
        assert peer.owner_by_scan(family, theirs, ours) is None


def test_where_netlink_is_refused_the_owner_is_found_by_the_scan(monkeypatch):
    def refused(*args):
        raise peer.NetlinkRefused("Operation not permitted")
    monkeypatch.setattr(peer, "owner_by_netlink", refused)
    monkeypatch.setattr(peer, "_netlink_refused", False)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        with socket.create_connection(listener.getsockname()) as client:
            accepted, _ = listener.accept()
            with accepted:
                assert peer.other_end_owner(accepted) == os.geteuid()
                assert peer.other_end_owner(client) == os.geteuid()
    assert peer._netlink_refused


def as_nobody(code: str) -> subprocess.Popen[str]:
    if os.geteuid() != 0:
        pytest.skip("needs root to run a connection as uid 65534 (setpriv)")
    return subprocess.Popen(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
         sys.executable, "-c", code],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def test_another_users_end_from_both_sides():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        # nobody connects to us, and listens for us to connect to it
        child = as_nobody(
            "import socket,sys\n"
            f"c=socket.create_connection(('127.0.0.1',{port}))\n"
            "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen()\n"
            "print(l.getsockname()[1], flush=True)\n"
            "a=l.accept()[0]\n"
            "sys.stdin.read()\n")
        try:
            assert child.stdout is not None
            their_port = int(child.stdout.readline())
            accepted, _ = listener.accept()
            with accepted, socket.create_connection(("127.0.0.1", their_port)) as mine:
                assert lookups(accepted) == (NOBODY, NOBODY)
                assert lookups(mine) == (NOBODY, NOBODY)
                assert peer.other_end_owner(accepted) == peer.other_end_owner(mine) == NOBODY
        finally:
            child.kill()
            child.wait()
