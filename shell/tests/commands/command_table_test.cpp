/*
 * Drives the command dispatcher as a web page would: a command name and JSON arguments go in, and
 * a resolved or rejected text comes out, with recording bodies in place of the real ones. Surface
 * runs the fake shell's loop on its own thread, and note stores under a mutex what a body was
 * given and whether it ran on that thread. Tests read this journal once the answer has arrived, so
 * they can compare order and thread as well as the reply. A new command needs a row in
 * kEveryCommand at its position in the command table, and an entry in kPoolCommands if it runs on
 * the pool.
 */
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/async_commands.h"
#include "webshell/fake/fake_web_shell.h"

namespace {

using vellumo::BackendStatus;
using vellumo::Json;
using vellumo::ProcessingJob;
using webshell::FakeWebShell;
using Outcome = FakeWebShell::InvokeOutcome;
using Activation = vellumo::VirtualCameraActivation;

struct BodyCall {
  std::string what;  // the body's name and what it was given
  bool on_loop;      // ran on the loop thread (inline), not on the pool
  // Comparing all fields lets a test compare whole lists of calls at once, thread included.
  bool operator==(const BodyCall&) const = default;
};

// The dispatcher on the recording shell, its loop on a thread of its own as the main thread of a
// real one, over bodies that note every call and answer with a recognisable reply.
class Surface {
 public:
  // The script runs after the logging bodies are in place, so it replaces just the ones it
  // assigns. The shell does not exist yet at that point: the script may keep the Surface for use
  // inside a body, but must not invoke a command itself.
  explicit Surface(const std::function<void(vellumo::CommandBodies&, Surface&)>& script = {}) {
    vellumo::CommandBodies bodies = logging_bodies();
    if (script) script(bodies, *this);
    webshell::Builder builder;
    // The shared state and the handler have to be in the builder before it is moved into the
    // shell.
    builder.state->manage(std::make_shared<vellumo::ProcessingJobs>());
    builder.state->manage(std::make_shared<vellumo::ApprovedMediaPaths>());
    builder.invoke_handler = vellumo::make_command_dispatcher(std::move(bodies));
    shell_ = std::make_shared<FakeWebShell>(std::move(builder), webshell::Context{});
    std::promise<std::thread::id> started;
    auto loop_id = started.get_future();
    // started is a local captured by reference. This holds because the constructor does not return
    // until the loop is running, and the thread gets there after set_value has finished.
    loop_ = std::thread([this, &started] {
      started.set_value(std::this_thread::get_id());
      shell_->run({});
    });
    // The id is stored before the first command can be invoked, so note reads loop_thread_ with no
    // write going on beside it.
    loop_thread_ = loop_id.get();
    // Without this wait a test could invoke a command before the loop runs.
    shell_->wait_until([](const FakeWebShell& s) { return s.running(); });
  }
  ~Surface() {
    // The exit must be requested before the join, which would otherwise wait for a loop that never
    // ends. Destroying the thread without joining it would terminate the program.
    shell_->request_exit(0);
    loop_.join();
  }

  FakeWebShell& shell() { return *shell_; }

  // Returns at once with a future, so a body on the loop thread can use it too. call would block
  // that thread, and an inline command could then never be answered.
  std::future<Outcome> invoke(const std::string& name, const std::string& args = "{}") {
    return shell_->invoke(name, args);
  }
  // A missing answer becomes an unresolved outcome after 10 s, so the test fails with a readable
  // text instead of hanging. The future is taken by reference because get uses it up; a second
  // answer on the same future is not possible.
  static Outcome answer(std::future<Outcome>& outcome) {
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer in time"};
    return outcome.get();
  }
  Outcome call(const std::string& name, const std::string& args = "{}") {
    auto outcome = invoke(name, args);
    return answer(outcome);
  }

