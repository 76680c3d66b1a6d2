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
};

// The GTK shell (with automation when the WebDriver started the app) and the app's own context.
RunOptions default_run_options();

// Returns only if the shell's loop returns; the GTK shell instead ends the process with the code
// of the exit it lets through. Fatal start-up failures end the process with status 101.
void run(RunOptions options = default_run_options());

}  // namespace vellumo
