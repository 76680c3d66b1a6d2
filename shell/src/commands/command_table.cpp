/*
 * Looks up a page call by name, takes its arguments, runs the matching body and answers with JSON
 * text or a rejection. Each row of kCommands ties a name to the place it runs, a function that
 * reads arguments and calls a body, and optionally a reply for a failed body. The Dispatcher sends
 * pool commands to the app's blocking pool and runs the others on the main thread, one at a time.
 * Both ways end in answer, which alone decides between resolving and rejecting.
 */
#include "commands/command_table.h"

#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include "commands/async_commands.h"
#include "system/errors.h"
#include "system/logging.h"

namespace vellumo {
namespace {

const vsys::Logger& logger() { return vsys::get_logger("commands"); }

// A call the shell refuses before any body runs; its message is the rejection.
class Rejection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller's arguments of one call, taken by key. A missing key and a value that does not
// convert are rejections.
class Arguments {
 public:
  // A parse failure is logged and leaves document_ empty instead of refusing the call. A command
  // without parameters therefore still runs, while one with a required key is rejected as missing
  // it.
  Arguments(std::string_view command, std::string_view text) : command_(command) {
    try {
      document_.emplace(text);
    } catch (const std::exception& error) {
      // The page always sends an object; text that is not JSON holds no keys.
      logger().warning("Command %s came with unreadable arguments: %s", command_.c_str(), error.what());
    }
  }

  // invalid never returns, so the conversion in the last line is reached only for a JSON string;
  // numbers are not turned into text.
  std::string string(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_string()) invalid(key, wrong_type(value, "a string"));
    return value.get<std::string>();
  }

  // Absent and null both mean none.
  std::optional<std::string> optional_string(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) invalid(key, wrong_type(*value, "a string or null"));
    return value->get<std::string>();
  }

  bool boolean(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_boolean()) invalid(key, wrong_type(value, "a boolean"));
    return value.get<bool>();
  }

  // Checks presence only: an explicit null counts as present and is handed on. The value is copied
  // out, so it does not depend on the parsed document.
  Json any(std::string_view key) const { return required(key); }

  // Gives the reader the whole document along with the value. Only InvalidRecord becomes a
  // rejection here; another exception from a reader travels on to answer and is treated there like
  // a failed body.
  template <typename Reader>
  auto record(std::string_view key, Reader read) const {
    const Json& value = required(key);
    try {
      return read(*document_, value);
    } catch (const InvalidRecord& error) {
      invalid(key, error.what());
    }
  }


 private:
  // The pointer leads into document_ and is valid only as long as this Arguments object. Null
  // stands for a missing key, unreadable text, or a root that is not an object, such as [1].
  const Json* find(std::string_view key) const {
    if (!document_ || !document_->root().is_object()) return nullptr;
    const Json& root = document_->root();
    // Must come before the lookup, which can yield only one value: {"path":"a","path":"b"} is
    // refused rather than one of the two being picked. Optional keys are checked as well.
    if (document_->key_repeated(root, key)) invalid(key, "duplicate key `" + std::string(key) + "`");
    const auto found = root.find(key);
    return found == root.end() ? nullptr : &*found;
  }

  const Json& required(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) throw Rejection("command " + command_ + " missing required key " + std::string(key));
    return *value;
  }

  // Being noreturn lets callers use it as the end of a branch; record needs no return statement
  // after its catch for that reason.
  [[noreturn]] void invalid(std::string_view key, const std::string& reason) const {
    throw Rejection("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
  }

  static std::string wrong_type(const Json& value, std::string_view expected) {
    return "invalid type: " + json_kind(value) + ", expected " + std::string(expected);
  }

  std::string command_;
  // Empty when the text could not be parsed. The document is kept, not just its root, because
  // key_repeated is asked of it.
  std::optional<JsonDocument> document_;
};

// What a command's run sees: the app, the bodies and the call's arguments.
struct Call {
  // The three references are borrowed for a single run; answer creates the Call and its Arguments
  // on its own stack, so neither may be kept by a body.
  webshell::App& app;
  const CommandBodies& bodies;
  const Arguments& args;

