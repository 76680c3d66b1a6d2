#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "errors.h"

namespace vsys {
namespace {

[[noreturn]] void raise_for(const std::filesystem::path& path, int error) {
  raise_os_error("Could not read " + path.string() + ": " + std::strerror(error), error);
}

class ReadOnlyFile {
 public:
  // The open never waits (a FIFO without a writer would hold it for good, a device may too),
  // and the type is taken from the descriptor, so a file swapped after a check is still caught.
  explicit ReadOnlyFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) raise_for(path, errno);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      const int error = errno;
      ::close(fd_);
      raise_for(path, error);
    }
    if (!S_ISREG(info.st_mode)) {
      ::close(fd_);
      throw OSError("Could not read " + path.string() + ": it is not a regular file");
    }
  }
  ~ReadOnlyFile() { ::close(fd_); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Bytes read into `buffer`; 0 at the end of the file.
  std::size_t read(char* buffer, std::size_t size) {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) raise_for(path_, errno);
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

std::string read_file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  for_each_file_chunk(path, 1 << 20, [&](std::string_view chunk) { bytes.append(chunk); });
  return bytes;
}

void for_each_file_chunk(const std::filesystem::path& path, std::size_t chunk_size,
                         const std::function<void(std::string_view)>& consume) {
  ReadOnlyFile file(path);
  std::vector<char> buffer(chunk_size > 0 ? chunk_size : 1);
  while (const std::size_t got = file.read(buffer.data(), buffer.size())) consume({buffer.data(), got});
}

}  // namespace vsys
