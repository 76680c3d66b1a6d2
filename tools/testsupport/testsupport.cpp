/*
 * Gives tests temporary folders and files, process-wide setup, and a view of child processes
 * through /proc. A TempDir owns its folder from construction to destruction, and the writing
 * helpers build on it. Settings that are read once per process have to be in place early, so they
 * are made either on first use of a function or by a hook that gtest runs before the first test.
 * Most failures to prepare something throw, while the listing helpers return what they could read.
 */
#include "testsupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "system/env.h"
#include "system/process.h"

namespace testsupport {
namespace {

// Test programs run jobs in process, so they ignore SIGPIPE as the processor does: an encoder
// that dies or is stopped mid-write is then an error of the write, not the end of the program.
const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

}  // namespace

std::filesystem::path source_dir() { return VELLUMO_SOURCE_DIR; }
std::filesystem::path binary_dir() { return VELLUMO_BINARY_DIR; }

TempDir::TempDir() {
  auto pattern = (std::filesystem::temp_directory_path() / "vellumo-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp overwrites the X characters in place, hence the writable, NUL-terminated copy. It
  // creates the folder under a unique name, so tests running in parallel do not meet.
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::path(buffer.data());
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of a destructor; the folder may then
  // be left behind.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

const std::filesystem::path& temporary_user_data_dir() {
  static const TempDir folder;
  // Function-local statics are initialized once and in order: the folder exists before the
  // variable names it, and later calls only return the path.
  static const bool configured = (vsys::env::set("VELLUMO_USER_DATA_DIR", folder.path().string()), true);
  (void)configured;
  return folder.path();
}

bool before_tests_of(const char* file, std::function<void()> setup) {
  class FileSetup : public ::testing::Environment {
   public:
    FileSetup(std::string file, std::function<void()> setup) : file_(std::move(file)), setup_(std::move(setup)) {}
    // The search waits until SetUp because at registration other files' tests may not be
    // registered yet and the test filter has not been applied, so should_run() would not tell.
    void SetUp() override {
      const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
      for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
          const ::testing::TestInfo& test = *suite.GetTestInfo(t);
          // The comparison is on the exact text the compiler recorded, so callers pass their own
          // __FILE__. One match is enough, and returning keeps `setup` from running again for the
          // file's other tests.
          if (test.should_run() && file_ == test.file()) {
            setup_();
            return;
          }
        }
      }
    }

   private:
    std::string file_;
    std::function<void()> setup_;
  };
  ::testing::AddGlobalTestEnvironment(new FileSetup(file, std::move(setup)));
  return true;
}

// `rel` has to be a relative path: joining an absolute one would replace the temporary folder. An
// existing file is overwritten.
std::filesystem::path TempDir::write(const std::filesystem::path& rel, std::string_view content) const {
  const auto full = path_ / rel;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("could not write " + full.string());
  return full;
}

std::filesystem::path TempDir::script(const std::filesystem::path& rel, std::string_view body) const {
  const auto full = write(rel, "#!/bin/sh\n" + std::string(body) + "\n");
  // Adds up to mode 0755, whatever the umask gave the file when it was written.
  std::filesystem::permissions(full, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return full;
}

std::filesystem::path TempDir::mkdir(const std::filesystem::path& rel) const {
  const auto full = path_ / rel;
  std::filesystem::create_directories(full);
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + path.string());
  std::ostringstream buffer;
  // An empty file makes this insertion set the buffer's fail bit, but str() still returns an empty
  // string, which is the right content.
  buffer << in.rdbuf();
  return buffer.str();
}

long long dead_pid() {
  vsys::ProcessOptions options;
  options.argv = {"true"};
  vsys::ChildProcess child(options);
  const long long pid = child.pid();
  // The wait matters: an ended child that is not reaped keeps its id, and a signal-0 probe would
  // still find it. The kernel may reuse the id later, so use it soon.
  child.wait();
  return pid;
}

std::vector<ChildProcessInfo> children_of(long long parent) {
  // Zero or a negative id stands for this process.
  const long long wanted = parent > 0 ? parent : static_cast<long long>(::getpid());
  std::vector<ChildProcessInfo> children;
  std::error_code error;
  // The error-code forms end the listing on a failure instead of throwing.
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only the numeric names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    bool unreadable = false;
    const auto stat = vsys::read_proc_stat(std::stoll(name), unreadable);
    // A process can end between the listing and this read, in which case there is no stat to use
    // and it is skipped.
    if (!stat || stat->parent != wanted) continue;
    ChildProcessInfo child;
    child.pid = std::stoll(name);
    child.state = stat->state;
    std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
    // The kernel separates arguments with NUL bytes. A child that has ended but is not reaped has
    // an empty cmdline, so its argv stays empty.
    for (std::string argument; std::getline(cmdline, argument, '\0');) child.argv.push_back(argument);
    children.push_back(std::move(child));
  }
  return children;
}

void swap_for_fifo(const std::filesystem::path& file) {
  const auto fifo = file.string() + ".fifo";
  // The FIFO is made in the same folder, and therefore on the same file system, so the rename
  // replaces the file atomically and the name is never missing.
  if (::mkfifo(fifo.c_str(), 0600) != 0 || ::rename(fifo.c_str(), file.c_str()) != 0) {
    throw std::runtime_error("could not put a FIFO at " + file.string());
  }
}

void release_fifo_readers(const std::filesystem::path& fifo) {
  // Succeeds only while a reader has it open (or waits to): the reader's open then returns.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Closing the only writer gives the released reader an end of file instead of another wait.
  if (fd >= 0) ::close(fd);
}

std::filesystem::path fake_program(const std::string& name) { return source_dir() / "tools/testsupport/fakes" / name; }

std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code missing;
  for (std::filesystem::directory_iterator it(folder, missing), end; !missing && it != end; ++it) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> files_beside(const std::filesystem::path& target) {
  // A target without a folder part has an empty parent path, which lists nothing, so pass a path
  // that includes its folder.
  std::vector<std::string> names = files_in(target.parent_path());
  std::erase(names, target.filename().string());
  return names;
}

}  // namespace testsupport
