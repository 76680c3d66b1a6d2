/*
 * choose() and cancel() append answers, and show() records the request and takes the front one.
 * One mutex guards both lists, so another thread may queue or inspect meanwhile.
 */
#include "webshell/fake/scripted_file_dialogs.h"

#include <gtest/gtest.h>

namespace webshell {

void ScriptedFileDialogs::choose(std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::move(paths));
}

void ScriptedFileDialogs::cancel() {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::nullopt);
}

std::vector<DialogRequest> ScriptedFileDialogs::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t ScriptedFileDialogs::queued() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

DialogAnswer ScriptedFileDialogs::show(const DialogRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the queue is checked, so a dialog without an answer still appears in calls().
  calls_.push_back(request);
  if (answers_.empty()) {
    ADD_FAILURE() << "a " << dialog_kind_name(request.kind) << " dialog was shown with no answer queued";
    return std::nullopt;
  }
  DialogAnswer answer;
  answer.swap(answers_.front());
  answers_.pop_front();
  return answer;
}

}  // namespace webshell
