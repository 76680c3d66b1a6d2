/*
 * Gives each unfinished file or work folder a name that carries its maker's process id and start
 * time, and moves finished files onto their targets by rename. PartialFile sweeps leftovers of
 * ended writers, creates its own partial exclusively, takes the writes, and on commit hands the
 * path to commit_partial; its destructor unlinks what was not committed. The sweeps read the
 * identity back out of the names and ask writer_is_alive before removing anything. Building and
 * parsing of names must therefore change together, or leftovers are no longer recognised.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "errors.h"
#include "logging.h"
#include "process.h"
#include "sha256.h"

namespace vsys {
namespace {

std::string random_token() {
  // One generator per thread, so no lock is needed. A forked child inherits the generator's state,
  // but the process id in its tag still keeps its names apart.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string token(16, '0');
  auto value = rng();
  // Sixteen digits of four bits each use up the whole 64-bit value.
  for (auto& c : token) {
    c = digits[value & 0xF];
    value >>= 4;
  }
  return token;
}

void fsync_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which open() would reject, hence ".".
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Messages name the file the user asked for, never the hidden partial name it is written under.
[[noreturn]] void throw_os(const std::string& what, const std::filesystem::path& path, int err) {
  raise_os_error(what + " " + path.string() + ": " + std::strerror(err) + ".", err);
}

const Logger& logger() { return get_logger("system"); }

constexpr std::string_view PARTIAL_MARK = ".partial-";
constexpr std::size_t PARTIAL_TOKEN_DIGITS = 16;
// The longest writer tag: a 32-bit process id, a dash and a 64-bit start time.
constexpr std::size_t LONGEST_WRITER_TAG = 10 + 1 + 20;
constexpr std::size_t STEM_DIGEST_DIGITS = 16;

std::size_t name_limit(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 on failure or when there is no fixed limit; 255 stands in for both.
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// The stem of a target's partial names. A stem too long for the partial name to fit the file
// system's name limit is cut (at a character boundary) and given a digest of the whole stem,
// so the partials of long names that start alike stay apart. The room kept for the writer tag
// is the longest one's, so every writer of a target uses the same stem and its sweep finds it.
std::string partial_stem(const std::filesystem::path& target) {
  const std::string stem = target.stem().string();
  // With extension ".json" this is 9 + 31 + 1 + 16 + 5 = 62 bytes, so under a 255-byte limit stems
  // of up to 193 bytes stay whole.
  const std::size_t extra = PARTIAL_MARK.size() + LONGEST_WRITER_TAG + 1 + PARTIAL_TOKEN_DIGITS +
                            target.extension().string().size();
  const std::size_t limit = name_limit(target.parent_path());
  if (stem.size() + extra <= limit) return stem;
  const std::string digest = "~" + sha256_hex(stem).substr(0, STEM_DIGEST_DIGITS);
  // In the same example 255 - 62 - 17 leaves 176 bytes of the stem before the digest. The loop
  // then steps back while the first dropped byte is a UTF-8 continuation byte, so no character is
  // split.
  std::size_t cut = limit > extra + digest.size() ? limit - extra - digest.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  return stem.substr(0, cut) + digest;
}

WriterIdentity identity_of(long long pid) {
  WriterIdentity identity{pid, 0};
  bool unreadable = false;
  // When the process entry cannot be read the start time stays 0, which writer_is_alive takes as
  // unknown and then matches on the id alone.
  if (const auto stat = read_proc_stat(pid, unreadable)) identity.start_time = stat->start_time;
  return identity;
}

std::optional<unsigned long long> decimal(std::string_view text) {
  // Any 19-digit number fits 64 bits, so the conversion cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit; comparing the end pointer is what rejects
  // text such as "12x".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_hex_token(std::string_view text) {
  if (text.size() != PARTIAL_TOKEN_DIGITS) return false;
  for (const char c : text) {
    // Lowercase only, matching the digits random_token writes.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The writer of "<tag>-<16 hex>" followed by an extension (or nothing).
std::optional<WriterIdentity> tagged_token_writer(std::string_view rest) {
  const auto dot = rest.find('.');
  const std::string_view token = rest.substr(0, dot);
  // The tag holds a dash itself, so the split is at the last one: "4242-98765-0123456789abcdef"
  // gives the tag "4242-98765".
  const auto dash = token.rfind('-');
  if (dash == std::string_view::npos || !is_hex_token(token.substr(dash + 1))) return std::nullopt;
  return parse_writer_tag(token.substr(0, dash));
}

void remove_if_abandoned(const std::filesystem::path& path, const WriterIdentity& writer) {
  if (writer_is_alive(writer)) return;
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link with a matching name is left in
  // place.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return;
  if (std::filesystem::remove(path, ec)) logger().info("Removed the abandoned partial file %s", path.c_str());
}

}  // namespace

WriterIdentity current_writer() {
  // The start time is read once and kept, since it cannot change during the life of a process; the
  // id comparison below notices a fork.
  static const WriterIdentity first = identity_of(::getpid());
  // A forked child is a writer of its own.
  return first.pid == static_cast<long long>(::getpid()) ? first : identity_of(::getpid());
}

std::string writer_tag(const WriterIdentity& writer) {
  return std::to_string(writer.pid) + "-" + std::to_string(writer.start_time);
}

std::optional<WriterIdentity> parse_writer_tag(std::string_view tag) {
  const auto dash = tag.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = decimal(tag.substr(0, dash));
  const auto start = decimal(tag.substr(dash + 1));
  // Id 0 names no single process, and anything above INT32_MAX cannot be a process id here.
  if (!pid || !start || *pid == 0 || *pid > static_cast<unsigned long long>(INT32_MAX)) return std::nullopt;
  return WriterIdentity{static_cast<long long>(*pid), *start};
}

bool writer_is_alive(const WriterIdentity& writer) {
  if (writer.pid <= 0) return false;
  // Our own files count as live without consulting the process table.
  if (writer == current_writer()) return true;
  bool unreadable = false;
  const auto stat = read_proc_stat(writer.pid, unreadable);
  if (!stat) {
    // Without a readable process table only the id can be asked about.
    if (unreadable || current_writer().start_time == 0) return process_is_alive(writer.pid);
    return false;
  }
  // A zombie still has an entry and its id, but can no longer write, so its files count as
  // abandoned.
  if (stat->state == 'Z' || stat->state == 'X') return false;
  // If the tag says 4242-98765 and process 4242 now shows start time 120000, the id was reused and
  // the writer is gone.
  return writer.start_time == 0 || stat->start_time == writer.start_time;
}

std::filesystem::path partial_path_for(const std::filesystem::path& target) {
  // For "out/report.csv" written by process 4242 with start time 98765, the result looks like
  // "out/report.partial-4242-98765-0123456789abcdef.csv".
  auto name = partial_stem(target) + std::string(PARTIAL_MARK) + writer_tag() + "-" + random_token() +
              target.extension().string();
  return target.parent_path() / name;
}

std::optional<WriterIdentity> partial_writer(std::string_view file_name) {
  // The last mark counts, because the target's own name may contain the same text.
  const auto mark = file_name.rfind(PARTIAL_MARK);
  if (mark == std::string_view::npos) return std::nullopt;
  return tagged_token_writer(file_name.substr(mark + PARTIAL_MARK.size()));
}

void remove_abandoned_partials(const std::filesystem::path& target) {
  // Built by the same partial_stem as the names themselves, so shortened stems match too.
  const std::string prefix = partial_stem(target) + std::string(PARTIAL_MARK);
  const std::string extension = target.extension().string();
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::error_code ec;
  // Candidates are collected first and removed after the walk, so the folder does not change under
  // the iterator. An unreadable folder ends the loop through ec without an exception.
  std::vector<std::pair<std::filesystem::path, WriterIdentity>> found;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(extension)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::string_view token = rest.substr(0, rest.size() - extension.size());
    if (token.find('.') != std::string_view::npos) continue;  // another target's, such as "<stem>.x.partial-…"
    if (const auto writer = tagged_token_writer(token)) {
      found.emplace_back(it->path(), *writer);
    }
  }
  for (const auto& [path, writer] : found) remove_if_abandoned(path, writer);
}

void remove_abandoned_partials_in(const std::filesystem::path& folder) {
  for (const auto& path : abandoned_partials_in(folder)) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) logger().info("Removed the abandoned partial file %s", path.c_str());
  }
}

std::vector<std::filesystem::path> abandoned_partials_in(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::pair<std::filesystem::path, WriterIdentity>> found;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The writer comes from the name alone; whether it is a regular file is checked only for
    // writers found to be gone.
    if (const auto writer = partial_writer(it->path().filename().string())) found.emplace_back(it->path(), *writer);
  }
  std::vector<std::filesystem::path> abandoned;
  for (const auto& [path, writer] : found) {
    std::error_code kind_error;
    if (!writer_is_alive(writer) && std::filesystem::is_regular_file(std::filesystem::symlink_status(path, kind_error))) {
      abandoned.push_back(path);
    }
  }
  return abandoned;
}

std::filesystem::path make_tagged_work_folder(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + writer_tag() + "-XXXXXX")).string();
  // mkdtemp fills in the X characters inside the string itself, so pattern holds the final path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw_os("Could not create a work folder in", parent, errno);
  }
  return pattern;
}

void remove_abandoned_work_folders(const std::filesystem::path& parent, std::string_view prefix) {
  std::error_code ec;
  std::vector<std::filesystem::path> abandoned;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto dash = rest.rfind('-');
    // mkdtemp's six random characters contain no dash, so the last dash must stand exactly six
    // characters from the end.
    if (dash == std::string_view::npos || rest.size() - dash - 1 != 6) continue;
    const auto writer = parse_writer_tag(rest.substr(0, dash));
    std::error_code kind_error;
    if (!writer || !std::filesystem::is_directory(std::filesystem::symlink_status(it->path(), kind_error))) continue;
    if (!writer_is_alive(*writer)) abandoned.push_back(it->path());
  }
  for (const auto& folder : abandoned) {
    // A failed removal is logged and the loop goes on, so one stubborn folder does not keep the
    // others.
    std::error_code removal;
    std::filesystem::remove_all(folder, removal);
    if (removal) {
      logger().warning("Could not remove the abandoned work folder %s: %s", folder.c_str(), removal.message().c_str());
    } else {
      logger().info("Removed the abandoned work folder %s", folder.c_str());
    }
  }
}

PartialFile::PartialFile(std::filesystem::path target, unsigned mode) : target_(std::move(target)) {
  remove_abandoned_partials(target_);
  // O_EXCL guarantees a newly made file. Only a name collision is worth another random name; any
  // other error is thrown at once, and eight collisions in a row end as FileExistsError.
  for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
    partial_ = partial_path_for(target_);
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd_ < 0 && errno != EEXIST) throw_os("Could not create", target_, errno);
  }
  if (fd_ < 0) throw_os("Could not create", target_, EEXIST);
}

PartialFile::PartialFile(std::filesystem::path target, std::filesystem::path partial, unsigned mode)
    : target_(std::move(target)) {
  fd_ = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) throw_os("Could not create", target_, errno);
  partial_ = std::move(partial);  // only a file this object created is ever removed by it
}

PartialFile::~PartialFile() {
  if (!committed_) discard();
}

void PartialFile::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // write() may take fewer bytes than asked, so the loop advances by what was accepted; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os("Could not write", target_, errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void PartialFile::sync() {
  if (fd_ >= 0 && ::fsync(fd_) != 0) throw_os("Could not flush", target_, errno);
}

void PartialFile::close_fd() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the descriptor as closed, so commit, discard and the destructor can each call this
    // without closing a reused number.
    fd_ = -1;
  }
}

void PartialFile::commit() {
  // Skipped when close_fd was called earlier; commit_partial then opens the file by path to flush
  // it.
  if (fd_ >= 0) {
    if (::fsync(fd_) != 0) {
      // Saved first, because the close and unlink in discard may overwrite errno.
      const int err = errno;
      discard();
      throw_os("Could not flush", target_, err);
    }
    close_fd();
  }
  try {
    commit_partial(partial_, target_);
  } catch (...) {
    discard();
    throw;
  }
  // Set last, so that until the rename has succeeded the destructor still removes the partial.
  committed_ = true;
}

void PartialFile::discard() noexcept {
  close_fd();
  // An empty path means this object has no file to remove.
  if (!partial_.empty()) ::unlink(partial_.c_str());
}

void commit_partial(const std::filesystem::path& partial, const std::filesystem::path& target, CommitMode mode) {
  // Data is flushed before the rename, so the final name should not reach the disk ahead of the
  // content. fsync works on the file, whichever process wrote it.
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
    // link() fails with EEXIST when the target exists, which raise_os_error turns into
    // FileExistsError.
    if (::link(partial.c_str(), target.c_str()) != 0) throw_os("Could not move the finished file to", target, errno);
    ::unlink(partial.c_str());
  }
  // The new name lives in the folder, so the folder needs its own flush for the rename to survive
  // a crash.
  fsync_dir(target.parent_path());
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  PartialFile file(target, mode);
  file.write(bytes);
  file.commit();
}

}  // namespace vsys
