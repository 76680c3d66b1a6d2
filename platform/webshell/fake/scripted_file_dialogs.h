// File dialogs for tests: each dialog takes the next queued answer (chosen paths, or cancel),
// one per dialog in order, and every dialog shown is recorded as it was asked for. A dialog with
// nothing queued fails the running test and counts as cancelled.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "webshell/file_dialogs.h"

namespace webshell {

class ScriptedFileDialogs final : public FileDialogs {
 public:
  void choose(std::vector<std::filesystem::path> paths);
  void choose(const std::filesystem::path& path) { choose(std::vector<std::filesystem::path>{path}); }
  void cancel();

  std::vector<DialogRequest> calls() const;  // in order
  std::size_t queued() const;                // answers not taken yet

 protected:
  DialogAnswer show(const DialogRequest& request) override;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::deque<DialogAnswer> answers_;
  std::vector<DialogRequest> calls_;
};

}  // namespace webshell
