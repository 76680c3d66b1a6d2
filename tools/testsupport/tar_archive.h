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

// The start of an executable an update may install: the ELF header of the running program, so
// of this machine, followed by `rest`; and one built for the other machine (aarch64 on x86_64,
// x86_64 otherwise).
std::string executable_for_this_machine(const std::string& rest = {});
std::string executable_for_another_machine(const std::string& rest = {});

}  // namespace testsupport
