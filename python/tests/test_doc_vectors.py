"""The byte-level facts of the backend contract document, for a client in
another language, checked against the code that does the lookup, answers
the proof and frames the reply: a fact of the document that the code does
not hold fails here."""

from __future__ import annotations

import re
import socket
import sys
from pathlib import Path

import pytest

from quorvane_backend_sidecar import contract, peer, proof

DOC = Path(__file__).resolve().parents[2] / "docs" / "backend-contract.md"
TEXT = DOC.read_text(encoding="utf-8")

SERVER = (socket.inet_aton("127.0.0.1"), 40181)
CLIENT = (socket.inet_aton("127.0.0.1"), 51000)


def block(info: str) -> str:
    """The fenced block whose info string is `info`."""
    match = re.search(r"^```%s\n(.*?)^```$" % re.escape(info), TEXT, re.M | re.S)
    assert match, "no ```%s block in %s" % (info, DOC.name)
    return match.group(1)


def proof_vector() -> dict[str, str]:
    rows = dict(re.findall(r"^\| (token|port|nonce|proof) \| `([^`]+)` \|$", TEXT, re.M))
    assert set(rows) == {"token", "port", "nonce", "proof"}, rows
    return rows


def test_the_proof_vector():
    v = proof_vector()
    assert proof.proof(v["token"], int(v["port"]), v["nonce"]) == v["proof"]


@pytest.mark.skipif(sys.byteorder != "little", reason="the document's vector is a little-endian host's")
def test_the_netlink_request():
    hex_text = "".join(line.split("   ")[0] for line in block("hex netlink-request").splitlines())
    expected = bytes.fromhex(hex_text.replace(" ", ""))
    assert peer.diag_request(socket.AF_INET, SERVER, CLIENT, 1) == expected
    # And the kernel finds a socket by it: the request of a live
    # connection, built the same way, names its server end's owner.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        with socket.create_connection(listener.getsockname()) as client:
            accepted, _ = listener.accept()
            with accepted:
                family, server_end = peer.endpoint(client.getpeername())
                _, client_end = peer.endpoint(client.getsockname())
                try:
                    found = peer.owner_by_netlink(family, server_end, client_end)
                except peer.NetlinkRefused as e:
                    pytest.skip("NETLINK_SOCK_DIAG is refused here: %s" % e)
                assert found == peer.owner_by_scan(family, server_end, client_end)
                assert found is not None


@pytest.mark.skipif(sys.byteorder != "little", reason="the document's line is a little-endian host's")
def test_the_proc_net_tcp_line():
    table = block("text proc-net-tcp")
    local = peer.proc_address(*SERVER)
    remote = peer.proc_address(*CLIENT)
    assert (local, remote) == tuple(table.splitlines()[1].split()[1:3])
    assert peer.proc_owner(table, local, remote) == 1000
    # A closed connection's remains, and TIME_WAIT, are unknown.
    for state, uid, inode in (("01", "0", "0"), ("06", "1000", "4242424")):
        line = table.splitlines()[1].split()
        line[3], line[7], line[9] = state, uid, inode
        assert peer.proc_owner(table.splitlines()[0] + "\n" + " ".join(line), local, remote) is None
    mapped = b"\0" * 10 + b"\xff\xff" + SERVER[0]
    assert "`%s`" % peer.proc_address(mapped, SERVER[1]) in TEXT
    assert "`%s`" % peer.proc_address(socket.inet_pton(socket.AF_INET6, "::1"), SERVER[1]) in TEXT


@pytest.mark.parametrize("query", [b"nonce=quorvane-test-nonce-0001",
                                   b"nonce=quorvane%2Dtest-nonce-0001"])
def test_the_proof_reply(query):
    # A percent-encoded nonce is decoded before the proof: both queries
    # name the vector's nonce.
    v = proof_vector()
    gate = contract.Gate(v["token"], int(v["port"]), [])
    decision = gate.check(b"GET", b"/health", query, [(b"Host", b"127.0.0.1:" + v["port"].encode())])
    body = contract.reply_body(decision)
    assert decision.status == 200
    assert body == block("text proof-reply").encode()
    assert "here %d bytes" % len(body) in " ".join(TEXT.split())
    assert v["proof"].encode() in body
