"""Who owns the socket at the other end of a loopback TCP connection.

Both ends of a loopback connection are sockets of this host. The kernel
tells the owner (uid) of one socket by an exact NETLINK_SOCK_DIAG lookup:
SOCK_DIAG_BY_FAMILY with an `inet_diag_req_v2` naming both addresses and
both ports, answered for that one socket. Where netlink is refused (a
sandbox, a kernel without sock_diag), /proc/net/tcp and tcp6 are scanned
instead; that costs one line per socket on the host, a number another user
controls, so it is only the fallback.

The same lookup serves both sides: a server asks who made the connection
it accepted, a client asks who owns the server end of the connection it
made (an accepted socket carries the owner of its listener). Whatever is
not found, or is found only as a closed connection's remains, is None: the
caller refuses it.

The packing and parsing functions are pure; the functions at the end do
the I/O.
"""

from __future__ import annotations

import errno
import os
import socket
import struct
import sys
import threading
from typing import Any

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLMSG_ERROR = 2
NLMSG_DONE = 3
NLM_F_REQUEST = 0x1
INET_DIAG_NOCOOKIE = 0xFFFFFFFF
TCP_TIME_WAIT = 6

# struct nlmsghdr: length, type, flags, sequence, port id; host byte order.
_NLMSGHDR = struct.Struct("=IHHII")
# struct inet_diag_sockid: ports big-endian, addresses in network order (as
# packed), then the interface and the cookie in host byte order.
_SOCKID = struct.Struct(">HH16s16s")
_SOCKID_TAIL = struct.Struct("=III")
# struct inet_diag_req_v2: family, protocol, extensions, pad, states; sockid.
_REQ_HEAD = struct.Struct("=BBBBI")
# struct inet_diag_msg: family, state, timer, retransmits; sockid; expires,
# rqueue, wqueue, uid, inode.
_MSG_HEAD = struct.Struct("=BBBB")
_MSG_TAIL = struct.Struct("=IIIII")
_SOCKID_SIZE = _SOCKID.size + _SOCKID_TAIL.size  # 48
_MSG_SIZE = _MSG_HEAD.size + _SOCKID_SIZE + _MSG_TAIL.size  # 72
_V4_MAPPED = b"\0" * 10 + b"\xff\xff"

Endpoint = tuple[bytes, int]
"""A packed address (4 bytes for IPv4, 16 for IPv6) and a port."""


class NetlinkRefused(Exception):
    """The kernel's sock_diag cannot be asked here; scan /proc instead."""


def endpoint(sockaddr: Any) -> tuple[int, Endpoint]:
    """The family and endpoint of a socket address as getpeername() or
    getsockname() give it. An IPv4-mapped IPv6 address is taken as the
    IPv4 address it maps: the kernel finds the socket by either."""
    host, port = sockaddr[0], sockaddr[1]
    if ":" in host:
        packed = socket.inet_pton(socket.AF_INET6, host.split("%", 1)[0])
        if packed.startswith(_V4_MAPPED):
            return socket.AF_INET, (packed[12:], port)
        return socket.AF_INET6, (packed, port)
    return socket.AF_INET, (socket.inet_pton(socket.AF_INET, host), port)


def _sockid(local: Endpoint, remote: Endpoint) -> bytes:
    return _SOCKID.pack(local[1], remote[1], local[0].ljust(16, b"\0"),
                        remote[0].ljust(16, b"\0"))


def diag_request(family: int, local: Endpoint, remote: Endpoint, seq: int) -> bytes:
    """The netlink message that asks for the one TCP socket whose own
    address is `local` and whose peer is `remote`."""
    body = (_REQ_HEAD.pack(family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF)
            + _sockid(local, remote)
            + _SOCKID_TAIL.pack(0, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE))
    header = _NLMSGHDR.pack(_NLMSGHDR.size + len(body), SOCK_DIAG_BY_FAMILY,
                            NLM_F_REQUEST, seq, 0)
    return header + body


def _reply_endpoints(family: int, sockid: bytes) -> tuple[int, Endpoint, Endpoint]:
    sport, dport, src, dst = _SOCKID.unpack_from(sockid)
    if family == socket.AF_INET:
        return family, (src[:4], sport), (dst[:4], dport)
    if src.startswith(_V4_MAPPED) and dst.startswith(_V4_MAPPED):
        return socket.AF_INET, (src[12:], sport), (dst[12:], dport)
    return family, (src, sport), (dst, dport)


def diag_owner(reply: bytes, family: int, local: Endpoint, remote: Endpoint,
               seq: int) -> int | None:
    """The owner in the kernel's reply to `diag_request`, or None when the
    socket is not there. The reply must name the very socket asked for (the
    kernel's lookup may fall back to a listener) and be a live socket, not
    a closed connection's remains, which the kernel reports as uid 0 with
    no inode. Raises NetlinkRefused for an error other than "not found"."""
    offset = 0
    while offset + _NLMSGHDR.size <= len(reply):
        length, kind, _flags, msg_seq, _pid = _NLMSGHDR.unpack_from(reply, offset)
        if length < _NLMSGHDR.size or offset + length > len(reply):
            return None
        body = reply[offset + _NLMSGHDR.size:offset + length]
        offset += (length + 3) & ~3
        if msg_seq != seq:
            continue
        if kind == NLMSG_ERROR:
            (code,) = struct.unpack_from("=i", body) if len(body) >= 4 else (0,)
            if code in (0, -errno.ENOENT):
                return None
            raise NetlinkRefused(os.strerror(-code))
        if kind == NLMSG_DONE:
            return None
        if kind != SOCK_DIAG_BY_FAMILY or len(body) < _MSG_SIZE:
            continue
        msg_family, state = _MSG_HEAD.unpack_from(body)[:2]
        sockid = body[_MSG_HEAD.size:_MSG_HEAD.size + _SOCKID.size]
        if _reply_endpoints(msg_family, sockid) != (family, local, remote):
            return None
        _expires, _rq, _wq, uid, inode = _MSG_TAIL.unpack_from(
            body, _MSG_HEAD.size + _SOCKID_SIZE)
        if state == TCP_TIME_WAIT or (uid == 0 and inode == 0):
            return None
        return int(uid)
    return None


