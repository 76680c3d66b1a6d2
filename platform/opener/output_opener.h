// Opening outputs and pages in the desktop's default applications, and showing a file in the
// file manager. Neither waits for the program it starts; only a start that fails is an error.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace opener {

class OutputOpener {
 public:
  virtual ~OutputOpener() = default;

  // `target` is an absolute path or a URL, so it is never read as an option. OSError when no
  // program could be started.
  virtual void open(const std::string& target) = 0;

  // Shows the file at the absolute path `file` selected in its folder, or at least that folder.
  // OSError when no program could be started.
  virtual void reveal(const std::filesystem::path& file) = 0;
};

// The app's one opener (linux/: xdg-open, and the file manager's D-Bus interface).
std::shared_ptr<OutputOpener> desktop_opener();

}  // namespace opener
