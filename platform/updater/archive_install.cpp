#include "updater/archive_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "system/errors.h"
#include "system/logging.h"
#include "updater/updater.h"

namespace vupdater {
namespace {

namespace fs = std::filesystem;

const vsys::Logger& logger() { return vsys::get_logger("updater"); }

[[noreturn]] void fail(const std::string& message) { throw vsys::RuntimeError(message); }

// A folder beside the installed one, removed with what it holds when it goes.
class SiblingFolder {
 public:
  SiblingFolder(const fs::path& parent, const std::string& stem) {
    std::string pattern = (parent / ("." + stem + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      fail("The update could not make its folder beside " + parent.string() + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~SiblingFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
    if (error)
      logger().warning("The update's folder %s could not be removed: %s", path_.c_str(), error.message().c_str());
  }
  SiblingFolder(const SiblingFolder&) = delete;
  SiblingFolder& operator=(const SiblingFolder&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

// A name that stays inside the folder: relative, without "..".
bool confined(const fs::path& name) {
  if (name.empty() || name.is_absolute()) return false;
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}

// libarchive's own words for its last failure, which it may not have.
std::string why(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

void copy_data(archive* reader, archive* writer, const std::string& name) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int read = archive_read_data_block(reader, &block, &size, &offset);
    if (read == ARCHIVE_EOF) return;
    if (read != ARCHIVE_OK)
      fail("The update archive could not be read at " + name + ": " + why(reader));
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      fail("The update could not write " + name + ": " + why(writer));
    }
  }
}

void extract(std::string_view bytes, const fs::path& root) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    fail(std::string("The update archive is not a gzip-compressed tar archive: ") + why(reader.get()));
  }
  // Entries are given the staging folder as their prefix, so libarchive's refusal of absolute
  // names cannot be used; names are confined here instead, and libarchive still refuses ".."
  // and writing through a link.
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK)
      fail(std::string("The update archive could not be read: ") + why(reader.get()));
    const fs::path name = archive_entry_pathname(entry);
    if (!confined(name)) fail("The update archive has an entry outside its folder: " + name.string());
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      if (!confined(hardlink)) fail("The update archive has a link outside its folder: " + name.string());
      archive_entry_set_hardlink(entry, (root / hardlink).c_str());
    }
    if (const char* target = archive_entry_symlink(entry); target && fs::path(target).is_absolute()) {
      fail("The update archive has a link outside its folder: " + name.string());
    }
    archive_entry_set_pathname(entry, (root / name).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      fail("The update could not write " + name.string() + ": " + why(writer.get()));
    }
    copy_data(reader.get(), writer.get(), name.string());
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      fail("The update could not write " + name.string() + ": " + why(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    fail(std::string("The update could not finish its files: ") + why(writer.get()));
  }
}

// Relative links are followed to their end (through other links of the tree), which must lie in it.
void check_links_stay_inside(const fs::path& root) {
  const fs::path canonical_root = fs::canonical(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    // From the link's folder, so a dangling target is judged by where it points too.
    const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / fs::read_symlink(it->path()));
    const auto relative = resolved.lexically_relative(canonical_root);
    if (relative.empty() || *relative.begin() == "..") {
      fail("The update archive has a link outside its folder: " + it->path().lexically_relative(root).string());
    }
  }
}

// The identifying start of an ELF file: e_ident, e_type, e_machine; none when the file is shorter.
// `flags` may add O_NOFOLLOW.
std::optional<std::array<unsigned char, 20>> elf_start(const fs::path& file, int flags) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::nullopt;
  std::array<unsigned char, 20> bytes{};
  std::size_t count = 0;
  while (count < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + count, bytes.size() - count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    count += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (count != bytes.size()) return std::nullopt;
  return bytes;
}

// Whether `file` is an ELF executable this machine runs: of the class, byte order and machine of
// the running program's own.
bool runs_here(const fs::path& file) {
  const auto staged = elf_start(file, O_NOFOLLOW);
  const auto own = elf_start("/proc/self/exe", 0);  // a link to the running program
  if (!staged || !own) return false;
  if (std::memcmp(staged->data(), ELFMAG, SELFMAG) != 0) return false;
  const auto same = [&](std::size_t at) { return (*staged)[at] == (*own)[at]; };
  if (!same(EI_CLASS) || !same(EI_DATA) || !same(18) || !same(19)) return false;  // 18, 19: e_machine
  const unsigned type = (*staged)[EI_DATA] == ELFDATA2MSB ? ((*staged)[16] << 8) | (*staged)[17]
                                                          : ((*staged)[17] << 8) | (*staged)[16];
  return type == ET_EXEC || type == ET_DYN;
}

// Exchanges the two folders in one step where the file system can; else moves the old one aside
// into `aside` and the new one in, moving the old one back when that fails. Afterwards the old
// tree lies at `staged` (or inside `aside`).
void swap_in(const fs::path& staged, const fs::path& bundle, const SiblingFolder& aside) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) {
    fail("The update could not replace " + bundle.string() + ": " + std::strerror(errno));
  }
  const fs::path old = aside.path() / "previous";
  if (::rename(bundle.c_str(), old.c_str()) != 0) {
    fail("The update could not move " + bundle.string() + " aside: " + std::strerror(errno));
  }
  if (::rename(staged.c_str(), bundle.c_str()) != 0) {
    const int error = errno;
    if (::rename(old.c_str(), bundle.c_str()) != 0) {
      logger().error("The previous app folder could not be put back at %s; it lies at %s", bundle.c_str(), old.c_str());
    }
    fail("The update could not replace " + bundle.string() + ": " + std::strerror(error));
  }
}

}  // namespace

void install_archive(std::string_view archive, const fs::path& bundle, const fs::path& executable,
                     const StagedCheck& check) {
  std::error_code error;
  const fs::path target = fs::weakly_canonical(fs::absolute(bundle), error);
  if (error || !fs::is_directory(fs::symlink_status(target))) {
    fail("The app's folder " + bundle.string() + " is missing.");
  }
  const std::string stem = target.filename().string();

  const SiblingFolder staging(target.parent_path(), stem + ".update");
  const fs::path staged = staging.path() / stem;
  fs::create_directory(staged, target, error);  // with the installed folder's permissions
  if (error) fail("The update could not make its folder: " + error.message());
  try {
    extract(archive, staged);
    check_links_stay_inside(staged);
  } catch (const fs::filesystem_error& failure) {
    fail(std::string("The update could not check its files: ") + failure.what());
  }
  if (!fs::is_regular_file(fs::symlink_status(staged / executable))) {
    fail("The update archive has no " + executable.string() + ".");
  }
  // A signed archive of another platform would install and then never start.
  if (!runs_here(staged / executable)) {
    throw UpdaterError(UpdaterFailure::signature_platform,
                       "The update's " + executable.string() + " is not a program for this machine.");
  }
  check(staged);
  const SiblingFolder aside(target.parent_path(), stem + ".previous");
  swap_in(staged, target, aside);
  logger().info("The update replaced %s", target.c_str());
}

bool replaceable_by_app(const fs::path& folder, const fs::path& package_marker) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  // The swap moves the folder itself, which rewrites its "..", and makes its staging folder beside it.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 ||
      ::faccessat(AT_FDCWD, folder.parent_path().c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return false;
  }
  return ::lstat((folder / package_marker).c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace vupdater
