// The app never ends while the processor worker may still run a job: the first exit request is
// held back and starts the one exit thread, which stops the processor client and asks for the
// exit again; that request goes through. While an update is being installed, every exit request
// is held back and forgotten.
#pragma once

#include <functional>

#include "webshell/web_shell.h"

namespace vellumo {

// The run-event handler of the event loop; on the main thread, it never blocks.
void handle_exit_request(webshell::App& app, webshell::ExitRequest& request);

// The same handler, which also tells `closing` (on the main thread) when a request begins the
// app's end: it starts the exit thread or goes through. Requests dropped during an install tell
// nothing.
webshell::RunEventHandler exit_request_handler(std::function<void()> closing);

}  // namespace vellumo
