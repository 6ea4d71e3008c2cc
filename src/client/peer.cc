/*
 * Tells which user owns the far end of a TCP connection, in two independent ways. diag_request
 * builds a netlink query for one socket and diag_owner reads what comes back; both must get the
 * same family, endpoints and sequence number, or the reply is passed over or taken for another
 * socket's. For the text tables, proc_address prints each endpoint and proc_owner compares those
 * strings with the columns. Both readers answer with nothing found when no entry fits.
 */
#include "client/peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quorvane::client {
namespace {

// The kernel reports an IPv4 connection of a dual-stack socket with the
// addresses in their mapped form.
constexpr std::uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The body follows the 16-byte header with no gap, as netlink lays out a message, so the struct
// can be copied out as one block.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

std::size_t address_size(int family) { return family == AF_INET ? 4 : 16; }

void put_sockid(inet_diag_sockid& id, int family, const Endpoint& local, const Endpoint& remote) {
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  // The address is already in network order. For IPv4 the other 12 bytes keep the zeros that
  // diag_request put there.
  std::memcpy(id.idiag_src, local.address.data(), address_size(family));
  std::memcpy(id.idiag_dst, remote.address.data(), address_size(family));
}

// The family and endpoints a reply names, an IPv4 connection reported in
// mapped form taken as the IPv4 one it is.
bool names_socket(const inet_diag_msg& msg, int family, const Endpoint& local,
                  const Endpoint& remote) {
  const auto* src = reinterpret_cast<const std::uint8_t*>(msg.id.idiag_src);
  const auto* dst = reinterpret_cast<const std::uint8_t*>(msg.id.idiag_dst);
  int got_family = msg.idiag_family;
  std::size_t offset = 0;
  if (got_family == AF_INET6 && std::memcmp(src, kV4Mapped, 12) == 0 &&
      std::memcmp(dst, kV4Mapped, 12) == 0) {
    got_family = AF_INET;
    offset = 12;
  }
  if (got_family != family) return false;
  const std::size_t size = address_size(family);
  return ntohs(msg.id.idiag_sport) == local.port && ntohs(msg.id.idiag_dport) == remote.port &&
         std::memcmp(src + offset, local.address.data(), size) == 0 &&
         std::memcmp(dst + offset, remote.address.data(), size) == 0;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The whole text has to be the number: an empty field, 12x or a value too large for T gives false.
template <typename T>
bool read_number(std::string_view text, T& out, int base) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::vector<std::uint8_t> diag_request(int family, const Endpoint& local,
                                       const Endpoint& remote, std::uint32_t seq) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this looks up one socket instead of listing them.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  put_sockid(request.body.id, family, local, remote);
  // A zero cookie is a cookie to match (ENOENT); this says "any socket".
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<std::uint8_t> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  return bytes;
}

DiagAnswer diag_owner(std::span<const std::uint8_t> reply, int family, const Endpoint& local,
                      const Endpoint& remote, std::uint32_t seq) {
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= reply.size()) {
    nlmsghdr header;
    std::memcpy(&header, reply.data() + offset, sizeof header);
    // The length comes from the reply itself. Below the header's size it would make body_size wrap
    // around, and beyond the remaining bytes it would lead out of the buffer.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size() - offset) break;
    const std::uint8_t* body = reply.data() + offset + sizeof header;
    const std::size_t body_size = header.nlmsg_len - sizeof header;
    // Messages start on 4-byte boundaries: a length of 73 moves the offset by 76. The padding may
    // carry it past the end, and the loop condition stops there.
    offset += (header.nlmsg_len + 3) & ~std::size_t{3};
    if (header.nlmsg_seq != seq) continue;
    if (header.nlmsg_type == NLMSG_ERROR) {
      int code = 0;
      if (body_size >= sizeof code) std::memcpy(&code, body, sizeof code);
      // Errors arrive as negative errno values, so -ENOENT says there is no such socket, and a
      // code that is passed on is turned positive for the caller.
      if (code == 0 || code == -ENOENT) return {};
      return {DiagAnswer::kRefused, 0, -code};
    }
    if (header.nlmsg_type == NLMSG_DONE) return {};
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || body_size < sizeof(inet_diag_msg)) continue;
    inet_diag_msg msg;
    std::memcpy(&msg, body, sizeof msg);
    if (!names_socket(msg, family, local, remote)) return {};
    if (msg.idiag_state == TCP_TIME_WAIT || (msg.idiag_uid == 0 && msg.idiag_inode == 0))
      return {};
    return {DiagAnswer::kOwner, msg.idiag_uid, 0};
  }
  return {};
}

std::string proc_address(std::span<const std::uint8_t> address, std::uint16_t port,
                         std::endian order) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t word = 0; word + 4 <= address.size(); word += 4) {
    for (int i = 0; i < 4; ++i) {
      // On a little-endian host the bytes of each word go out last first: 7F 00 00 01 is printed
      // as 0100007F.
      const std::uint8_t byte = address[word + (order == std::endian::little ? 3 - i : i)];
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    }
  }
  text += ':';
  for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(port >> shift) & 0xF];
  return text;
}

std::optional<std::uint32_t> proc_owner(std::string_view table, std::string_view local,
                                        std::string_view remote) {
  std::optional<std::uint32_t> found;
  bool heading = true;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    if (heading) {
      heading = false;
      continue;
    }
    const auto fields = split_fields(line);
    // Counted from 0, columns 1 and 2 are the endpoints, 3 is the state in hex, 7 the uid and 9
    // the inode.
    if (fields.size() < 10 || fields[1] != local || fields[2] != remote) continue;
    if (found) return std::nullopt;  // two sockets cannot both be it
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    unsigned state = 0;
    if (!read_number(fields[7], uid, 10) || !read_number(fields[9], inode, 10) ||
        !read_number(fields[3], state, 16))
      return std::nullopt;
    if (state == TCP_TIME_WAIT || (uid == 0 && inode == 0)) return std::nullopt;
    // The scan goes on after a match so that a second one is noticed.
    found = uid;
  }
  return found;
}

}  // namespace quorvane::client