  // Returns a copy of the managed object, whereas approved() returns a reference to the one in the
  // app's state.
  ProcessingJobs jobs() const { return *managed<ProcessingJobs>("ProcessingJobs"); }
  // The shared pointer is gone once this returns, so the reference relies on the app's state
  // continuing to hold the object.
  ApprovedMediaPaths& approved() const { return *managed<ApprovedMediaPaths>("ApprovedMediaPaths"); }

 private:
  template <typename T>
  std::shared_ptr<T> managed(const char* name) const {
    auto value = app.state().get<T>();
    // Thrown as a Rejection, so state that was never registered rejects the call even for a
    // command that has a failure reply.
    if (!value) throw Rejection(std::string("state ") + name + " is not managed");
    return value;
  }
};

// Rows hold plain function pointers, so their lambdas cannot capture anything: whatever a run
// needs has to come through its Call.
struct Command {
  std::string_view name;
  Runs runs;
  // Takes the parameters in order (a Rejection when one cannot be taken), runs the body and
  // answers the reply's JSON text.
  std::string (*run)(const Call& call);
  // Pool commands: the reply when the body fails with this error; none means a rejection.
  std::string (*failed)(const std::string& error) = nullptr;
};

// Without a folder the reply is the JSON null, which the page can tell apart from a string.
std::string folder_reply(const std::optional<std::string>& folder) {
  return write_json(folder ? OrderedJson(*folder) : OrderedJson());
}

constexpr Runs kInline = Runs::inline_body;
// Off the main loop: network calls, the processor, and the desktop's answer to an open or a
// reveal (a file manager the bus has to start first may take seconds to answer).
constexpr Runs kPool = Runs::pool;