  void note(std::string what) {
    std::lock_guard lock(mutex_);
    // The thread is looked up inside note, so note has to be called by the body itself and not
    // handed to another thread.
    calls_.push_back({std::move(what), std::this_thread::get_id() == loop_thread_});
  }
  // Hands out a copy made under the lock, so the caller can walk through it while bodies go on
  // adding calls.
  std::vector<BodyCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.what);
    return out;
  }

 private:
  // The bodies hold a pointer to this Surface. Its mutex can be neither copied nor moved, so the
  // Surface itself stays at one address for as long as it lives.
  vellumo::CommandBodies logging_bodies() {
    vellumo::CommandBodies b;
    // This helper and the three after it put the same text into the journal and into the reply,
    // which ties an answer to the body that gave it. The bodies capture them by value, because
    // they are locals that end with this function.
    const auto status = [this](std::string what) {
      note(what);
      return BackendStatus{true, "done", what};
    };
    const auto job = [this](std::string what) {
      note(what);
      ProcessingJob j;
      j.job_id = what;
      return j;
    };
    const auto record = [this](std::string what) {
      note(what);
      return vellumo::OrderedJson{{"ok", true}, {"status", what}};
    };
    const auto file = [this](std::string what) {
      note(what);
      return vellumo::OutputFileActionResult{true, "done", what, std::nullopt};
    };
    b.select_media_files = [this](auto&, auto&) {
      note("select_media_files");
      return std::vector<vellumo::SelectedMediaFile>{{"/m/a.png", "a.png", "image", 3, "image/png"}};
    };
    b.select_folder = [this](auto&, const std::optional<std::string>& title) {
      // The placeholder makes a missing title visible in the journal and tells it apart from an
      // empty one.
      note("select_folder " + title.value_or("(no title)"));
      return std::optional<std::string>("/chosen");
    };
    b.save_output_as = [file](auto&, const auto& r) { return file("save_output_as " + r.source_path); };
    b.open_output_file = [file](const std::string& path) { return file("open_output_file " + path); };
    b.reveal_output_file = [file](const std::string& path) { return file("reveal_output_file " + path); };
    b.get_runtime_snapshot = [this](auto&, const auto&) {
      note("get_runtime_snapshot");
      return vellumo::RuntimeSnapshot{};
    };
    b.create_processing_job = [job](auto&, const auto&, const auto& r) { return job("create_processing_job " + r.operation); };
    b.get_processing_job = [job](const auto&, const std::string& id) { return job("get_processing_job " + id); };
    b.cancel_processing_job = [job](const auto&, const std::string& id) { return job("cancel_processing_job " + id); };
    b.prepare_processing_model_blocking = [status](auto&, const auto&, const Json& settings) {
      return status("prepare_processing_model " + settings.dump());
    };
    b.validate_live_source_blocking = [status](auto&, const auto& r) { return status("validate_live_source " + r.source_type); };
    b.start_live_session_blocking = [job](auto&, const auto&, const auto& r) { return job("start_live_session " + r.source_type); };
    b.stop_live_session = [job](const auto&, const std::string& id) { return job("stop_live_session " + id); };
    b.update_live_session_settings = [status](const auto&, const auto& r) {
      return status("update_live_session_settings " + r.session_id);
    };
    b.start_live_recording = [status](const auto&, const std::string& id, const std::string& folder) {
      return status("start_live_recording " + id + " " + folder);
    };
    b.stop_live_recording = [status](const auto&, const std::string& id) { return status("stop_live_recording " + id); };
    b.ensure_macos_virtual_camera_active = [this] {
      note("ensure_macos_virtual_camera_active");
      return Activation{Activation::State::ready, "Installed."};
    };
    // The flag is noted as a word, so a call that passes the wrong value shows in the comparison.
    b.update_live_virtual_camera_control = [status](const auto&, const std::string& id, bool enabled) {
      return status("update_live_virtual_camera_control " + id + (enabled ? " on" : " off"));
    };
    b.submit_feedback = [record](const vellumo::FeedbackRequest& r) { return record("submit_feedback " + r.message); };
    b.submit_detection_feedback = [record](auto&, const vellumo::DetectionFeedbackRequest& r) {
      return record("submit_detection_feedback " + r.source_path + " " + r.issue_type);
    };
    b.check_website_macos_update = [record](auto&) { return record("check_website_macos_update"); };
    b.install_website_macos_update = [record](auto&, const auto&) { return record("install_website_macos_update"); };
    b.check_website_windows_update = [record] { return record("check_website_windows_update"); };
    b.download_update = [record](auto&, const vellumo::UpdateDownloadRequest& r) {
      return record("download_update " + r.download_url + " [" + r.checksum + "]");
    };
    b.install_update = [status](auto&, const auto&, const std::string& path) { return status("install_update " + path); };
    b.open_documentation = [status] { return status("open_documentation"); };
    b.open_release_notes = [status] { return status("open_release_notes"); };
    b.open_privacy_policy = [status] { return status("open_privacy_policy"); };
    b.open_macos_download_page = [status] { return status("open_macos_download_page"); };
    return b;
  }

  std::shared_ptr<FakeWebShell> shell_;
  std::thread loop_;
  std::thread::id loop_thread_;
  std::mutex mutex_;  // guards calls_
  std::vector<BodyCall> calls_;
};