def proc_address(packed: bytes, port: int, byteorder: str = sys.byteorder) -> str:
    """An endpoint as /proc/net/tcp and tcp6 print it: each 32-bit word of
    the address as %08X in the host's byte order, then ':' and the port as
    %04X. On x86-64, 127.0.0.1:8080 is 0100007F:1F90."""
    words = (int.from_bytes(packed[i:i + 4], byteorder)  # type: ignore[arg-type]
             for i in range(0, len(packed), 4))
    return "".join("%08X" % word for word in words) + ":%04X" % port


def proc_owner(table: str, local: str, remote: str) -> int | None:
    """The owner of the one socket in a /proc/net/tcp table whose local and
    remote columns are `local` and `remote`; None when there is none, or
    when it is a closed connection's remains (uid 0, inode 0)."""
    found: int | None = None
    for line in table.splitlines()[1:]:
        fields = line.split()
        if len(fields) < 10 or fields[1] != local or fields[2] != remote:
            continue
        if found is not None:
            return None
        uid, inode, state = int(fields[7]), int(fields[9]), int(fields[3], 16)
        if state == TCP_TIME_WAIT or (uid == 0 and inode == 0):
            return None
        found = uid
    return found


# --- I/O ---------------------------------------------------------------

_netlink_refused = False
_seq = 0
_cache = threading.local()


def _netlink_socket() -> socket.socket:
    """This thread's sock_diag socket, made once: making and closing one
    costs several times the lookup itself. A child process makes its own,
    so that two processes never read each other's replies."""
    nl: socket.socket | None = getattr(_cache, "socket", None)
    if nl is None or getattr(_cache, "pid", None) != os.getpid():
        nl = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC,
                           NETLINK_SOCK_DIAG)
        _cache.socket, _cache.pid = nl, os.getpid()
    return nl


def owner_by_netlink(family: int, local: Endpoint, remote: Endpoint) -> int | None:
    """The exact lookup; NetlinkRefused where the kernel will not answer."""
    global _seq
    _seq = (_seq + 1) & 0xFFFFFFFF
    seq = _seq
    try:
        nl = _netlink_socket()
        nl.sendto(diag_request(family, local, remote, seq), (0, 0))
    except OSError as exc:
        raise NetlinkRefused(str(exc)) from exc
    # The kernel answers within sendto(): the reply is already queued. A
    # stale reply to an earlier request, left by an error, is skipped by
    # its sequence number.
    while True:
        try:
            reply = nl.recv(65536, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return None
        except OSError as exc:
            raise NetlinkRefused(str(exc)) from exc
        if len(reply) >= _NLMSGHDR.size and _NLMSGHDR.unpack_from(reply)[3] == seq:
            return diag_owner(reply, family, local, remote, seq)


def owner_by_scan(family: int, local: Endpoint, remote: Endpoint) -> int | None:
    """The fallback: the owner from /proc/net/tcp, or tcp6 (where an IPv4
    endpoint of an IPv6 socket is printed in its mapped form)."""
    tables: list[tuple[str, bytes, bytes]] = []
    if family == socket.AF_INET:
        tables.append(("/proc/net/tcp", local[0], remote[0]))
        tables.append(("/proc/net/tcp6", _V4_MAPPED + local[0], _V4_MAPPED + remote[0]))
    else:
        tables.append(("/proc/net/tcp6", local[0], remote[0]))
    for path, local_addr, remote_addr in tables:
        try:
            with open(path, encoding="ascii") as table:
                text = table.read()
        except OSError:
            continue
        owner = proc_owner(text, proc_address(local_addr, local[1]),
                           proc_address(remote_addr, remote[1]))
        if owner is not None:
            return owner
    return None


def owner(family: int, local: Endpoint, remote: Endpoint) -> int | None:
    """The owner of the socket whose own endpoint is `local` and whose peer
    is `remote`: by netlink, or by the scan once netlink has been refused."""
    global _netlink_refused
    if not _netlink_refused:
        try:
            return owner_by_netlink(family, local, remote)
        except NetlinkRefused:
            _netlink_refused = True
    return owner_by_scan(family, local, remote)


def other_end_owner(sock: socket.socket) -> int | None:
    """The owner of the socket at the other end of the connected TCP socket
    `sock`: the client's, for a connection a server accepted; the server's,
    for a connection a client made. None when it cannot be told."""
    try:
        family, theirs = endpoint(sock.getpeername())
        ours_family, ours = endpoint(sock.getsockname())
    except (OSError, ValueError, IndexError, TypeError):
        return None
    if family != ours_family:
        return None
    return owner(family, theirs, ours)
