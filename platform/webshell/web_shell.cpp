/*
 * Carries each page command to the app's handler and lets at most one answer back. `dispatch`
 * passes on a call whose `InvokeReply` copies share one `State`, so a handler may keep a copy and
 * answer later from another thread. Setup and file drops use callbacks of the same `Builder`. A
 * handler's exception becomes a rejection, while one from setup reaches the caller.
 */
#include "webshell/web_shell.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "system/logging.h"
#include "system/paths.h"

namespace webshell {

struct InvokeReply::State {
  State(std::string command_name, std::shared_ptr<ReplySink> reply_sink)
      : command(std::move(command_name)), sink(std::move(reply_sink)) {}
  ~State() {
    if (!answered.exchange(true)) sink->send(false, "Command " + command + " ended without a reply");
  }
  void send(bool resolved, std::string text) {
    // The exchange sets the flag and reads its old value in one step, so of two threads answering
    // at once just one sends.
    if (!answered.exchange(true)) sink->send(resolved, std::move(text));
  }

  std::string command;
  std::shared_ptr<ReplySink> sink;
  std::atomic<bool> answered{false};
};

WindowConfig fit_to_work_area(WindowConfig config, int area_width, int area_height) {
  const auto fit = [](int& start, int& least, int area) {
    if (area <= 0) return;
    // For an area of 1000, a start of 1200 becomes 900 and a least size of 950 then drops to 900;
    // a start of 1000 stays.
    if (start > area) start = area * 9 / 10;
    least = std::min(least, start);
  };
  fit(config.width, config.min_width, area_width);
  fit(config.height, config.min_height, area_height);
  return config;
}

InvokeReply::InvokeReply(std::string command, std::shared_ptr<ReplySink> sink)
    : state_(std::make_shared<State>(std::move(command), std::move(sink))) {}

void InvokeReply::resolve(std::string json) const { state_->send(true, std::move(json)); }
void InvokeReply::reject(std::string message) const { state_->send(false, std::move(message)); }
bool InvokeReply::answered() const { return state_->answered.load(); }

// `state_` reads the member `builder_`, since the parameter is already moved from, so `builder_`
// must stay declared before it.
App::App(Builder builder, Context context, std::filesystem::path resource_dir, std::filesystem::path data_dir)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      state_(builder_.state ? builder_.state : std::make_shared<StateTable>()),
      resource_dir_(std::move(resource_dir)),
      data_dir_(std::move(data_dir)) {}

void App::dispatch(const InvokeCall& call) {
  try {
    if (!builder_.invoke_handler || !builder_.invoke_handler(*this, call)) {
      call.reply.reject("Command " + call.name + " not found");
    }
  } catch (const std::exception& error) {
    // A handler that answered before it threw keeps that answer: this rejection is then dropped.
    call.reply.reject(error.what());
  } catch (...) {
    call.reply.reject("Command " + call.name + " failed");
  }
}

void App::deliver_drop(const std::vector<std::filesystem::path>& paths) {
  if (!builder_.drop_handler) return;
  try {
    builder_.drop_handler(*this, paths);
  } catch (const std::exception& error) {
    vsys::get_logger("webshell").error("A drop on the window failed: %s", error.what());
  }
}

void App::run_setup() {
  if (builder_.setup) builder_.setup(*this);
}

std::filesystem::path installed_resource_dir() { return vsys::executable_path().parent_path() / "resources"; }

}  // namespace webshell
