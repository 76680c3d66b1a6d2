// The one partial-file-then-rename writer: an output appears under its final name only when
// it is complete, and a failure never touches an earlier file of that name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsys {

// Who writes a partial file or owns a work folder: a process id and that process's start time
// (clock ticks after boot, 0 when unknown), so a later process that got the same id is not
// taken for the writer.
struct WriterIdentity {
  long long pid = 0;
  unsigned long long start_time = 0;
  bool operator==(const WriterIdentity&) const = default;
};

WriterIdentity current_writer();
// "<pid>-<start time>", the part of a name that tells who made it.
std::string writer_tag(const WriterIdentity& writer = current_writer());
std::optional<WriterIdentity> parse_writer_tag(std::string_view tag);
// False only when no process has the writer's id, the one that has it started at another time,
// or it has ended and waits to be reaped; anything unclear counts as alive.
bool writer_is_alive(const WriterIdentity& writer);

// A partial file beside `target` (same folder, so the rename is atomic), created under a
// writer-tagged random name with `mode` (less the umask), after the partials of dead writers of
// the same target are removed. commit() flushes, fsyncs and renames it onto the target;
// destruction without commit removes it.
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

// A partial name in the target's folder, unique to this call and naming its writer
// ("<name>.partial-<writer tag>-<16 hex><ext>"), keeping the extension so format-sniffing
// writers still know what to produce. Where that would pass the file system's name limit,
// <name> is the start of the target's stem and "~" with 16 hex of a digest of the whole stem,
// so a partial fits wherever its target does.
std::filesystem::path partial_path_for(const std::filesystem::path& target);

// The writer named by a partial name of that form, for any target name.
std::optional<WriterIdentity> partial_writer(std::string_view file_name);

// Removes the partial files of `target` whose writer is gone (a killed process leaves them);
// those of live writers, and every other file, stay. PartialFile does this before it creates
// its own, so the next write of an output clears what an earlier, killed one left.
void remove_abandoned_partials(const std::filesystem::path& target);
// The same for the partial files of every name directly in `folder`.
void remove_abandoned_partials_in(const std::filesystem::path& folder);
// The partial files of every name directly in `folder` whose writer is gone (regular files
// only), for callers that keep some of them instead.
std::vector<std::filesystem::path> abandoned_partials_in(const std::filesystem::path& folder);

// A new folder "<prefix><writer tag>-<6 random characters>" in `parent`, mode 0700.
std::filesystem::path make_tagged_work_folder(const std::filesystem::path& parent, std::string_view prefix);
// Removes, with their content, the folders `make_tagged_work_folder` made in `parent` with
// `prefix` whose owner is gone; symbolic links and untagged names are left alone.
void remove_abandoned_work_folders(const std::filesystem::path& parent, std::string_view prefix);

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
