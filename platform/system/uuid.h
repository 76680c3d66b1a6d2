// Random identifiers for names that must never collide: temporary files, per-process folders.
#pragma once

#include <cstddef>
#include <string>

namespace vsys {

// The 32 lower-case hexadecimal digits of a fresh random (version 4) UUID.
std::string uuid4_hex();

// 2 x `byte_count` lower-case hexadecimal digits of fresh bytes from the kernel's random source.
std::string random_hex(std::size_t byte_count);

}  // namespace vsys
