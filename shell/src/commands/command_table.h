// The command dispatcher: the one entry of every call the page makes. It finds the command by
// its exact name, takes the arguments by key, runs the body (inline on the main thread, or on
// the blocking pool) and answers with the reply record, or rejects a call it cannot read.
#pragma once

#include <string_view>
#include <vector>

#include "commands/command_bodies.h"
#include "webshell/web_shell.h"

namespace vellumo {

enum class Runs { inline_body, pool };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// Every command of the app, in table order.
const std::vector<CommandInfo>& command_table();

// The shell's invoke handler over `bodies`. Inline bodies run one at a time: a call that
// arrives while one runs (a dialog's nested main loop delivers calls) waits and runs after it.
// The app's state (ProcessingJobs, ApprovedMediaPaths) is taken from the shell's state table.
webshell::InvokeHandler make_command_dispatcher(CommandBodies bodies);

}  // namespace vellumo
