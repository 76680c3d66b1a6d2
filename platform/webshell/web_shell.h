// The desktop web-view shell: one window showing the app's page, named commands from the page
// answered with JSON, events to the page, local files for the page within an admitted scope, and
// the application's life, whose exit requests the app may hold back. Built from a `Builder` and a
// `Context` by a platform implementation (GTK in linux/, a recording double in fake/).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "dispatch/blocking_pool.h"
#include "webshell/asset_scope.h"
#include "webshell/embedded_assets.h"
#include "webshell/file_dialogs.h"

namespace webshell {

// The page's app scheme: every page and script of the app is served from here.
inline constexpr const char* kAppOrigin = "vellumo://localhost";

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = std::string(kAppOrigin).append("/index.html");
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centred = true;
  std::string icon_asset;  // key of a PNG among the assets for the window icon; empty for none
};

// The window's sizes on a monitor whose work area is `area_width` x `area_height` logical pixels:
// the configured start and least sizes where they fit, else the start size is 90 % of the area
// and the least size no more than the start size, so the whole window, its buttons and its edges
// always lie on the screen. A work area that is not known changes nothing.
WindowConfig fit_to_work_area(WindowConfig config, int area_width, int area_height);

// What the shell is built from: identity, the one window, the page's policy and its assets.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string content_security_policy;  // a header of every answer of the app scheme
  std::shared_ptr<const AssetSource> assets;
};

// Where the answer to one command call goes.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // `resolved`: `text` is the reply's JSON; otherwise it is the rejection's message.
  virtual void send(bool resolved, std::string text) = 0;
};

// The answer of one command call, from any thread. Only the first answer counts; a call whose
// last copy goes away unanswered is rejected, so the page's promise always settles.
class InvokeReply {
 public:
  InvokeReply(std::string command, std::shared_ptr<ReplySink> sink);

  void resolve(std::string json) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct InvokeCall {
  std::string name;
  std::string args;  // the arguments object as JSON text
  InvokeReply reply;
};

class App;

// Called on the main thread for each call of `invoke` by the page. Answers false for a name it
// does not handle; the shell then rejects the call with "Command <name> not found".
using InvokeHandler = std::function<bool(App& app, const InvokeCall& call)>;

// Called on the main thread for each drop of files on the window, with the local paths it
// named in their order. Links and other addresses are never passed on: a drop of nothing else
// gives an empty list. The app alone decides which files the page gets.
using DropHandler = std::function<void(App& app, const std::vector<std::filesystem::path>& paths)>;

// A request to end the application: from the window closing, SIGTERM or SIGINT (no code), or from
// `App::request_exit` (with its code). Not prevented, it ends the process with its code (0 when
// it has none).
class ExitRequest {
 public:
  explicit ExitRequest(std::optional<int> code) : code_(code) {}
  const std::optional<int>& code() const noexcept { return code_; }
  void prevent() noexcept { prevented_ = true; }
  bool prevented() const noexcept { return prevented_; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

// Called on the main thread for every exit request; it must return at once.
using RunEventHandler = std::function<void(App& app, ExitRequest& request)>;

// The app's shared state, one value per type, reachable from every command.
class StateTable {
 public:
  // False, keeping the first, when a value of this type is already managed.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The managed value of this type, or null.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(std::type_index(typeid(T)));
    return found == values_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;  // guards values_
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

struct Builder {
  std::shared_ptr<StateTable> state = std::make_shared<StateTable>();
  // Runs once on the main thread when the loop starts, before the page loads; throws to fail.
  std::function<void(App& app)> setup;
  InvokeHandler invoke_handler;
  DropHandler drop_handler;
};

// The running shell.
class App {
 public:
  virtual ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the setup step, shows the window and runs the loop until an exit request is let
  // through; answers that exit's code (the GTK shell ends the process with it instead).
  virtual int run(RunEventHandler handler) = 0;

  // Sends `event` with the payload `json` to the page's listeners. Any thread; never waits for
  // the main loop.
  virtual void emit(const std::string& event, const std::string& json) = 0;

  // Asks for an exit with `code`: a new exit request on the main loop. Any thread.
  virtual void request_exit(int code) = 0;

  // Brings the window forward, as a later start of the app asks; `startup_id` is that start's
  // startup notification id (empty for none), which the desktop's focus rules go by. Any thread.
  virtual void present(const std::string& startup_id) = 0;

  const Context& context() const noexcept { return context_; }
  StateTable& state() noexcept { return *state_; }
  AssetScope& asset_scope() noexcept { return asset_scope_; }
  vdispatch::BlockingPool& blocking_pool() noexcept { return pool_; }
  // The native file dialogs, shown modal over the window; called on the main thread.
  FileDialogs& dialogs() const noexcept { return *dialogs_; }
  // <executable folder>/resources, and the per-user data folder.
  const std::filesystem::path& resource_dir() const noexcept { return resource_dir_; }
  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }

 protected:
  App(Builder builder, Context context, std::filesystem::path resource_dir, std::filesystem::path data_dir);

  // Runs the invoke handler for one call, rejecting a name it does not handle and a handler
  // that throws.
  void dispatch(const InvokeCall& call);
  // Hands a drop to the drop handler; one that throws is logged.
  void deliver_drop(const std::vector<std::filesystem::path>& paths);
  void run_setup();

  Builder builder_;
  Context context_;
  std::shared_ptr<FileDialogs> dialogs_;  // set by each platform's constructor

 private:
  std::shared_ptr<StateTable> state_;
  AssetScope asset_scope_;
  std::filesystem::path resource_dir_;
  std::filesystem::path data_dir_;
  vdispatch::BlockingPool pool_;  // last: its tasks may still use the members above
};

// The folders a real installation uses: "resources" beside the executable, and the per-user
// data folder.
std::filesystem::path installed_resource_dir();

}  // namespace webshell
