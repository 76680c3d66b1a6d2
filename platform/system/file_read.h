// Reading files whole or in bounded chunks, with descriptors opened close-on-exec and failures
// raised as OSError (FileNotFoundError, PermissionError) naming the file. Only regular files are
// read: a FIFO, a device or a folder fails at once instead of blocking or being read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vsys {

// Every byte of the file.
std::string read_file_bytes(const std::filesystem::path& path);

// Calls `consume` with successive chunks of at most `chunk_size` bytes until the end of the
// file; memory stays bounded whatever the file's size.
void for_each_file_chunk(const std::filesystem::path& path, std::size_t chunk_size,
                         const std::function<void(std::string_view)>& consume);

}  // namespace vsys
