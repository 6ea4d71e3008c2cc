"""The proof that a listener knows the backend's token, asked for before the
token is sent: a client that sent the token to learn whether the listener
knows it would hand the key to whoever listens.

    P = lowercase hex HMAC-SHA256, keyed by the token's 64 ASCII hex
        characters (the text's bytes, not decoded), over
        b"quorvane-proof-v1\\n" + port in decimal + b"\\n" + nonce

The port in the message stops a relay: a proof the backend gave for its own
port does not pass for another listener's. Pure: no I/O.
"""

from __future__ import annotations

LABEL = b"quorvane-proof-v1"
NONCE_MIN = 16
NONCE_MAX = 256


def valid_nonce(nonce: str) -> bool:
    """16 to 256 printable ASCII characters (space to tilde)."""
    return NONCE_MIN <= len(nonce) <= NONCE_MAX and all(" " <= ch <= "~" for ch in nonce)


def proof(token: str, port: int, nonce: str) -> str:
    """The proof for `nonce` on `port`; ValueError for a nonce that is not
    valid (see `valid_nonce`)."""
    if not valid_nonce(nonce):
        raise ValueError("a nonce is 16 to 256 printable ASCII characters")
    message = b"%s\n%d\n%s" % (LABEL, port, nonce.encode("ascii"))
    # Imported here: the servers import this module before they are ready,
    # and need it only when a client asks for a proof.
    import hashlib
    import hmac
    return hmac.new(token.encode("ascii"), message, hashlib.sha256).hexdigest()


def matches(token: str, port: int, nonce: str, given: str) -> bool:
    """True when `given` is the proof for `nonce` on `port`, compared in
    constant time on bytes."""
    try:
        expected = proof(token, port, nonce).encode("ascii")
    except ValueError:
        return False
    import hmac
    return hmac.compare_digest(expected, given.encode("utf-8", "replace"))
