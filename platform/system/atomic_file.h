// The one partial-file-then-rename writer: an output appears under its final name only when
// it is complete, and a failure never touches an earlier file of that name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vsys {

// A partial file beside `target` (same folder, so the rename is atomic), created under a
// random name with `mode` (less the umask). commit() flushes, fsyncs and renames it onto the target; destruction without
// commit removes it.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path target, unsigned mode = 0666);
  // The same under a name the caller chose (in the target's folder); an existing file of that
  // name is never reused (FileExistsError).
  PartialFile(std::filesystem::path target, std::filesystem::path partial, unsigned mode = 0666);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const std::filesystem::path& path() const noexcept { return partial_; }
  const std::filesystem::path& target() const noexcept { return target_; }
  int fd() const noexcept { return fd_; }

  // Throws OSError when the write fails (disk full and the like).
  void write(const void* data, size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

  // Forces what was written to stable storage; OSError when it cannot.
  void sync();

  // Closes the descriptor without committing, for callers whose writer (a child process)
  // fills the partial path itself.
  void close_fd();

  // Makes the file the target. Throws OSError on failure; the partial file is then removed.
  void commit();
  void discard() noexcept;
  bool committed() const noexcept { return committed_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path partial_;
  int fd_ = -1;
  bool committed_ = false;
};

// A partial name in the target's folder, unique to this call ("<name>.partial-<random><ext>"),
// keeping the extension so format-sniffing writers still know what to produce.
std::filesystem::path partial_path_for(const std::filesystem::path& target);

// Writes all bytes to `target` through a partial file. Throws OSError on failure.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0666);

// What a commit does to a file already at the target: replace it, or leave it and fail.
enum class CommitMode { replace, no_replace };

// Renames a finished partial onto its target after fsyncing it and its folder. With
// CommitMode::no_replace an existing target stays untouched and the commit fails with
// FileExistsError, decided by the rename itself.
void commit_partial(const std::filesystem::path& partial, const std::filesystem::path& target,
                    CommitMode mode = CommitMode::replace);

}  // namespace vsys
