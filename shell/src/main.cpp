// Vellumo, the desktop app.
#include "host/run.h"

int main(int argc, char** argv) {
  auto options = vellumo::default_run_options();
  // The copy includes argv[0], so user arguments start at index 1.
  options.arguments.assign(argv, argv + argc);
  vellumo::run(std::move(options));
  return 0;
}
