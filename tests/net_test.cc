/*
 * Tests the socket helpers against the running kernel: connecting to loopback, sending and
 * receiving with a time limit, and asking over netlink who owns a connection. Socket pairs serve
 * where no port is needed, and a thread plays the other end where one side has to wait. Failures
 * are told apart by errno, so it is set to 0 before most of the calls that should fail. The last
 * test joins these helpers to the client's functions that build the owner request and read its
 * answer.
 */
#include "os/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/peer.h"
#include "os/unique_fd.h"
#include "support/emulation.h"
#include "support/loopback.h"

namespace quorvane {
namespace {

// A listener on 127.0.0.1 at a port the kernel chose.
struct Listener {
  // Must stay above fd. Members are initialized in the order they are declared, and fd's
  // initializer has port filled in; the other way round, the 0 here would overwrite the chosen
  // number.
  std::uint16_t port = 0;
  UniqueFd fd{quorvane::testing::listen_loopback(port)};
};

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(ConnectLoopback, MakesABlockingCloseOnExecConnection) {
  Listener l;
  UniqueFd c(connect_loopback(l.port, 2000));
  ASSERT_TRUE(c.valid()) << std::strerror(errno);
  EXPECT_TRUE(cloexec(c.get()));
  // The time limit applies to connecting and must leave no trace: the descriptor handed back is in
  // blocking mode.
  EXPECT_EQ(::fcntl(c.get(), F_GETFL) & O_NONBLOCK, 0);
  UniqueFd s(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(s.valid());
  sockaddr_storage local{}, peer{};
  ASSERT_TRUE(local_and_peer(c.get(), local, peer));
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port), l.port);

  // Nobody there: refused at once.
  const std::uint16_t port = l.port;
  l.fd.reset();
  errno = 0;
  EXPECT_EQ(connect_loopback(port, 2000), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(SendAll, SendsEverythingThroughShortSendsAndTellsAClosedPeerWithoutSigpipe) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  // 4 MiB is far more than a socket buffer holds by default, so one send cannot take it all. The i
  // / 977 term keeps the pattern from repeating every 256 bytes.
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 977);
  std::string got;
  std::thread reader([&] {
    char buf[4096];  // small reads: the sender meets a full buffer many times
    // Ends by count, because the sending end stays open for the checks below and an end of stream
    // would not come.
    while (got.size() < data.size()) {
      const ssize_t n = ::read(b.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(send_all(a.get(), data, 10000)) << std::strerror(errno);
  // The join has to come before got is compared, and it also leaves the pair without a reader for
  // the time-out check.
  reader.join();
  EXPECT_TRUE(got == data);

  // Nobody reads: the time runs out.
  errno = 0;
  EXPECT_FALSE(send_all(a.get(), data, 100));
  EXPECT_EQ(errno, ETIMEDOUT);

  // The other end gone: EPIPE, and no SIGPIPE (which would end this test).
  b.reset();
  errno = 0;
  EXPECT_FALSE(send_all(a.get(), "x", 1000));
  EXPECT_EQ(errno, EPIPE);
}

TEST(RecvSome, WaitsForDataOrTheEndAndGivesUpAtTheTimeOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  char buf[16];
  errno = 0;
  EXPECT_EQ(recv_some(a.get(), buf, 50), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_FALSE(readable_now(a.get()));

  std::thread later([&] {
    // Gives recv_some time to start waiting, so that the data normally arrives during the wait and
    // not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(b.get(), "hello", 5), 5);
  });
  EXPECT_EQ(recv_some(a.get(), buf, 5000), 5);
  later.join();
  EXPECT_EQ(std::string(buf, 5), "hello");

  b.reset();
  // A closed peer counts as readable, and recv_some then returns 0, which keeps the end of the
  // stream apart from the -1 of a time-out.
  EXPECT_TRUE(readable_now(a.get()));
  EXPECT_EQ(recv_some(a.get(), buf, 1000), 0);
}

TEST(SockDiag, TellsTheOwnerOfALoopbackConnection) {
  UniqueFd nl(open_sock_diag());
  if (!nl.valid()) {
    // Only a known emulator excuses a missing netlink socket; anywhere else the test fails, so a
    // real loss of the feature is not skipped over.
    if (const char* emulator = quorvane::testing::test_emulator()) {
      GTEST_SKIP() << "under " << emulator << ", no NETLINK_SOCK_DIAG: " << std::strerror(errno);
    }
    FAIL() << "no sock_diag socket: " << std::strerror(errno);
  }
  EXPECT_TRUE(cloexec(nl.get()));
  Listener l;
  UniqueFd c(connect_loopback(l.port, 2000));
  ASSERT_TRUE(c.valid());
  sockaddr_storage local{}, peer{};
  ASSERT_TRUE(local_and_peer(c.get(), local, peer));
  client::Endpoint ours, theirs;
  // The address is copied as it stands in network order, while the port is kept in host order,
  // hence ntohs for one and not the other.
  std::memcpy(ours.address.data(), &reinterpret_cast<sockaddr_in&>(local).sin_addr, 4);
  ours.port = ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  std::memcpy(theirs.address.data(), &reinterpret_cast<sockaddr_in&>(peer).sin_addr, 4);
  theirs.port = l.port;

  // Our own end of the connection, asked for exactly: it is this process's.
  const auto request = client::diag_request(AF_INET, ours, theirs, 7);
  ASSERT_TRUE(netlink_send(nl.get(), request)) << std::strerror(errno);
  std::vector<std::uint8_t> reply(65536);
  const ssize_t n = netlink_recv(nl.get(), reply);
  ASSERT_GT(n, 0) << std::strerror(errno);
  // The span ends at the n bytes received, so the unused rest of the 64 KiB buffer is not read as
  // messages. The 7 must match the request's, since answers with another sequence number are
  // passed over.
  const auto answer = client::diag_owner(std::span(reply.data(), static_cast<std::size_t>(n)),
                                         AF_INET, ours, theirs, 7);
  ASSERT_EQ(answer.kind, client::DiagAnswer::kOwner);
  EXPECT_EQ(answer.uid, ::geteuid());
  // Nothing more is queued.
  errno = 0;
  EXPECT_EQ(netlink_recv(nl.get(), reply), -1);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace quorvane
