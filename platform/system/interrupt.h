// SIGINT and SIGTERM as a request to stop (Ctrl+C in a terminal, a service manager): the signal
// is only noted, so the running work stops where it looks for a cancel and cleans up after
// itself, and the process then ends by that same signal.
#pragma once

namespace vsys {

// Notes SIGINT and SIGTERM from now on instead of dying of them; once, at start-up, before any
// thread starts. Standard input then reads as ended, and a blocking read of it on the main thread
// (the worker's next command) returns, whichever thread the system hands the signal to.
void install_interrupt_handlers();

// The signal that asked the process to stop; 0 while none has. Safe from any thread.
int interrupt_signal() noexcept;

// Ends the process by `signal` with its default action, as if it had never been handled, so a
// shell or service manager sees what ended it. Only after every clean-up has run.
[[noreturn]] void end_by_signal(int signal);

}  // namespace vsys
