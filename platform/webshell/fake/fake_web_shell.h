// A windowless shell for tests of the app: the same loop contract on the thread that calls
// run(), driven from the test (window closes, signals, page calls, drops) and recording what
// the app did (events, exit requests and how each was answered, exits asked for, windows
// brought forward, the final code). Its file dialogs are scripted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webshell/fake/scripted_file_dialogs.h"
#include "webshell/web_shell.h"

namespace webshell {

class FakeWebShell final : public App {
 public:
  FakeWebShell(Builder builder, Context context, std::filesystem::path resource_dir = {},
               std::filesystem::path data_dir = {});

  int run(RunEventHandler handler) override;
  void emit(const std::string& event, const std::string& json) override;
  void request_exit(int code) override;
  void present(const std::string& startup_id) override;

  // The answers its dialogs give, and the dialogs shown.
  ScriptedFileDialogs& scripted_dialogs() const noexcept { return *scripted_dialogs_; }

  // What the window's close button, SIGTERM and SIGINT do: an exit request without a code.
  void close_window();

  // What a drop of files on the window does: the drop handler gets `paths` on the loop.
  void drop_files(std::vector<std::filesystem::path> paths);

  // What a native dialog does while it waits for the user: runs the loop's tasks, page calls
  // among them, until `done` holds. On the loop thread only.
  void run_nested_loop(const std::function<bool()>& done);

  struct InvokeOutcome {
    bool resolved = false;
    std::string text;  // the reply's JSON, or the rejection's message
    bool operator==(const InvokeOutcome&) const = default;
  };
  // A call from the page, handled on the loop.
  std::future<InvokeOutcome> invoke(std::string name, std::string args = "{}");

  struct ExitRecord {
    std::optional<int> code;
    bool prevented = false;
    bool operator==(const ExitRecord&) const = default;
  };
  struct Emitted {
    std::string event;
    std::string json;
  };
  bool running() const;
  std::vector<ExitRecord> exit_requests() const;  // handled so far, in order
  std::vector<int> requested_exits() const;       // request_exit calls, in order
  std::vector<std::string> presented() const;     // present calls' startup ids, in order
  std::vector<Emitted> events() const;
  std::optional<int> exit_code() const;  // once an exit was let through

  // Waits until `condition` holds (checked whenever something is recorded); false on time-out.
  bool wait_until(const std::function<bool(const FakeWebShell&)>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void post(std::function<void()> task);
  void run_first_task(std::unique_lock<std::mutex>& lock);  // `lock` holds mutex_, released meanwhile
  void deliver_exit(std::optional<int> code);
  void note_change();  // with mutex_ held

  std::shared_ptr<ScriptedFileDialogs> scripted_dialogs_ = std::make_shared<ScriptedFileDialogs>();
  RunEventHandler handler_;  // loop thread only
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  unsigned long changes_ = 0;
  bool running_ = false;
  std::vector<ExitRecord> exit_requests_;
  std::vector<int> requested_exits_;
  std::vector<std::string> presented_;
  std::vector<Emitted> events_;
  std::optional<int> exit_code_;
};

}  // namespace webshell
