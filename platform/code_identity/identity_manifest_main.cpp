// vellumo-identity-manifest [--staging-root DIR]
// Install time: writes the install manifest of the programs this build installs (the app, the
// processor and the camera extension at their install paths), each hashed where it lies now,
// under DIR when the tree is staged there before it is moved in place.
#include <sys/stat.h>

#include <iostream>
#include <string>

#include "code_identity/manifest.h"
#include "system/errors.h"

int main(int argc, char** argv) {
  std::filesystem::path staging_root;
  if (argc == 3 && std::string(argv[1]) == "--staging-root") {
    staging_root = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: vellumo-identity-manifest [--staging-root DIR]\n";
    return 2;
  }
  // The manifest is 0644 whatever umask the installer runs under: every user's camera reads it.
  ::umask(022);
  const auto settings = code_identity::identity_settings();
  const auto target = staging_root.empty() ? settings.manifest_path
                                           : staging_root / settings.manifest_path.relative_path();
  try {
    code_identity::write_manifest(target, code_identity::manifest_for(settings, staging_root));
  } catch (const std::exception& e) {
    std::cerr << "vellumo-identity-manifest: " << e.what() << "\n";
    return 1;
  }
  std::cout << target.string() << "\n";
  return 0;
}
