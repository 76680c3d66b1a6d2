/*
 * Steers the code under test through the environment: the desktop's folders, the log path for the
 * default application and the bus address are variables that GLib, the opener or the started
 * programs read. Starts of the application come back through a tab-separated file that is polled,
 * since they happen in other processes, while ShowItems calls come back through a vector under a
 * mutex, since the fake file manager runs on a thread here. Both readers wait for a wanted count
 * and return what they have at the timeout, so a missing call shows as a short list, not a hang. A
 * bus must exist before a file manager can be put on it, and must outlive it.
 */
#include "opener/fake/opener_doubles.h"

#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "system/errors.h"

namespace opener {
namespace {

// Empty fields are kept, so "a\t\tb" gives {"a", "", "b"}, and an empty line gives one empty
// field. The result therefore has at least one element, which calls() relies on when it erases the
// first.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    // Without a further tab the length is npos - start, which substr cuts down to the rest of the
    // line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Reads one line from `fd` within `timeout`; what was read so far when it ends early.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 100 ms so the deadline is checked again between them; the call can
    // overrun it by about one slice.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    // One byte at a time, so nothing after the newline is taken from the pipe. End of file also
    // stops the loop, so a daemon that dies early does not cost the whole timeout.
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

constexpr const char* kFileManagerInterface = R"xml(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startupId" direction="in"/></method>
  </interface>
</node>)xml";

// Laid out once per process and kept: GLib would not read another desktop anyway.
const std::filesystem::path& test_desktop() {
  // The initialiser runs on the first call. If it throws, the static stays unset and the next call
  // tries again.
  static const std::filesystem::path root = [] {
    static testsupport::TempDir dir;
    const auto made = vsys::run_capture({testsupport::fake_program("test-desktop").string(), dir.path().string()},
                                        std::chrono::seconds(30));
    if (made.exit_code != 0) throw vsys::RuntimeError("The test desktop could not be laid out: " + made.err);
    vsys::env::set("XDG_DATA_DIRS", (dir / "share").string());
    vsys::env::set("XDG_DATA_HOME", (dir / "home").string());
    vsys::env::set("XDG_CONFIG_HOME", (dir / "config").string());
    vsys::env::set("XDG_CONFIG_DIRS", (dir / "etc").string());
    // GLib keeps the first value it computes for this folder, so a mismatch shows that something
    // asked for it before the variables above were set.
    if (g_get_user_config_dir() != (dir / "config").string()) {
      throw vsys::RuntimeError("GLib read the desktop's folders before the test desktop was laid out.");
    }
    // GLib reads the applications now, while their program is there.
    if (GAppInfo* app = g_app_info_get_default_for_uri_scheme("https")) g_object_unref(app);
    return dir.path();
  }();
  return root;
}

}  // namespace

// log_ takes its path from dir_, so dir_ has to stay declared before it. The path is new for each
// object, which keeps the starts recorded for one test out of the next.
RecordingDefaultApp::RecordingDefaultApp() : log_("FAKE_DEFAULT_APP_LOG", (dir_ / "calls").string()) { test_desktop(); }

// Renamed, not deleted, so the destructor can put the program back. Two of these must not overlap:
// the second rename would find no file and throw.
RecordingDefaultApp::Missing::Missing() {
  std::filesystem::rename(test_desktop() / "bin/default-app", test_desktop() / "bin/default-app.away");
}

RecordingDefaultApp::Missing::~Missing() {
  std::filesystem::rename(test_desktop() / "bin/default-app.away", test_desktop() / "bin/default-app");
}

