/*
 * Tests the two ways of finding which user owns the other end of a loopback connection: a
 * sock_diag request with its binary answer, and a search through the text of a /proc TCP table.
 * Nothing here talks to the kernel; requests are compared with bytes written out by hand, and
 * answers are built in memory and then altered at known offsets. Both searches must name an owner
 * just for the live socket asked for, and otherwise report that none was found or that the request
 * was refused.
 */
#include "client/peer.h"

#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace quorvane::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sets the first four address bytes alone. The other twelve keep what Endpoint starts with, and
// the request bytes below expect zeros there.
Endpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  Endpoint e;
  e.address[0] = a;
  e.address[1] = b;
  e.address[2] = c;
  e.address[3] = d;
  e.port = port;
  return e;
}

const Endpoint kServer = v4(127, 0, 0, 1, 40181);  // 0x9CF5
const Endpoint kClient = v4(127, 0, 0, 1, 51000);  // 0xC738

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The request asking for the server end of kClient's connection, as the
// kernel reads it on either byte order.
const Bytes kRequestBody = concat({
    {2, 6, 0, 0, 0xff, 0xff, 0xff, 0xff},  // AF_INET, TCP, no extensions, every state
    {0x9C, 0xF5, 0xC7, 0x38},              // ports, big-endian whatever the host
    {127, 0, 0, 1}, Bytes(12, 0),          // own address
    {127, 0, 0, 1}, Bytes(12, 0),          // peer's address
    {0, 0, 0, 0},                          // any interface
    Bytes(8, 0xff),                        // INET_DIAG_NOCOOKIE twice
});
// The length of 72 is this 16-byte header plus the 56 bytes of the body. The type 20, the flags 1
// and the sequence number 7 follow, lowest byte first.
const Bytes kRequestLittle = concat({{72, 0, 0, 0, 20, 0, 1, 0, 7, 0, 0, 0, 0, 0, 0, 0},
                                     kRequestBody});
// The body can be shared by both orders: its ports and addresses are in network order, and its
// wider fields are all 0 or all 0xff, which read the same either way.
const Bytes kRequestBig = concat({{0, 0, 0, 72, 0, 20, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0},
                                  kRequestBody});

TEST(DiagRequest, PacksTheExactLookupForThisByteOrder) {
  const Bytes& expected = std::endian::native == std::endian::little ? kRequestLittle : kRequestBig;
  EXPECT_EQ(diag_request(AF_INET, kServer, kClient, 7), expected);
}

// Writes in the host's byte order, as netlink headers have it. The buffer must already reach at +
// 4, since nothing here makes it grow.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }

// The kernel's answer for that socket, in the host's byte order: owner
// uid 1000, inode 4242, ESTABLISHED.
Bytes diag_reply(std::uint32_t seq = 7) {
  // The cases below patch this layout by offset: state at 17, ports at 20 and 22, own address at
  // 24, peer's address at 40, uid at 80 and inode at 84, in 88 bytes overall. A field added or
  // moved here shifts all of them.
  Bytes b = concat({Bytes(16, 0),
                    {2, 1, 0, 0},  // AF_INET, ESTABLISHED
                    {0x9C, 0xF5, 0xC7, 0x38},
                    {127, 0, 0, 1}, Bytes(12, 0),
                    {127, 0, 0, 1}, Bytes(12, 0),
                    Bytes(4, 0), Bytes(8, 0x12),  // interface, cookie
                    Bytes(12, 0),                 // expires, queues
                    Bytes(8, 0)});                // uid, inode
  put_u32(b, 0, static_cast<std::uint32_t>(b.size()));
  const std::uint16_t type = 20, flags = NLM_F_MULTI;
  std::memcpy(&b[4], &type, 2);
  std::memcpy(&b[6], &flags, 2);
  put_u32(b, 8, seq);
  put_u32(b, 80, 1000);
  put_u32(b, 84, 4242);
  return b;
}

// The 16-byte header is followed by the code, a negative errno as the kernel sends it, and by 16
// zero bytes where the header of the failed request would be.
Bytes error_reply(int code, std::uint32_t seq = 7) {
  Bytes b(36, 0);
  put_u32(b, 0, 36);
  const std::uint16_t type = NLMSG_ERROR;
  std::memcpy(&b[4], &type, 2);
  put_u32(b, 8, seq);
  std::memcpy(&b[16], &code, 4);
  return b;
}

