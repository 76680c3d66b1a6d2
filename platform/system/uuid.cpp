#include "uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "errors.h"
#include "sha256.h"

namespace vsys {

namespace {

// getrandom(2) blocks only until the kernel's pool is first seeded, at boot.
void fill_random(unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::getrandom(bytes, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(std::string("Could not read random bytes: ") + std::strerror(errno) + ".", errno);
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string uuid4_hex() {
  unsigned char bytes[16];
  fill_random(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string random_hex(std::size_t byte_count) {
  std::string bytes(byte_count, '\0');
  fill_random(reinterpret_cast<unsigned char*>(bytes.data()), byte_count);
  return to_hex(bytes);
}

}  // namespace vsys