// The arguments are raw JSON text, so the dispatcher's own parsing is tested too. bodies can hold
// more than one entry: turning the virtual camera on reaches the activation first and the control
// second.
struct TableCall {
  const char* name;
  const char* args;
  std::vector<const char*> bodies;  // what the call's bodies note, in order
};

// One well-formed call of every command, with the bodies it reaches.
const std::vector<TableCall> kEveryCommand = {
    {"select_media_files", "{}", {"select_media_files"}},
    {"select_folder", R"({"title":"Output folder"})", {"select_folder Output folder"}},
    {"save_output_as", R"({"request":{"sourcePath":"/o.mp4"}})", {"save_output_as /o.mp4"}},
    {"open_output_file", R"({"path":"/o.mp4"})", {"open_output_file /o.mp4"}},
    {"reveal_output_file", R"({"path":"/o.mp4"})", {"reveal_output_file /o.mp4"}},
    {"get_runtime_snapshot", "{}", {"get_runtime_snapshot"}},
    {"create_processing_job", R"({"request":{"operation":"redact_image"}})", {"create_processing_job redact_image"}},
    {"get_processing_job", R"({"jobId":"local-1"})", {"get_processing_job local-1"}},
    {"cancel_processing_job", R"({"jobId":"local-1"})", {"cancel_processing_job local-1"}},
    {"prepare_processing_model", R"({"settings":{"a":1}})", {R"(prepare_processing_model {"a":1})"}},
    {"validate_live_source", R"({"request":{"sourceType":"rtsp"}})", {"validate_live_source rtsp"}},
    {"start_live_session", R"({"request":{"sourceType":"webcam"}})", {"start_live_session webcam"}},
    {"stop_live_session", R"({"sessionId":"local-2"})", {"stop_live_session local-2"}},
    {"update_live_session_settings", R"({"request":{"sessionId":"local-2","settings":null}})",
     {"update_live_session_settings local-2"}},
    {"start_live_recording", R"({"sessionId":"local-2","recordingFolder":"/rec"})", {"start_live_recording local-2 /rec"}},
    {"stop_live_recording", R"({"sessionId":"local-2"})", {"stop_live_recording local-2"}},
    {"prepare_live_virtual_camera", "{}", {"ensure_macos_virtual_camera_active"}},
    {"set_live_virtual_camera", R"({"sessionId":"local-2","enabled":true})",
     {"ensure_macos_virtual_camera_active", "update_live_virtual_camera_control local-2 on"}},
    {"submit_feedback", R"({"request":{"message":"hi"}})", {"submit_feedback hi"}},
    {"submit_detection_feedback", R"({"request":["/a.png","false_positive","face","",true,"v1"]})",
     {"submit_detection_feedback /a.png false_positive"}},
    {"check_website_macos_update", "{}", {"check_website_macos_update"}},
    {"install_website_macos_update", "{}", {"install_website_macos_update"}},
    {"check_website_windows_update", "{}", {"check_website_windows_update"}},
    {"download_update", R"({"request":{"downloadUrl":"https://u/a"}})", {"download_update https://u/a []"}},
    {"install_update", R"({"path":"/u.tar.gz"})", {"install_update /u.tar.gz"}},
    {"open_documentation", "{}", {"open_documentation"}},
    {"open_release_notes", "{}", {"open_release_notes"}},
    {"open_privacy_policy", "{}", {"open_privacy_policy"}},
    {"open_macos_download_page", "{}", {"open_macos_download_page"}},
};

// A command that is not listed is expected to run inline. A misspelt name here therefore makes its
// command fail the test instead of going unnoticed.
const std::set<std::string> kPoolCommands = {
    "prepare_processing_model",   "validate_live_source",       "start_live_session",
    "prepare_live_virtual_camera", "set_live_virtual_camera",   "submit_feedback",
    "submit_detection_feedback",  "check_website_macos_update", "install_website_macos_update",
    "check_website_windows_update", "download_update", "open_output_file", "reveal_output_file",
    "open_documentation", "open_release_notes", "open_privacy_policy", "open_macos_download_page",
};

}  // namespace

