/*
 * Reads regular files through a descriptor that ReadOnlyFile opens, checks and closes. Both free
 * functions go through that class: read_file_bytes gathers the chunks that for_each_file_chunk
 * reads. An open or read that fails raises an error that names the path.
 */
#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "errors.h"

namespace vsys {
namespace {

[[noreturn]] void raise_for(const std::filesystem::path& path, int error) {
  raise_os_error("Could not read " + path.string() + ": " + std::strerror(error), error);
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : path_(path) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the type check below gets to refuse it.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) raise_for(path, errno);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    // close may overwrite errno, so it is saved first. The destructor does not run when a
    // constructor throws, hence the explicit close on each failing path.
    const int error = errno;
    ::close(fd_);
    raise_for(path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd_);
    throw OSError("Could not read " + path.string() + ": it is not a regular file");
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

std::size_t ReadOnlyFile::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal that interrupts the read before any byte arrives is no failure; the loop tries
    // again.
    if (errno != EINTR) raise_for(path_, errno);
  }
}

std::string ReadOnlyFile::read_up_to(std::size_t most) {
  std::string bytes;
  // Sized once by the descriptor's word, so a large file is not copied as the text grows.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_, most)));
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> buffer(kChunk);
  while (bytes.size() < most) {
    const std::size_t got = read(buffer.data(), std::min(kChunk, most - bytes.size()));
    if (got == 0) break;
    bytes.append(buffer.data(), got);
  }
  return bytes;
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  for_each_file_chunk(path, 1 << 20, [&](std::string_view chunk) { bytes.append(chunk); });
  return bytes;
}

void for_each_file_chunk(const std::filesystem::path& path, std::size_t chunk_size,
                         const std::function<void(std::string_view)>& consume) {
  ReadOnlyFile file(path);
  // A chunk size of 0 would make each read return 0, which looks like the end of the file, so at
  // least one byte is asked for.
  std::vector<char> buffer(chunk_size > 0 ? chunk_size : 1);
  while (const std::size_t got = file.read(buffer.data(), buffer.size())) consume({buffer.data(), got});
}

}  // namespace vsys
