#include "host/exit_handler.h"

#include <system_error>
#include <thread>

#include "host/fatal.h"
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

}  // namespace

void handle_exit_request(webshell::App& app, webshell::ExitRequest& request) {
  const auto managed = app.state().get<ProcessingJobs>();
  if (!managed) return;  // nothing was ever started
  const ProcessingJobs jobs = *managed;  // this handler's own handles
  const auto pending = app.state().get<PendingWebsiteMacosUpdate>();
  const bool installing = pending && pending->installing.load(std::memory_order_acquire);
  if (!installing && processor_shutdown_complete(jobs)) return;
  request.prevent();
  if (installing) return;  // dropped, not remembered: the installer restarts the app itself
  if (!try_begin_processor_shutdown(jobs)) return;  // the running exit thread ends the app
  start_exit_thread(app, jobs, request.code().value_or(0));
}

}  // namespace vellumo
