// client/: the application's side, a library that finds, verifies, calls
// and stops the backend.
// Who owns the socket at the other end of a loopback TCP connection: the
// kernel's sock_diag request for that one socket and the reading of its
// reply, and the /proc/net/tcp line that says the same where netlink is
// refused. Pure: the caller does the I/O.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client {

// One end of a TCP connection: an address in network order (the first 4
// bytes for IPv4, all 16 for IPv6) and a port in host order.
struct Endpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The netlink message that asks for the one TCP socket of `family`
// (AF_INET or AF_INET6) whose own endpoint is `local` and whose peer is
// `remote`.
std::vector<std::uint8_t> diag_request(int family, const Endpoint& local,
                                       const Endpoint& remote, std::uint32_t seq);

struct DiagAnswer {
  enum Kind { kOwner, kNotFound, kRefused } kind = kNotFound;
  std::uint32_t uid = 0;  // kOwner: the socket's owner
  int error = 0;          // kRefused: the errno the kernel answered with
};

// The owner in the kernel's reply to `diag_request`. The reply must name the
// very socket asked for (the kernel's lookup may fall back to a listener)
// and a live one: a closed connection's remains (TIME_WAIT, or uid 0 with
// no inode) is not found. An error other than "not found" means netlink
// cannot be asked here: kRefused.
DiagAnswer diag_owner(std::span<const std::uint8_t> reply, int family, const Endpoint& local,
                      const Endpoint& remote, std::uint32_t seq);

// An endpoint as /proc/net/tcp and tcp6 print it: each 32-bit word of the
// address as %08X in the host's byte order, then ':' and the port as %04X.
// On a little-endian host 127.0.0.1:8080 is "0100007F:1F90".
std::string proc_address(std::span<const std::uint8_t> address, std::uint16_t port,
                         std::endian order = std::endian::native);

// The owner of the one socket in a /proc/net/tcp table whose local and
// remote columns are `local` and `remote`; nothing when there is none, more
// than one, a line that does not read, or a closed connection's remains.
std::optional<std::uint32_t> proc_owner(std::string_view table, std::string_view local,
                                        std::string_view remote);

}  // namespace quorvane::client
