// Dialogs answered from a file instead of the user, for window tests of the real app: the file
// named by the test-only variable VELLUMO_TEST_DIALOG_ANSWERS holds a JSON array with one
// entry per dialog, in the order the app shows them: null cancels, a string is one chosen path,
// an array of strings several. The file is read again for every dialog, so a test may extend
// it while the app runs; the n-th dialog takes the n-th entry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>

#include "webshell/file_dialogs.h"

namespace webshell {

inline constexpr const char* kTestDialogAnswersVariable = "VELLUMO_TEST_DIALOG_ANSWERS";

class AnswersFileDialogs final : public FileDialogs {
 public:
  explicit AnswersFileDialogs(std::filesystem::path answers);

 protected:
  // A missing entry or a file that cannot be read is logged as an error and cancels.
  DialogAnswer show(const DialogRequest& request) override;

 private:
  std::filesystem::path answers_;
  std::mutex mutex_;  // guards shown_
  std::size_t shown_ = 0;
};

// Answers-file dialogs, with a warning in the log, when the variable is set (not empty);
// otherwise nothing, and the app shows its real dialogs.
std::shared_ptr<FileDialogs> test_dialogs_from_environment();

}  // namespace webshell
