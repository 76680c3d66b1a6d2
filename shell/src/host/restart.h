// Restarting the app after an update: the restart is marked and an exit is asked for, which
// passes through the normal exit handling (the processor is stopped first); when that exit is
// let through, the installed app is started in place of this process with the same arguments.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "webshell/web_shell.h"

namespace vellumo {

// Replaces this process with `program` run with `arguments`; returns only when that failed.
using Relaunch = std::function<void(const std::filesystem::path& program, const std::vector<std::string>& arguments)>;

// execv, with every descriptor but the standard three closed across it.
void exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Managed by the app for its whole life: what a restart starts, and whether one was asked for.
class AppRestart {
 public:
  AppRestart(std::filesystem::path program, std::vector<std::string> arguments, Relaunch relaunch = exec_program);

  void mark() noexcept { requested_.store(true); }
  bool requested() const noexcept { return requested_.load(); }
  // Starts the installed app in place of this one; logs and returns when it could not.
  void relaunch() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
  Relaunch relaunch_;
  std::atomic<bool> requested_{false};
};

// The host's restart operation, from any thread but the main one: marks the restart and asks for
// an exit. The calling thread never returns; the process ends or is replaced.
[[noreturn]] void restart_app(webshell::App& app);

}  // namespace vellumo
