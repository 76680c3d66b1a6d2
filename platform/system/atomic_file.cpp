#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "errors.h"

namespace vsys {
namespace {

std::string random_token() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string token(16, '0');
  auto value = rng();
  for (auto& c : token) {
    c = digits[value & 0xF];
    value >>= 4;
  }
  return token;
}

void fsync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

[[noreturn]] void throw_os(const std::string& what, const std::filesystem::path& path, int err) {
  raise_os_error(what + " " + path.string() + ": " + std::strerror(err) + ".", err);
}

}  // namespace

std::filesystem::path partial_path_for(const std::filesystem::path& target) {
  auto name = target.stem().string() + ".partial-" + random_token() + target.extension().string();
  return target.parent_path() / name;
}

PartialFile::PartialFile(std::filesystem::path target, unsigned mode) : target_(std::move(target)) {
  for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
    partial_ = partial_path_for(target_);
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd_ < 0 && errno != EEXIST) throw_os("Could not create", partial_, errno);
  }
  if (fd_ < 0) throw_os("Could not create", partial_, EEXIST);
}

PartialFile::PartialFile(std::filesystem::path target, std::filesystem::path partial, unsigned mode)
    : target_(std::move(target)) {
  fd_ = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) throw_os("Could not create", partial, errno);
  partial_ = std::move(partial);  // only a file this object created is ever removed by it
}

PartialFile::~PartialFile() {
  if (!committed_) discard();
}

void PartialFile::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os("Could not write", partial_, errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void PartialFile::sync() {
  if (fd_ >= 0 && ::fsync(fd_) != 0) throw_os("Could not flush", partial_, errno);
}

void PartialFile::close_fd() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void PartialFile::commit() {
  if (fd_ >= 0) {
    if (::fsync(fd_) != 0) {
      const int err = errno;
      discard();
      throw_os("Could not flush", partial_, err);
    }
    close_fd();
  }
  try {
    commit_partial(partial_, target_);
  } catch (...) {
    discard();
    throw;
  }
  committed_ = true;
}

void PartialFile::discard() noexcept {
  close_fd();
  if (!partial_.empty()) ::unlink(partial_.c_str());
}

void commit_partial(const std::filesystem::path& partial, const std::filesystem::path& target, CommitMode mode) {
  const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (mode == CommitMode::replace) {
    if (::rename(partial.c_str(), target.c_str()) != 0) throw_os("Could not move the finished file to", target, errno);
  } else if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the flag gets the same guarantee from a hard link.
    if (errno != EINVAL) throw_os("Could not move the finished file to", target, errno);
    if (::link(partial.c_str(), target.c_str()) != 0) throw_os("Could not move the finished file to", target, errno);
    ::unlink(partial.c_str());
  }
  fsync_dir(target.parent_path());
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  PartialFile file(target, mode);
  file.write(bytes);
  file.commit();
}

}  // namespace vsys