TEST(CommandTable, EveryCommandRunsItsBodyOnceInlineOrOnThePool) {
  // Both tables are walked with one index, so the test has to stop here if their sizes differ.
  ASSERT_EQ(vellumo::command_table().size(), kEveryCommand.size());
  for (std::size_t i = 0; i < kEveryCommand.size(); ++i) {
    const auto& entry = vellumo::command_table()[i];
    const auto& c = kEveryCommand[i];
    SCOPED_TRACE(c.name);
    // The rows are compared by position, so the order of the command table is part of what is
    // checked.
    EXPECT_EQ(entry.name, c.name);
    const bool pool = kPoolCommands.contains(c.name);
    // This checks what the table declares. The thread noted by the body, compared below, checks
    // what the dispatcher really does.
    EXPECT_EQ(entry.runs, pool ? vellumo::Runs::pool : vellumo::Runs::inline_body);

    // A Surface of its own for each command keeps the journal to the calls of that command.
    Surface surface;
    const Outcome outcome = surface.call(c.name, c.args);
    EXPECT_TRUE(outcome.resolved) << outcome.text;
    std::vector<BodyCall> expected;
    // One flag serves all bodies of a command, so both bodies behind set_live_virtual_camera have
    // to run off the loop.
    for (const char* body : c.bodies) expected.push_back({body, !pool});
    EXPECT_EQ(surface.calls(), expected);
  }
}

