// SHA-256 (libsodium) of bytes and of files, written as 64 lower-case hexadecimal digits.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sodium.h>

namespace vsys {

// Streaming digest: feed bytes with update(), then read hex() once.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  std::string hex();

 private:
  crypto_hash_sha256_state state_;
};

std::string sha256_hex(std::string_view bytes);

// Bytes as lower-case hexadecimal digits, two per byte.
std::string to_hex(std::string_view bytes);

// The file is streamed in 1 MiB blocks. Throws OSError when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace vsys