// Reads the whole file again every 10 ms until it holds `count` lines. With the default count of 0
// the first pass already satisfies the condition, so it returns at once with what is recorded so
// far.
std::vector<std::vector<std::string>> RecordingDefaultApp::calls(std::size_t count,
                                                                 std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<std::vector<std::string>> calls;
    if (std::filesystem::exists(dir_ / "calls")) {
      std::istringstream lines(testsupport::read_file(dir_ / "calls"));
      for (std::string line; std::getline(lines, line);) {
        auto fields = split_tabs(line);
        fields.erase(fields.begin());  // the program's own name
        calls.push_back(std::move(fields));
      }
    }
    if (calls.size() >= count || std::chrono::steady_clock::now() >= deadline) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PrivateSessionBus::PrivateSessionBus(const Services& activatable) {
  // The service files are written before the daemon starts, so it finds them when it reads the
  // folder.
  const auto services = dir_.mkdir("services");
  for (const auto& [name, program] : activatable) {
    dir_.write("services/" + name + ".service",
               "[D-BUS Service]\nName=" + name + "\nExec=" + program.string() + "\n");
  }
  // With unix:dir= the daemon picks the socket's name itself, inside the temporary folder, so the
  // address has to be read back from it. The policy lets any client own any name, which
  // FakeFileManager needs for its own.
  const auto config = dir_.write("bus.conf", R"xml(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)xml" + dir_.path().string() + R"xml(</listen>
  <servicedir>)xml" + services.string() + R"xml(</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)xml");
  vsys::ProcessOptions options;
  // --nofork keeps the daemon as our direct child, so destroying daemon_ ends it. The address it
  // prints on stdout also tells that it is listening.
  options.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"};
  options.pipe_stdout = true;
  daemon_ = std::make_unique<vsys::ChildProcess>(options);
  address_ = read_line(daemon_->stdout_fd(), std::chrono::seconds(10));
  if (address_.empty()) throw vsys::RuntimeError("The private session bus did not start.");
  // Set last, so a daemon that failed to start leaves the environment untouched.
  variable_ = std::make_unique<vsys::env::ScopedVar>("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The variable goes back before the daemon ends, so it does not name a dead bus. dir_, which
  // holds the socket, is removed after both.
  variable_.reset();
  daemon_.reset();  // killed and reaped
}

// Shared by the test's thread and the loop's thread. The latter holds a plain pointer to it, so
// stop() must have joined that thread before the state is destroyed.
struct FakeFileManager::State {
  std::mutex mutex;  // guards shown
  std::condition_variable changed;
  std::vector<std::vector<std::string>> shown;
  bool refuses = false;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // Quits the loop (from inside it, so a quit before it runs is not lost) and joins its thread.
  void stop() {
    g_main_context_invoke(context, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop);
    if (thread.joinable()) thread.join();
  }
  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

FakeFileManager::FakeFileManager(const std::string& address, bool refuses) : state_(std::make_shared<State>()) {
  state_->refuses = refuses;
  // The thread may touch this only up to set_value: once get() returns, the constructor can end
  // and take the promise with it.
  std::promise<std::string> ready;  // empty, or why the name could not be owned
  auto started = ready.get_future();
  state_->thread = std::thread([state = state_.get(), address, &ready] {
    // GDBus delivers method calls to the context that is the thread's default at registration.
    // Without this push they would go to the global context, which no loop here runs.
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
      ready.set_value(error->message);
      g_error_free(error);
      g_main_context_pop_thread_default(state->context);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerInterface, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* state = static_cast<State*>(data);
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          // `iter` is allocated and must be freed; the strings are borrowed from `parameters`,
          // hence the copies into std::string.
          g_variant_get(parameters, "(as&s)", &iter, &startup);
          std::vector<std::string> uris;
          const gchar* uri = nullptr;
          while (g_variant_iter_loop(iter, "&s", &uri)) uris.emplace_back(uri);
          g_variant_iter_free(iter);
          {
            // Recorded before the answer is sent, so a caller that has its reply, even a refusal,
            // can already find the call in shown().
            std::lock_guard lock(state->mutex);
            state->shown.push_back(std::move(uris));
          }
          state->changed.notify_all();
          if (state->refuses) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "The file manager cannot show that.");
          } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr, nullptr, {}};
    // Registered before the name is requested, so whoever sees the name owned also finds the
    // object behind it.
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, state,
                                      nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // Stays 0 when the call itself failed. The bus answers 1 when we became the owner, so a name
    // held by someone else (3) and a failed call end in the same message.
    guint32 outcome = 0;
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &outcome);
      g_variant_unref(owned);
    }
    ready.set_value(outcome == 1 ? "" : "the name is taken or the bus refused it");
    if (error != nullptr) g_error_free(error);
    // Runs even when the name was refused; the constructor's stop() then ends it.
    g_main_loop_run(state->loop);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(state->context);
  });
  const auto failure = started.get();
  if (!failure.empty()) {
    // Joined here because a constructor that throws gets no destructor call, and destroying a
    // joinable std::thread ends the process.
    state_->stop();
    throw vsys::RuntimeError("The fake file manager could not start: " + failure);
  }
}

FakeFileManager::~FakeFileManager() { state_->stop(); }

std::vector<std::vector<std::string>> FakeFileManager::shown(std::size_t count,
                                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before any waiting, so a call recorded earlier is not missed and a
  // count of 0 returns at once. The copy below is made while the lock is still held.
  state_->changed.wait_for(lock, timeout, [&] { return state_->shown.size() >= count; });
  return state_->shown;
}

}  // namespace opener
