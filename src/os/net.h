// os/: the thin wrappers over the kernel that the other folders share.
// TCP on the loopback and the kernel's sock_diag netlink socket, for the
// client library. Every descriptor is close-on-exec; nothing raises
// SIGPIPE (MSG_NOSIGNAL); a socket the caller passes in keeps its flags
// (each call says MSG_DONTWAIT and waits in poll instead). None of them
// throws; errno says why a call failed, ETIMEDOUT when its time ran out.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvane {

// A TCP connection to 127.0.0.1:`port`, made within `timeout_ms`: the
// descriptor (blocking, close-on-exec) or -1.
int connect_loopback(std::uint16_t port, int timeout_ms);

// Sends all of `data`: repeats on EINTR, continues after short sends, waits
// up to `timeout_ms` in all for room. False on an error or the time-out.
bool send_all(int fd, std::string_view data, int timeout_ms);

// What is there to read on `fd`, waiting up to `timeout_ms` for the first
// byte: the count (0 at the end of the stream) or -1.
ssize_t recv_some(int fd, std::span<char> out, int timeout_ms);

// True when `fd` has something to read or an end at once: on a connection
// where nothing comes unasked, the other end has closed it.
bool readable_now(int fd);

// getsockname/getpeername of `fd`. False on an error.
bool local_and_peer(int fd, sockaddr_storage& local, sockaddr_storage& peer);

// The sock_diag socket (NETLINK_SOCK_DIAG, close-on-exec) or -1.
int open_sock_diag();

// One datagram to the kernel; false on an error.
bool netlink_send(int fd, std::span<const std::uint8_t> message);

// One datagram already queued (MSG_DONTWAIT): its size, or -1 (EAGAIN when
// none is there). A datagram longer than `out` is cut short.
ssize_t netlink_recv(int fd, std::span<std::uint8_t> out);

}  // namespace quorvane
