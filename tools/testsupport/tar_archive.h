// Gzip-compressed tar archives made in memory for update tests, hostile entries included.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct TarEntry {
  enum class Kind { file, folder, symlink, hardlink };
  std::string name;  // written as given: "../x" and "/x" included
  Kind kind = Kind::file;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0644;
};

std::string gzip_tar(const std::vector<TarEntry>& entries);

}  // namespace testsupport
