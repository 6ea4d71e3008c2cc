"""The proof's test vector (also in the backend contract document) and its
nonce rules."""

import hashlib
import hmac

import pytest

from quorvane_backend_sidecar import proof

TOKEN = "0123456789abcdef" * 4
VECTOR = (TOKEN, 40181, "quorvane-test-nonce-0001",
          "b5b5686c201da46cb37a5cfd5cd77bfdbf7611ff1449ed75eacfea14e706157c")


def test_vector():
    token, port, nonce, expected = VECTOR
    assert proof.proof(token, port, nonce) == expected
    assert proof.matches(token, port, nonce, expected)


def test_keyed_by_the_hex_text_and_bound_to_the_port():
    token, port, nonce, expected = VECTOR
    # Keyed by the 64 characters, not by the 32 bytes they spell.
    decoded = hmac.new(bytes.fromhex(token), b"quorvane-proof-v1\n40181\n" + nonce.encode(),
                       hashlib.sha256).hexdigest()
    assert decoded != expected
    assert not proof.matches(token, port + 1, nonce, expected)
    assert not proof.matches("f" * 64, port, nonce, expected)


@pytest.mark.parametrize("nonce, valid", [
    ("a" * 15, False),
    ("a" * 16, True),
    ("a" * 256, True),
    ("a" * 257, False),
    (" ~" * 8, True),
    ("a" * 15 + "\n", False),
    ("a" * 15 + "\x7f", False),
    ("a" * 15 + "é", False),
    ("", False),
])
def test_nonce_rules(nonce, valid):
    assert proof.valid_nonce(nonce) is valid
    if not valid:
        with pytest.raises(ValueError):
            proof.proof(TOKEN, 1, nonce)
        assert not proof.matches(TOKEN, 1, nonce, "0" * 64)
