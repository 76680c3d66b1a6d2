#include "interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace vsys {
namespace {

std::atomic<int> noted_signal{0};
pthread_t main_thread;
int null_input = -1;

void note(int signal) {
  const int saved_errno = errno;
  int none = 0;
  noted_signal.compare_exchange_strong(none, signal);
  // A read of standard input about to start finds its end; one in progress on the main thread
  // ends by the signal, which is handed on to it from any other thread.
  if (null_input >= 0) ::dup2(null_input, STDIN_FILENO);
  if (!pthread_equal(pthread_self(), main_thread)) pthread_kill(main_thread, signal);
  errno = saved_errno;
}

}  // namespace

void install_interrupt_handlers() {
  static_assert(std::atomic<int>::is_always_lock_free);
  main_thread = pthread_self();
  null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = note;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read returns, so the one waiting for the next command sees it.
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int interrupt_signal() noexcept { return noted_signal.load(); }

void end_by_signal(int signal) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(signal, &defaults, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace vsys
