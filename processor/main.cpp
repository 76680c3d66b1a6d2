// VellumoProcessor: the media processor's entry point.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "system/logging.h"
#include "veilcore/app/core/bootstrap.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Run local Vellumo media processing."};
  std::string request;
  std::string cancel_file;
  bool worker = false;
  app.add_option("--request", request, "Path to request JSON.");
  app.add_option("--cancel-file", cancel_file, "Path whose existence cancels the active job.");
  app.add_flag("--worker", worker, "Run a persistent JSON-lines worker.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "VellumoProcessor: error: " << e.what() << "\n";
    return 2;
  }
  // Sets environment defaults, so it runs before any thread starts. Without assets the
  // processor still answers; whatever needs them fails with this same error.
  try {
    veilcore::bootstrap_assets();
  } catch (const std::exception& error) {
    vsys::get_logger("VellumoProcessor").warning("%s", error.what());
  }
  std::fprintf(stderr, "VellumoProcessor: no processing mode is available in this build yet.\n");
  return 1;
}