TEST(CommandTable, CallsThatCannotBeReadAreRejectedBeforeAnyBody) {
  struct Case {
    const char* name;
    const char* args;
    // When true, text is the JSON of the reply; when false, it is the plain message of the
    // rejection.
    bool resolved;
    const char* text;  // the reply, or the rejection
    std::vector<std::string> bodies;
  };
  // Names are matched exactly, so a capital letter or a trailing blank makes an unknown command.
  // Arguments are read in order and the first problem is reported: start_live_recording with a
  // number as sessionId complains about that and not about the missing recordingFolder. A required
  // string distinguishes an absent key from null, while an optional one treats both as no value.
  // Arguments that are not JSON act like an empty object, so open_documentation still runs but
  // get_processing_job misses its key.
  const std::vector<Case> cases = {
      {"Get_runtime_snapshot", "{}", false, "Command Get_runtime_snapshot not found", {}},
      {"get_runtime_snapshot ", "{}", false, "Command get_runtime_snapshot  not found", {}},
      {"get_processing_job", "{}", false, "command get_processing_job missing required key jobId", {}},
      {"get_processing_job", R"({"jobId":null})", false,
       "invalid args `jobId` for command `get_processing_job`: invalid type: null, expected a string", {}},
      {"get_processing_job", R"({"jobId":"a","jobId":"b"})", false,
       "invalid args `jobId` for command `get_processing_job`: duplicate key `jobId`", {}},
      {"create_processing_job", R"({"request":"redact_image"})", false,
       "invalid args `request` for command `create_processing_job`: invalid type: string, expected "
       "ProcessingJobRequest as an object or an array",
       {}},
      {"create_processing_job", R"({"request":{"mediaId":"a"}})", false,
       "invalid args `request` for command `create_processing_job`: missing field `operation`", {}},
      {"select_folder", "{}", true, R"("/chosen")", {"select_folder (no title)"}},
      {"select_folder", R"({"title":null})", true, R"("/chosen")", {"select_folder (no title)"}},
      {"select_folder", R"({"title":"x"})", true, R"("/chosen")", {"select_folder x"}},
      {"select_folder", R"({"title":7})", false,
       "invalid args `title` for command `select_folder`: invalid type: number, expected a string or null", {}},
      {"start_live_recording", R"({"sessionId":"local-2"})", false,
       "command start_live_recording missing required key recordingFolder", {}},
      {"start_live_recording", R"({"sessionId":5})", false,
       "invalid args `sessionId` for command `start_live_recording`: invalid type: number, expected a string", {}},
      {"prepare_processing_model", "{}", false, "command prepare_processing_model missing required key settings", {}},
      {"validate_live_source", R"({"request":{"url":"rtsp://h/s"}})", false,
       "invalid args `request` for command `validate_live_source`: missing field `sourceType`", {}},
      {"set_live_virtual_camera", R"({"sessionId":"local-2","enabled":"yes"})", false,
       "invalid args `enabled` for command `set_live_virtual_camera`: invalid type: string, expected a boolean", {}},
      {"download_update", R"({"request":"https://u/a"})", false,
       "invalid args `request` for command `download_update`: invalid type: string, expected struct "
       "UpdateDownloadRequest as an object or an array",
       {}},
      {"download_update", "{}", false, "command download_update missing required key request", {}},
      {"submit_feedback", R"({"request":{"email":"a@b.example"}})", false,
       "invalid args `request` for command `submit_feedback`: missing field `message`", {}},
      {"submit_detection_feedback", R"({"request":{"sourcePath":"/a.png"}})", false,
       "invalid args `request` for command `submit_detection_feedback`: missing field `issueType`", {}},
      {"get_processing_job", "not json", false, "command get_processing_job missing required key jobId", {}},
      {"open_documentation", "not json", true, R"({"ok":true,"status":"done","message":"open_documentation"})",
       {"open_documentation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    Surface surface;
    const Outcome outcome = surface.call(c.name, c.args);
    EXPECT_EQ(outcome.resolved, c.resolved);
    EXPECT_EQ(outcome.text, c.text);
    // In the rejected cases this list is empty, which proves that the arguments are read before
    // the body is called.
    EXPECT_EQ(surface.names(), c.bodies);
  }
}

TEST(CommandTable, AThrowingBodyStillAnswersOnce) {
  // One command of the three runs inline and two run on the pool. Each must still get one answer,
  // or the page would wait for it without end.
  Surface surface([](vellumo::CommandBodies& b, Surface&) {
    b.get_processing_job = [](const auto&, const auto&) -> ProcessingJob { throw vsys::RuntimeError("job table gone"); };
    // An int carries no message, so the rejection falls back to "unknown error".
    b.check_website_macos_update = [](auto&) -> vellumo::OrderedJson { throw 42; };
    // This command turns the failure into a reply of its own. The call therefore resolves, with ok
    // set to false and the error's message at the end of the text.
    b.submit_feedback = [](const auto&) -> vellumo::OrderedJson { throw vsys::RuntimeError("no network"); };
  });
  EXPECT_EQ(surface.call("get_processing_job", R"({"jobId":"a"})"), (Outcome{false, "job table gone"}));
  EXPECT_EQ(surface.call("check_website_macos_update"), (Outcome{false, "unknown error"}));
  EXPECT_EQ(surface.call("submit_feedback", R"({"request":{"message":"hi"}})"),
            (Outcome{true, R"({"ok":false,"status":"unavailable","message":"Feedback task failed: no network"})"}));
}

TEST(CommandTable, InlineCallsDuringADialogWaitForIt) {
  // The futures are declared before the Surface because the dialog's body fills them from the loop
  // thread. Surface is destroyed first and joins that thread, so nothing writes to them after they
  // are gone.
  std::future<Outcome> queued, pool, unknown;
  Surface surface([&](vellumo::CommandBodies& b, Surface& s) {
    b.select_folder = [&](webshell::App& app, const auto&) {
      s.note("dialog opens");
      // While the dialog waits for the user, the page calls an inline command, a pool command
      // and a name that does not exist.
      queued = s.invoke("get_processing_job", R"({"jobId":"local-1"})");
      pool = s.invoke("validate_live_source", R"({"request":{"sourceType":"rtsp"}})");
      unknown = s.invoke("no_such_command");
      // The nested loop stands for the one a modal dialog runs. It goes on until the pool command
      // and the unknown name are answered, which shows that neither needs the dialog's body to
      // return. The zero waits only look at the futures and do not hold up the loop.
      static_cast<FakeWebShell&>(app).run_nested_loop([&] {
        return unknown.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               pool.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
      // The inline command must still be open at this point. Running it now would put a second
      // inline body inside the first.
      EXPECT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered during the dialog";
      s.note("dialog closes");
      return std::optional<std::string>("/chosen");
    };
  });
  // This waits until the dialog's body has returned, so the three futures have been assigned
  // before the next lines use them.
  EXPECT_EQ(surface.call("select_folder"), (Outcome{true, R"("/chosen")"}));
  EXPECT_EQ(Surface::answer(queued).resolved, true);
  EXPECT_EQ(Surface::answer(unknown), (Outcome{false, "Command no_such_command not found"}));
  // The order is certain, although two threads write the journal: the nested loop does not end
  // before the pool command is answered, and the inline command runs once the dialog has closed.
  EXPECT_EQ(surface.names(), (std::vector<std::string>{"dialog opens", "validate_live_source rtsp", "dialog closes",
                                                       "get_processing_job local-1"}));
}

TEST(AsyncCommands, ABodyThatFailsGetsItsCommandsFailureReply) {
  struct Case {
    const char* name;
    const char* args;
    // A regular expression that has to match the whole reply, so literal braces and dots are
    // escaped.
    const char* reply;  // a pattern
  };
  // The live session reply needs a pattern because its job id is made from the current time. At
  // least 13 digits are required, so a count of whole seconds, which has 10 today, would not
  // match. The virtual camera appears twice because the failing body differs: turning it on fails
  // in the activation, turning it off in the control.
  const std::vector<Case> cases = {
      {"validate_live_source", R"({"request":{"sourceType":"rtsp"}})",
       R"(\{"ok":false,"status":"unavailable","message":"Live source validation task failed: boom"\})"},
      {"start_live_session", R"({"request":{"sourceType":"webcam"}})",
       R"(\{"ok":false,"jobId":"failed-[1-9][0-9]{12,}","operation":"redact_stream","status":"failed","progress":0\.0,)"
       R"("mediaId":"live","settings":null,"payload":null,"message":"Live preview task failed: boom",)"
       R"("framesProcessed":null,.*"itemOperation":null\})"},
      {"prepare_processing_model", R"({"settings":null})",
       R"(\{"ok":false,"status":"failed","message":"Model warm-up task failed: boom"\})"},
      {"prepare_live_virtual_camera", "{}",
       R"(\{"ok":false,"status":"failed","message":"Vellumo Camera task failed: boom"\})"},
      {"set_live_virtual_camera", R"({"sessionId":"local-2","enabled":true})",
       R"(\{"ok":false,"status":"failed","message":"Vellumo Camera task failed: boom"\})"},
      {"set_live_virtual_camera", R"({"sessionId":"local-2","enabled":false})",
       R"(\{"ok":false,"status":"failed","message":"Vellumo Camera task failed: boom"\})"},
  };
  // One Surface serves all cases, as these bodies keep no state and write nothing to the journal.
  Surface surface([](vellumo::CommandBodies& b, Surface&) {
    b.validate_live_source_blocking = [](auto&, const auto&) -> BackendStatus { throw vsys::RuntimeError("boom"); };
    b.start_live_session_blocking = [](auto&, const auto&, const auto&) -> ProcessingJob {
      throw vsys::RuntimeError("boom");
    };
    b.prepare_processing_model_blocking = [](auto&, const auto&, const auto&) -> BackendStatus {
      throw vsys::RuntimeError("boom");
    };
    b.ensure_macos_virtual_camera_active = []() -> Activation { throw vsys::RuntimeError("boom"); };
    b.update_live_virtual_camera_control = [](const auto&, const auto&, bool) -> BackendStatus {
      throw vsys::RuntimeError("boom");
    };
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const Outcome outcome = surface.call(c.name, c.args);
    // The failure arrives as an ordinary reply with ok set to false, so a page that handles just
    // rejections would miss it.
    EXPECT_TRUE(outcome.resolved);
    EXPECT_TRUE(std::regex_match(outcome.text, std::regex(c.reply))) << outcome.text;
  }
}

TEST(AsyncCommands, TheVirtualCameraIsActivatedOnlyWhenTurnedOn) {
  // The body returns this variable by reference to the test's local, so the test can change the
  // answer between calls. That needs each earlier call to be answered first, which call sees to.
  Activation activation{Activation::State::needs_approval, "Approve Vellumo Camera in System Settings, then try again."};
  Surface surface([&](vellumo::CommandBodies& b, Surface& s) {
    b.ensure_macos_virtual_camera_active = [&] {
      s.note("ensure_macos_virtual_camera_active");
      return activation;
    };
    b.update_live_virtual_camera_control = [&](const auto&, const std::string& id, bool enabled) {
      s.note("update_live_virtual_camera_control " + id + (enabled ? " on" : " off"));
      // The control's refusal reaches the page unchanged, as the next comparison shows.
      return BackendStatus{false, "not_found", "The active live session was not found."};
    };
  });
  EXPECT_EQ(surface.call("set_live_virtual_camera", R"({"sessionId":"nobody","enabled":false})").text,
            R"({"ok":false,"status":"not_found","message":"The active live session was not found."})");
  // Turning the camera off goes straight to the control, so it works even where the extension
  // cannot be activated.
  EXPECT_EQ(surface.names(), std::vector<std::string>{"update_live_virtual_camera_control nobody off"});

  // Any activation that is not ready ends the command here. The page gets the activation's own
  // text under the status awaiting_approval, and the control is not called.
  EXPECT_EQ(surface.call("set_live_virtual_camera", R"({"sessionId":"local-2","enabled":true})").text,
            R"({"ok":false,"status":"awaiting_approval","message":"Approve Vellumo Camera in System Settings, then try again."})");
  EXPECT_EQ(surface.names().back(), "ensure_macos_virtual_camera_active") << "the control was left alone";

  activation = {Activation::State::ready, "Vellumo Camera is installed and ready."};
  // For a ready camera the command's own sentence replaces the activation's text "Vellumo Camera
  // is installed and ready."
  EXPECT_EQ(surface.call("prepare_live_virtual_camera").text,
            R"({"ok":true,"status":"ready","message":"Vellumo Camera is ready for processed live video."})");
  surface.call("set_live_virtual_camera", R"({"sessionId":"local-2","enabled":true})");
  // The journal covers the whole test. Its three activations come from the refused attempt, the
  // preparation and the successful attempt, and the last one alone is followed by the control.
  EXPECT_EQ(surface.names(),
            (std::vector<std::string>{"update_live_virtual_camera_control nobody off", "ensure_macos_virtual_camera_active",
                                      "ensure_macos_virtual_camera_active", "ensure_macos_virtual_camera_active",
                                      "update_live_virtual_camera_control local-2 on"}));
}

TEST(AsyncCommands, AnyJsonReachesTheWarmUpAsItsSettings) {
  Surface surface;
  // The settings are passed on without a check of their shape, so a list, a string or null is
  // accepted. A null value is not the same as a missing key, which is rejected.
  for (const char* settings : {"null", R"({"detection":{"model":"standard"}})", "[1,2]", "\"x\""}) {
    SCOPED_TRACE(settings);
    EXPECT_TRUE(surface.call("prepare_processing_model", std::string(R"({"settings":)") + settings + "}").resolved);
    // The expected text is parsed and written again, so differences in spacing do not count. The
    // journal grows over the loop, which is why its last entry is the one compared.
    EXPECT_EQ(surface.names().back(), "prepare_processing_model " + Json::parse(settings).dump());
  }
}

TEST(AsyncCommands, EveryActivationStateHasItsReply) {
  using State = Activation::State;
  struct Case {
    State state;
    BackendStatus reply;
  };
  // Ready is the one state that gives ok as true and drops the activation's text; the others keep
  // "its text". Three statuses are spelled differently from their states: needs_approval becomes
  // awaiting_approval, restart_required becomes reboot_required and not_in_applications becomes
  // wrong_location.
  const std::vector<Case> cases = {
      {State::ready, {true, "ready", "Vellumo Camera is ready for processed live video."}},
      {State::activating, {false, "activating", "its text"}},
      {State::needs_approval, {false, "awaiting_approval", "its text"}},
      {State::restart_required, {false, "reboot_required", "its text"}},
      {State::not_in_applications, {false, "wrong_location", "its text"}},
      {State::failed, {false, "failed", "its text"}},
  };
  for (const auto& c : cases) {
    const auto reply = vellumo::activation_reply({c.state, "its text"});
    // Both sides are written out first, so the comparison is made on the text that would go to the
    // page.
    EXPECT_EQ(vellumo::write_reply(reply), vellumo::write_reply(c.reply));
  }
  // A clock set before 1970 gives a negative time. At 5 s before the epoch the id is "failed-0",
  // so the number is held at zero and no minus sign gets into a job id.
  EXPECT_EQ(vellumo::live_session_failed("x", std::chrono::system_clock::time_point(std::chrono::seconds(-5))).job_id,
            "failed-0");
}
