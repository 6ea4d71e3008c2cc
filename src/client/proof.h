// client/: the application's side, a library that finds, verifies, calls
// and stops the backend.
// The proof that a listener knows the backend's token, asked for before the
// token is sent (sending the token to learn whether the listener knows it
// would hand the key to whoever listens):
//
//   P = lowercase hex HMAC-SHA256, keyed by the token's 64 ASCII hex
//       characters (the text's bytes, not decoded), over
//       "quorvane-proof-v1\n" + port in decimal + "\n" + nonce
//
// The port in the message stops a relay: a proof the backend gave for its
// own port does not pass for another listener's. Only the nonce comes from
// the system; everything else is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::client {

// 256 random bits, sent as 64 hex digits.
inline constexpr std::size_t kNonceBytes = 32;

// Lowercase hex of `bytes`.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// 16 to 256 printable ASCII characters (space to tilde): what a backend
// accepts as a nonce.
bool valid_nonce(std::string_view nonce);

// The proof for `nonce` on `port`; nothing for a nonce that is not valid.
std::optional<std::string> proof(std::string_view token, std::uint16_t port,
                                 std::string_view nonce);

// Whether `given` is the proof for `nonce` on `port`, compared in constant
// time (the time depends on the length alone, which is no secret).
bool proof_matches(std::string_view token, std::uint16_t port, std::string_view nonce,
                   std::string_view given);

// Why the answer to `GET /health?nonce=` is not the backend's proof, or
// nothing when it is: status 200 and exactly {"proof": P}.
std::optional<std::string> check_proof_reply(int status, std::string_view body,
                                             std::string_view token, std::uint16_t port,
                                             std::string_view nonce);

// A fresh nonce from getrandom(2): kNonceBytes in hex; nothing when the
// kernel gives no random bytes (errno says why).
std::optional<std::string> new_nonce();

}  // namespace quorvane::client
