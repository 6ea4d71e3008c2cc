/*
 * Computes and checks the keyed proof by which a listener shows that it has the token. A caller
 * takes a nonce from new_nonce, sends it, and gives the answer to check_proof_reply, which goes
 * through proof_matches to proof and returns a reason or nothing. The token, port and nonce must
 * be the ones the request was made for.
 */
#include "client/proof.h"

#include <sodium.h>

#include <array>

#include "client/json.h"
#include "os/random.h"

namespace quorvane::client {
namespace {

constexpr std::string_view kLabel = "quorvane-proof-v1";

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

bool valid_nonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 256) return false;
  for (const char c : nonce) {
    // Control characters are refused, so a nonce cannot bring a newline into the message. Bytes
    // from 0x80 up fail whether char is signed or not.
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

std::optional<std::string> proof(std::string_view token, std::uint16_t port,
                                 std::string_view nonce) {
  if (!valid_nonce(nonce)) return std::nullopt;
  const std::string head = std::string(kLabel) + "\n" + std::to_string(port) + "\n";
  // libsodium's HMAC needs no sodium_init(): it keeps no state of its own
  // and picks no code for the CPU.
  crypto_auth_hmacsha256_state state;
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_init(&state, bytes(token), token.size());
  // Two updates hash the same bytes as one over head and nonce joined.
  crypto_auth_hmacsha256_update(&state, bytes(head), head.size());
  crypto_auth_hmacsha256_update(&state, bytes(nonce), nonce.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state holds the key's pads: nothing of the token stays behind.
  sodium_memzero(&state, sizeof state);
  return hex_lower(mac);
}

bool proof_matches(std::string_view token, std::uint16_t port, std::string_view nonce,
                   std::string_view given) {
  const auto expected = proof(token, port, nonce);
  // The lengths must agree first, because sodium_memcmp reads the same number of bytes from both.
  if (!expected || given.size() != expected->size()) return false;
  return sodium_memcmp(expected->data(), given.data(), given.size()) == 0;
}

std::optional<std::string> check_proof_reply(int status, std::string_view body,
                                             std::string_view token, std::uint16_t port,
                                             std::string_view nonce) {
  if (status != 200) {
    return "it answered the proof request with status " + std::to_string(status);
  }
  const auto doc = parse_json(body);
  // parse_json merges a repeated key, so the size counts distinct names: one further member under
  // another name is enough to refuse the answer.
  if (!doc || doc->kind != JsonValue::kObject || doc->members.size() != 1 ||
      doc->members[0].first != "proof" || doc->members[0].second.kind != JsonValue::kString) {
    return "it gave no proof of the token";
  }
  if (!proof_matches(token, port, nonce, doc->members[0].second.text)) {
    return "its proof does not match the token in backend.json";
  }
  return std::nullopt;
}

std::optional<std::string> new_nonce() {
  std::array<std::uint8_t, kNonceBytes> raw{};
  if (!fill_random(raw)) return std::nullopt;
  return hex_lower(raw);
}

}  // namespace quorvane::client
