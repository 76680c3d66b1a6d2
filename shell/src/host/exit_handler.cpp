#include "host/exit_handler.h"

#include <system_error>
#include <thread>

#include "host/fatal.h"
#include "host/restart.h"
#include "processor_client/processing_jobs.h"
#include "system/logging.h"
#include "website_updater/pending_website_macos_update.h"

namespace vellumo {
namespace {

const vsys::Logger& logger() { return vsys::get_logger("shell"); }

void start_exit_thread(webshell::App& app, ProcessingJobs jobs, int code) {
  try {
    std::thread([&app, jobs = std::move(jobs), code] {
      logger().info("Stopping the processor before Vellumo exits");
      shutdown_processing_worker_started(jobs);
      logger().info("Processor stopped; exiting with code %d", code);
      app.request_exit(code);
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// Whether the request was held back; it then may have started the exit thread, after telling
// `closing`.
bool hold_back(webshell::App& app, webshell::ExitRequest& request, const std::function<void()>& closing) {
  const auto managed = app.state().get<ProcessingJobs>();
  if (!managed) return false;  // nothing was ever started
  const ProcessingJobs jobs = *managed;  // this handler's own handles
  const auto pending = app.state().get<PendingWebsiteMacosUpdate>();
  const bool installing = pending && pending->installing.load(std::memory_order_acquire);
  if (!installing && processor_shutdown_complete(jobs)) return false;
  request.prevent();
  if (installing) return true;  // dropped, not remembered: the installer restarts the app itself
  if (try_begin_processor_shutdown(jobs)) {
    if (closing) closing();
    start_exit_thread(app, jobs, request.code().value_or(0));
  }
  return true;  // otherwise the running exit thread ends the app
}

void handle(webshell::App& app, webshell::ExitRequest& request, const std::function<void()>& closing) {
  if (hold_back(app, request, closing)) return;
  if (closing) closing();
  // The exit goes through: after a restart was asked for, the installed app takes this process.
  if (const auto restart = app.state().get<AppRestart>(); restart && restart->requested()) restart->relaunch();
}

}  // namespace

void handle_exit_request(webshell::App& app, webshell::ExitRequest& request) { handle(app, request, nullptr); }

webshell::RunEventHandler exit_request_handler(std::function<void()> closing) {
  return [closing = std::move(closing)](webshell::App& app, webshell::ExitRequest& request) {
    handle(app, request, closing);
  };
}

}  // namespace vellumo
