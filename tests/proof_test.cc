/*
 * Checks both sides of the proof exchange: computing and matching a proof, judging a reply, and
 * making nonces. A fixed token, port, nonce and proof serve as the known answer, and the reply
 * checks reuse the first three with rows read from a table. The nonce limits are probed at their
 * edges, and new nonces must pass the same valid_nonce rule.
 */
#include "client/proof.h"

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/case_table.h"

namespace quorvane::client {
namespace {

// The test vector of the backend contract.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::uint16_t kPort = 40181;
constexpr const char* kNonce = "quorvane-test-nonce-0001";
constexpr const char* kProof = "b5b5686c201da46cb37a5cfd5cd77bfdbf7611ff1449ed75eacfea14e706157c";

// The table shared with the Python client's tests.
const char kCases[] = QUORVANE_SOURCE_DIR "/tests/client_cases/proof_reply.tsv";

TEST(Proof, GivesTheTestVector) {
  EXPECT_EQ(proof(kToken, kPort, kNonce), kProof);
  EXPECT_TRUE(proof_matches(kToken, kPort, kNonce, kProof));
  // The port and the nonce are in the message; the token's text is the key.
  EXPECT_NE(proof(kToken, kPort + 1, kNonce), kProof);
  EXPECT_NE(proof(kToken, kPort, "quorvane-test-nonce-0002"), kProof);
  EXPECT_NE(proof(std::string(64, 'a'), kPort, kNonce), kProof);
}

// Lengths 16 to 256 pass and 15 and 257 fail. The characters run from space to "~"; the last three
// nonces are long enough, so only their line feed, 0x7f or non-ASCII bytes can refuse them.
TEST(Proof, TakesOnlyANonceABackendAccepts) {
  EXPECT_TRUE(proof(kToken, kPort, std::string(16, 'n')));
  EXPECT_TRUE(proof(kToken, kPort, std::string(256, '~')));
  EXPECT_TRUE(proof(kToken, kPort, " !\"#$%&'()*+,-./"));
  EXPECT_FALSE(proof(kToken, kPort, std::string(15, 'n')));
  EXPECT_FALSE(proof(kToken, kPort, std::string(257, 'n')));
  EXPECT_FALSE(proof(kToken, kPort, "quorvane-test-nonce\n001"));
  EXPECT_FALSE(proof(kToken, kPort, "quorvane-test-nonce-\x7f"));
  EXPECT_FALSE(proof(kToken, kPort, "quorvane-test-nonce-\xc3\xa9"));
  EXPECT_FALSE(proof_matches(kToken, kPort, "short", kProof));
}

TEST(CheckProofReply, AgreesWithTheSharedTable) {
  std::ifstream table(kCases);
  ASSERT_TRUE(table) << kCases;
  int cases = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto columns = quorvane::testing::split_tabs(line);
    // An accepted row may stop at four columns; a refused one needs exactly five, the last being
    // the expected reason.
    ASSERT_GE(columns.size(), 4U) << line;
    ++cases;
    const auto why = check_proof_reply(std::stoi(columns[1]),
                                       quorvane::testing::unescape(columns[2]), kToken, kPort,
                                       kNonce);
    // No reason returned means the reply was accepted.
    if (columns[3] == "accepted") {
      EXPECT_EQ(why, std::nullopt) << columns[0];
    } else {
      ASSERT_EQ(columns[3], "refused") << line;
      ASSERT_EQ(columns.size(), 5U) << line;
      EXPECT_EQ(why, columns[4]) << columns[0];
    }
  }
  // Without this, a table holding only comments would pass.
  EXPECT_GT(cases, 0);
}

TEST(Nonce, Is256FreshBitsInHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto nonce = new_nonce();
    ASSERT_TRUE(nonce);
    // At 4 bits a hex digit, 64 digits carry 256 bits.
    EXPECT_EQ(nonce->size(), 64U);
    EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos) << *nonce;
    EXPECT_TRUE(valid_nonce(*nonce));
    seen.insert(*nonce);
  }
  // The set drops duplicates, so a repeated nonce would leave fewer than eight.
  EXPECT_EQ(seen.size(), 8U);
}

}  // namespace
}  // namespace quorvane::client
