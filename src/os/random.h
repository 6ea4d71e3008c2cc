// os/: the thin wrappers over the kernel that the other folders share.
// Random bytes from the kernel's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane {

// Fills `out` from getrandom(2), waiting for the generator to be seeded,
// repeating on EINTR and after a short read. False when the call fails
// (errno says why).
bool fill_random(std::span<std::uint8_t> out);

}  // namespace quorvane
