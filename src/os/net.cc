/*
 * Makes loopback TCP connections, moves bytes over sockets within a time limit, and exchanges
 * netlink messages with the kernel. The timed calls turn their timeout into one steady-clock
 * deadline and wait in poll only when the socket cannot proceed at once, so interruptions and
 * partial progress do not restart the limit.
 */
#include "os/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "os/unique_fd.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever. Fractions are cut off:
// 0.9 ms left gives 0, a poll that only looks.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or `deadline` passes: true when
// ready (an error or hang-up counts: the next call tells it), false with
// errno ETIMEDOUT or poll's error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

Clock::time_point deadline_in(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

}  // namespace

int connect_loopback(std::uint16_t port, int timeout_ms) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted connect goes on in the background, as one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    if (!wait_for(fd.get(), POLLOUT, deadline_in(timeout_ms))) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the attempt has ended; SO_ERROR holds its outcome, such as ECONNREFUSED
    // when nothing listens on the port.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  // The caller gets a blocking descriptor; send_all and recv_some ask for MSG_DONTWAIT on each
  // call instead.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

bool send_all(int fd, std::string_view data, int timeout_ms) {
  const auto deadline = deadline_in(timeout_ms);
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed connection fail with EPIPE rather than raise SIGPIPE. After a
    // short send, say 4 of 10 bytes, the loop goes on with the other 6; a later failure does not
    // tell how many went out.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      if (n == 0) errno = EPIPE;
      return false;
    }
  }
  return true;
}

ssize_t recv_some(int fd, std::span<char> out, int timeout_ms) {
  const auto deadline = deadline_in(timeout_ms);
  for (;;) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    // 0 is passed on as a result: on a stream the peer has finished sending.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_for(fd, POLLIN, deadline)) return -1;
  }
}

bool readable_now(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    // End of stream, a hang-up or a socket error also counts as readable, and so does a failure of
    // poll itself below.
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;
  }
}

bool local_and_peer(int fd, sockaddr_storage& local, sockaddr_storage& peer) {
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  // getsockname has overwritten the length with that of the address it stored, so it is set
  // afresh.
  len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

int open_sock_diag() {
  return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

bool netlink_send(int fd, std::span<const std::uint8_t> message) {
  // The port ID left at zero addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(fd, message.data(), message.size(), 0,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) return static_cast<std::size_t>(n) == message.size();
    if (errno != EINTR) return false;
  }
}

ssize_t netlink_recv(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    // With nothing queued this returns -1 with EAGAIN at once. A datagram longer than the buffer
    // is cut, and its rest is lost.
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace quorvane
