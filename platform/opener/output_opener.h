// Opening outputs and pages in the desktop's default applications, and showing a file in the
// file manager. Each returns once the desktop has taken the request and fails with the desktop's
// own answer when it refused it (no application for the file's type, a launcher that failed);
// neither waits for the application to finish.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace opener {

class OutputOpener {
 public:
  virtual ~OutputOpener() = default;

  // `target` is an absolute path or a URL. OSError with the desktop's message when nothing
  // opened it.
  virtual void open(const std::string& target) = 0;

  // Shows the file at the absolute path `file` selected in its folder, or at least that folder.
  // OSError with the desktop's message when neither the file manager nor the folder's
  // application took it.
  virtual void reveal(const std::filesystem::path& file) = 0;
};

// The app's one opener (linux/: GIO's default applications, and the file manager's D-Bus
// interface).
std::shared_ptr<OutputOpener> desktop_opener();

}  // namespace opener