TEST(DiagOwner, ReadsTheOwnerOnlyOfTheLiveSocketAskedFor) {
  struct Case {
    const char* what;
    Bytes reply;
    DiagAnswer::Kind kind;
    // Also 0 where no owner was found, so a uid of 0 means root only together with kOwner.
    std::uint32_t uid;
  };
  std::vector<Case> cases;
  cases.push_back({"the socket asked for", diag_reply(), DiagAnswer::kOwner, 1000});
  Bytes root = diag_reply();
  put_u32(root, 80, 0);
  cases.push_back({"root's live socket", root, DiagAnswer::kOwner, 0});
  Bytes remains = root;
  // Now the inode is the one difference from root's live socket above. Without a check of it, a
  // connection that is already closed would seem to belong to root.
  put_u32(remains, 84, 0);
  cases.push_back({"a closed connection's remains", remains, DiagAnswer::kNotFound, 0});
  Bytes time_wait = diag_reply();
  // The uid 1000 and the inode are still in place, so the state byte alone has to turn this answer
  // down.
  time_wait[17] = 6;
  cases.push_back({"TIME_WAIT", time_wait, DiagAnswer::kNotFound, 0});
  Bytes listener = diag_reply();
  listener[22] = listener[23] = 0;  // the kernel fell back to the listener
  cases.push_back({"another socket", listener, DiagAnswer::kNotFound, 0});
  Bytes other_port = diag_reply();
  // Flips one bit of the port's low byte: 0xF5 becomes 0xF4, and 40181 becomes 40180.
  other_port[21] ^= 1;
  cases.push_back({"another own port", other_port, DiagAnswer::kNotFound, 0});
  Bytes other_address = diag_reply();
  // The last byte of the peer's IPv4 address, which makes it 127.0.0.2.
  other_address[43] = 2;
  cases.push_back({"another peer address", other_address, DiagAnswer::kNotFound, 0});
  // An answer with sequence number 6 may be left over from an earlier request. It must be stepped
  // over without ending the search, and alone it must not count, though it names the right socket.
  cases.push_back({"an old answer, then the one asked for",
                   concat({diag_reply(6), diag_reply()}), DiagAnswer::kOwner, 1000});
  cases.push_back({"only an old answer", diag_reply(6), DiagAnswer::kNotFound, 0});
  Bytes cut = diag_reply();
  // The length field still says 88 while 87 bytes are left, so the message must not be read at
  // all.
  cut.resize(cut.size() - 1);
  cases.push_back({"cut short", cut, DiagAnswer::kNotFound, 0});
  cases.push_back({"nothing", {}, DiagAnswer::kNotFound, 0});
  cases.push_back({"not found", error_reply(-ENOENT), DiagAnswer::kNotFound, 0});
  cases.push_back({"refused", error_reply(-EPROTONOSUPPORT), DiagAnswer::kRefused, 0});
  for (const auto& c : cases) {
    const DiagAnswer answer = diag_owner(c.reply, AF_INET, kServer, kClient, 7);
    EXPECT_EQ(answer.kind, c.kind) << c.what;
    EXPECT_EQ(answer.uid, c.uid) << c.what;
  }
  // The error comes back as a positive errno, though the message carries it negated.
  EXPECT_EQ(diag_owner(error_reply(-EPROTONOSUPPORT), AF_INET, kServer, kClient, 7).error,
            EPROTONOSUPPORT);
}

TEST(DiagOwner, TakesAMappedAnswerAsTheIpv4SocketItIs) {
  Bytes mapped = diag_reply();
  mapped[16] = AF_INET6;
  for (std::size_t at : {24, 40}) {
    std::memset(&mapped[at], 0, 16);
    mapped[at + 10] = mapped[at + 11] = 0xff;
    mapped[at + 12] = 127;
    mapped[at + 15] = 1;
  }
  const DiagAnswer answer = diag_owner(mapped, AF_INET, kServer, kClient, 7);
  EXPECT_EQ(answer.kind, DiagAnswer::kOwner);
  EXPECT_EQ(answer.uid, 1000U);
}

TEST(ProcAddress, PrintsEachWordInTheGivenByteOrder) {
  // Each group of four bytes is printed as one 32-bit number, so 127, 0, 0, 1 gives 0100007F in
  // little-endian order and 7F000001 in big-endian. The port does not depend on the order: 8080 is
  // 1F90 in both.
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  EXPECT_EQ(proc_address(loopback, 8080, std::endian::little), "0100007F:1F90");
  EXPECT_EQ(proc_address(loopback, 8080, std::endian::big), "7F000001:1F90");
  EXPECT_EQ(proc_address(mapped, 5, std::endian::little),
            "0000000000000000FFFF00000100007F:0005");
  EXPECT_EQ(proc_address(mapped, 65535, std::endian::big),
            "00000000000000000000FFFF7F000001:FFFF");
}

TEST(ProcOwner, FindsTheOneLiveLine) {
  // The first line is passed over whatever it holds: the last row puts a matching entry there and
  // expects no owner.
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  auto line = [](const char* local, const char* remote, const char* state, const char* uid,
                 const char* inode) {
    return std::string("   3: ") + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000  " + uid + "        0 " + inode +
           " 1 0000000000000000 20 4 30 10 -1\n";
  };
  auto no_line_feed = [](std::string text) {
    text.pop_back();
    return text;
  };
  // The addresses are handed to proc_owner as text, so this little-endian form works on any host.
  const char* server = "0100007F:9CF5";
  const char* client = "0100007F:C738";
  const std::string listener = line(server, "00000000:0000", "0A", "1000", "111");
  // The client's end of the same connection has the two addresses swapped. Taking it for the
  // server's end would give 1000 where the first row expects 1001.
  const std::string theirs = line(client, server, "01", "1000", "222");
  const struct {
    const char* what;
    std::string table;
    // Empty also when two lines match, even though both name uid 1001: a doubtful table yields no
    // owner.
    std::optional<std::uint32_t> owner;
  } cases[] = {
      {"the server end", heading + listener + theirs + line(server, client, "01", "1001", "333"),
       1001},
      {"root's", heading + line(server, client, "01", "0", "7"), 0},
      {"no such line", heading + listener + theirs, std::nullopt},
      {"two such lines", heading + line(server, client, "01", "1001", "3") +
                             line(server, client, "01", "1001", "4"),
       std::nullopt},
      {"TIME_WAIT", heading + line(server, client, "06", "1001", "0"), std::nullopt},
      {"remains", heading + line(server, client, "01", "0", "0"), std::nullopt},
      {"a uid that does not read", heading + line(server, client, "01", "x", "3"),
       std::nullopt},
      {"short line", heading + "   3: " + server + " " + client + " 01\n", std::nullopt},
      {"no final line feed", heading + no_line_feed(line(server, client, "01", "1001", "3")),
       1001},
      {"the first line is a heading", line(server, client, "01", "1001", "3"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proc_owner(c.table, server, client), c.owner) << c.what;
}

}  // namespace
}  // namespace quorvane::client