// The size is part of the type: a row too many does not compile, but a row too few leaves an entry
// with an empty name and a null run. Change the number along with the rows.
const std::array<Command, 29> kCommands{{
    {"select_media_files", kInline,
     [](const Call& c) { return write_reply(c.bodies.select_media_files(c.app, c.approved())); }},
    {"select_folder", kInline,
     [](const Call& c) { return folder_reply(c.bodies.select_folder(c.app, c.args.optional_string("title"))); }},
    {"save_output_as", kInline,
     [](const Call& c) {
       const auto request = c.args.record("request", read_save_output_as_request);
       return write_reply(c.bodies.save_output_as(c.app, request));
     }},
    {"open_output_file", kPool,
     [](const Call& c) { return write_reply(c.bodies.open_output_file(c.args.string("path"))); }},
    {"reveal_output_file", kPool,
     [](const Call& c) { return write_reply(c.bodies.reveal_output_file(c.args.string("path"))); }},
    {"get_runtime_snapshot", kInline,
     [](const Call& c) { return write_reply(c.bodies.get_runtime_snapshot(c.app, c.jobs())); }},
    {"create_processing_job", kInline,
     [](const Call& c) {
       // Parameters are read into locals because C++ does not fix the order in which function
       // arguments are evaluated. With locals, a call with several faults is always rejected for
       // the same one, here the missing state before a bad request.
       const auto jobs = c.jobs();
       const auto request = c.args.record("request", read_processing_job_request);
       return write_reply(c.bodies.create_processing_job(c.app, jobs, request));
     }},
    {"get_processing_job", kInline,
     [](const Call& c) {
       const auto jobs = c.jobs();
       return write_reply(c.bodies.get_processing_job(jobs, c.args.string("jobId")));
     }},
    {"cancel_processing_job", kInline,
     [](const Call& c) {
       const auto jobs = c.jobs();
       return write_reply(c.bodies.cancel_processing_job(jobs, c.args.string("jobId")));
     }},
    {"prepare_processing_model", kPool,
     [](const Call& c) {
       const auto jobs = c.jobs();
       const Json settings = c.args.any("settings");
       return write_reply(c.bodies.prepare_processing_model_blocking(c.app, jobs, settings));
     },
     [](const std::string& error) { return write_reply(model_warm_up_failed(error)); }},
    {"validate_live_source", kPool,
     [](const Call& c) {
       const auto request = c.args.record("request", read_live_source_request);
       return write_reply(c.bodies.validate_live_source_blocking(c.app, request));
     },
     [](const std::string& error) { return write_reply(live_source_validation_failed(error)); }},
    {"start_live_session", kPool,
     [](const Call& c) {
       const auto jobs = c.jobs();
       const auto request = c.args.record("request", read_live_session_request);
       return write_reply(c.bodies.start_live_session_blocking(c.app, jobs, request));
     },
     [](const std::string& error) { return write_reply(live_session_failed(error)); }},
    {"stop_live_session", kInline,
     [](const Call& c) {
       const auto jobs = c.jobs();
       return write_reply(c.bodies.stop_live_session(jobs, c.args.string("sessionId")));
     }},
    {"update_live_session_settings", kInline,
     [](const Call& c) {
       const auto jobs = c.jobs();
       const auto request = c.args.record("request", read_live_settings_request);
       return write_reply(c.bodies.update_live_session_settings(jobs, request));
     }},
    {"start_live_recording", kInline,
     [](const Call& c) {
       const auto jobs = c.jobs();
       // Read before the folder, so a call lacking both is rejected for sessionId.
       const auto session_id = c.args.string("sessionId");
       const auto folder = c.args.string("recordingFolder");
       return write_reply(c.bodies.start_live_recording(jobs, session_id, folder));
     }},
    {"stop_live_recording", kInline,
     [](const Call& c) {
       const auto jobs = c.jobs();
       return write_reply(c.bodies.stop_live_recording(jobs, c.args.string("sessionId")));
     }},
    {"prepare_live_virtual_camera", kPool,
     [](const Call& c) { return write_reply(prepare_live_virtual_camera(c.bodies)); },
     [](const std::string& error) { return write_reply(virtual_camera_task_failed(error)); }},
    {"set_live_virtual_camera", kPool,
     [](const Call& c) {
       const auto jobs = c.jobs();
       const auto session_id = c.args.string("sessionId");
       const bool enabled = c.args.boolean("enabled");
       // Goes through the function in async_commands, not straight to a body, since turning the
       // camera on takes two bodies: the activation and then the control update. That is why all
       // the bodies are passed.
       return write_reply(set_live_virtual_camera(c.bodies, jobs, session_id, enabled));
     },
     [](const std::string& error) { return write_reply(virtual_camera_task_failed(error)); }},
    {"submit_feedback", kPool,
     [](const Call& c) { return write_json(c.bodies.submit_feedback(c.args.record("request", read_feedback_request))); },
     [](const std::string& error) {
       // The refusal has the form of an ordinary reply, so the page receives a failed task as a
       // resolved call with ok false.
       return write_json(online_refusal(OnlineReply::backend_status, "unavailable", "Feedback task failed: " + error));
     }},
    {"submit_detection_feedback", kPool,
     [](const Call& c) {
       // The same object that select_media_files is given on the main thread, reached here from a
       // pool task.
       auto& approved = c.approved();
       const auto request = c.args.record("request", read_detection_feedback_request);
       return write_json(c.bodies.submit_detection_feedback(approved, request));
     },
     [](const std::string& error) {
       return write_json(online_refusal(OnlineReply::detection_feedback_result, "unavailable",
                                        "Detection feedback task failed: " + error));
     }},
    {"check_website_macos_update", kPool,
     [](const Call& c) { return write_json(c.bodies.check_website_macos_update(c.app)); }},
    {"install_website_macos_update", kPool,
     [](const Call& c) { return write_json(c.bodies.install_website_macos_update(c.app, c.jobs())); }},
    {"check_website_windows_update", kPool,
     [](const Call& c) { return write_json(c.bodies.check_website_windows_update()); },
     [](const std::string& error) {
       return write_json(online_refusal(OnlineReply::website_windows_update_check_result, "failed",
                                        "Update check failed unexpectedly: " + error));
     }},
    {"download_update", kPool,
     [](const Call& c) {
       const auto request = c.args.record("request", read_update_download_request);
       return write_json(c.bodies.download_update(c.app, request));
     },
     [](const std::string& error) {
       return write_json(
           online_refusal(OnlineReply::update_download_result, "failed", "Update task failed: " + error));
     }},
    {"install_update", kInline,
     [](const Call& c) {
       const auto jobs = c.jobs();
       return write_reply(c.bodies.install_update(c.app, jobs, c.args.string("path")));
     }},
    {"open_documentation", kPool, [](const Call& c) { return write_reply(c.bodies.open_documentation()); }},
    {"open_release_notes", kPool, [](const Call& c) { return write_reply(c.bodies.open_release_notes()); }},
    {"open_privacy_policy", kPool, [](const Call& c) { return write_reply(c.bodies.open_privacy_policy()); }},
    {"open_macos_download_page", kPool,
     [](const Call& c) { return write_reply(c.bodies.open_macos_download_page()); }},
}};

