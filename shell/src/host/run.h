// The life of the desktop app: start-up in a fixed order, then the shell's event loop under the
// exit handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/restart.h"
#include "webshell/web_shell.h"

namespace vellumo {

// Builds the shell from the builder and the context; the GTK shell unless a test gives another.
using ShellPlatform = std::function<std::shared_ptr<webshell::App>(webshell::Builder, webshell::Context)>;

struct RunOptions {
  ShellPlatform platform;
  std::function<webshell::Context()> build_context;
  // The app's command line, which a restart after an update starts the installed app with.
  std::vector<std::string> arguments;
  Relaunch relaunch = exec_program;
  // One app per user data folder: a start that finds one running hands over to it.
  bool one_per_data_folder = false;
};

// The GTK shell (with automation when the WebDriver started the app), the app's own context, and
// one app per user data folder.
RunOptions default_run_options();

// Returns only if the shell's loop returns, or at once when another app of the same data folder
// runs and was asked to bring its window forward; the GTK shell instead ends the process with the
// code of the exit it lets through. Fatal start-up failures, a running app of the same data
// folder that does not answer among them, end the process with status 101.
void run(RunOptions options = default_run_options());

}  // namespace vellumo
