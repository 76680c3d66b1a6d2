// Starts `sleep 60` tied to this process's death from a thread that ends at once, prints the
// child's pid, and waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "system/process.h"

int main() {
  pid_t pid = -1;
  std::thread([&pid] {
    vsys::ProcessOptions options;
    options.argv = {"sleep", "60"};
    options.new_process_group = true;  // out of reach of a signal to this process's group
    options.parent_death_signal = SIGKILL;
    static vsys::ChildProcess* child = new vsys::ChildProcess(options);  // kept for the process's life
    pid = child->pid();
  }).join();
  std::printf("%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  for (;;) ::pause();
}