// Names must match exactly. The result points into the constant table, so it stays valid for calls
// that wait in the queue or on the pool.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Runs one call to its answer: the reply, or a rejection for arguments it cannot take. A body
// that fails gets its command's failure reply where there is one, else a rejection with the
// error.
void answer(webshell::App& app, const Command& command, const CommandBodies& bodies,
            const webshell::InvokeCall& call) {
  // Arguments are taken inside the try, so everything thrown from parsing to writing the reply
  // ends in one of the two handlers and the page gets an answer.
  try {
    const Arguments args(command.name, call.args);
    call.reply.resolve(command.run(Call{app, bodies, args}));
  } catch (const Rejection& rejection) {
    // This handler has to come first, or the catch-all would take rejections too. submit_feedback
    // without its "request" is thus rejected and does not answer "Feedback task failed".
    call.reply.reject(rejection.what());
  } catch (...) {
    // Catching everything covers exceptions that do not derive from std::exception; the current
    // exception can be described only while the handler is active.
    const auto error = vsys::describe(std::current_exception());
    logger().warning("Command %s failed: %s", call.name.c_str(), error.c_str());
    if (command.failed) {
      call.reply.resolve(command.failed(error));
    } else {
      call.reply.reject(error);
    }
  }
}

class Dispatcher {
 public:
  // The bodies are shared and constant, so pool tasks can use them at the same time as the main
  // thread without copying the set for each call.
  explicit Dispatcher(CommandBodies bodies) : bodies_(std::make_shared<const CommandBodies>(std::move(bodies))) {}

  bool dispatch(webshell::App& app, const webshell::InvokeCall& call) {
    const Command* command = find_command(call.name);
    // False reports an unknown name; the call's reply has not been touched at that point.
    if (command == nullptr) return false;
    if (command->runs == Runs::pool) {
      submit(app, *command, call);
    } else {
      run_inline(app, *command, call);
    }
    return true;
  }

 private:
  // On the main thread. A body that spins a nested main loop (a dialog) may bring further
  // calls here before it returns; they wait, in order, for the outermost call to run them.
  void run_inline(webshell::App& app, const Command& command, const webshell::InvokeCall& call) {
    if (inline_running_) {
      // Stores a copy of the call, because the caller's reference may end before its turn comes.
      // The command needs only a pointer into the table.
      waiting_.push_back({&command, call});
      return;
    }
    // Stays set while the queue is drained, so a call arriving during a waiting body also queues.
    // If B and C arrive during A's dialog and D during B, the order is A, B, C, D.
    inline_running_ = true;
    answer(app, command, *bodies_, call);
    while (!waiting_.empty()) {
      // Taken out of the queue before it runs, since its body may bring in new calls that are
      // appended to the same queue.
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      answer(app, *next.first, *bodies_, next.second);
    }
    inline_running_ = false;
  }

  // One pool task per call: it takes the arguments, runs the body and answers.
  void submit(webshell::App& app, const Command& command, const webshell::InvokeCall& call) const {
    // The task may start after dispatch has returned, so it holds its own copy of the call and a
    // share of the bodies. The command is in the constant table; app is captured by reference and
    // must outlive the task.
    app.blocking_pool().submit([&app, &command, bodies = bodies_, call] { answer(app, command, *bodies, call); });
  }

  std::shared_ptr<const CommandBodies> bodies_;
  bool inline_running_ = false;  // main thread only, as is the queue
  std::deque<std::pair<const Command*, webshell::InvokeCall>> waiting_;
};

}  // namespace

const std::vector<CommandInfo>& command_table() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. It exposes names and run places only, not the functions.
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> out;
    for (const auto& command : kCommands) out.push_back({command.name, command.runs});
    return out;
  }();
  return table;
}

// Copies of the returned handler share one Dispatcher, and with it the running flag and the queue;
// separate ones would let a nested call run inside a dialog's body.
webshell::InvokeHandler make_command_dispatcher(CommandBodies bodies) {
  auto dispatcher = std::make_shared<Dispatcher>(std::move(bodies));
  return [dispatcher](webshell::App& app, const webshell::InvokeCall& call) { return dispatcher->dispatch(app, call); };
}

}  // namespace vellumo
