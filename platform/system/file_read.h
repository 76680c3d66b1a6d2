// Reading files whole or in bounded chunks, with descriptors opened close-on-exec and failures
// raised as OSError (FileNotFoundError, PermissionError) naming the file. Only regular files are
// read: a FIFO, a device or a folder fails at once instead of blocking or being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vsys {

// A regular file opened once for reading. The open never waits (a FIFO without a writer would
// hold it for good, a device may too), and type and size are taken from the descriptor, so a
// name swapped after the open changes nothing.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The size the descriptor gave when the file was opened.
  std::uint64_t size() const { return size_; }
  // Bytes read into `buffer`; 0 at the end of the file.
  std::size_t read(char* buffer, std::size_t size);
  // The bytes from where the last read ended to the end of the file, but never more than
  // `most`: a file that grows while it is read is cut there, and the caller sees it by the size.
  std::string read_up_to(std::size_t most);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Every byte of the file.
std::string read_file_bytes(const std::filesystem::path& path);

// Calls `consume` with successive chunks of at most `chunk_size` bytes until the end of the
// file; memory stays bounded whatever the file's size.
void for_each_file_chunk(const std::filesystem::path& path, std::size_t chunk_size,
                         const std::function<void(std::string_view)>& consume);

}  // namespace vsys
