// The worker and one-shot modes driven through pipes: the real VellumoProcessor for what needs
// no job, and the same entry with scripted jobs in a forked child for events, cancellation and
// stray output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <opencv2/videoio.hpp>
#include <set>

#include "job_test_support.h"
#include "macos_processor_host.h"
#include "process_media/events.h"
#include "system/atomic_file.h"
#include "system/env.h"
#include "system/process.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using veilcore::Json;
using veilcore::ProcessingOperation;

namespace {

// An upper limit for anything that waits on a processor, so that one that hangs fails the test and
// does not stall the whole run.
constexpr auto kRunLimit = std::chrono::seconds(30);

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// Splits at newlines without keeping them. A last line with no newline is kept, which matters
// while output is still arriving, and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // When no newline is left, end is npos and the length becomes huge; substr cuts it to what
    // remains.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Each run gets its own private runtime folder, no configured work folder and the shipped CA bundle.
class ProcessorRun : public ::testing::Test {
 protected:
  // An empty optional stands for a variable that is removed in the child, which differs from
  // setting it to an empty string.
  EnvOverrides environment(EnvOverrides extra = {}) const {
    EnvOverrides env = {{"XDG_RUNTIME_DIR", runtime_.path().string()},
                        {"VELLUMO_COREML_WORK_DIR", std::nullopt},
                        {"SSL_CERT_FILE", std::nullopt}};
    // Applied last, so a test can override the defaults above, such as the configured work folder.
    for (auto& [name, value] : extra) env[name] = value;
    return env;
  }

  // Runs the real program to its end with the whole input given up front. Tests that must react to
  // output while the worker lives use start_worker instead.
  vsys::RunResult run_processor(std::vector<std::string> args, const std::string& input = {},
                                EnvOverrides extra = {}) const {
    args.insert(args.begin(), (testsupport::binary_dir() / "processor" / "VellumoProcessor").string());
    vsys::ProcessOptions options;
    options.env_overrides = environment(std::move(extra));
    return vsys::run_capture(args, kRunLimit, input, options);
  }

  // The real worker, its input and output piped.
  vsys::ChildProcess start_worker(EnvOverrides extra = {}) const {
    vsys::ProcessOptions options;
    options.argv = {(testsupport::binary_dir() / "processor" / "VellumoProcessor").string(), "--worker"};
    options.env_overrides = environment(std::move(extra));
    // Standard error is not piped, so nobody has to drain it while a test waits for protocol
    // lines.
    options.pipe_stdin = options.pipe_stdout = true;
    return vsys::ChildProcess(options);
  }

  // Appends the worker's output to `output` until `enough` holds for it, the output ends or the
  // time is up.
  static void read_output(vsys::ChildProcess& worker, std::string& output,
                          const std::function<bool(const std::string&)>& enough, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the first read, so output that already satisfies it returns
    // at once and does not wait for more.
    while (!enough(output) && std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{worker.stdout_fd(), POLLIN, 0};
      // Waits in steps of 100 ms, so that the deadline is looked at again even when the worker
      // stays silent.
      if (::poll(&waiting, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(worker.stdout_fd(), buffer, sizeof buffer);
      // Zero means that the worker closed its output. What has arrived until then stays in the
      // caller's string.
      if (n <= 0) break;
      output.append(buffer, static_cast<size_t>(n));
    }
  }

  struct Outcome {
    // Stays -1 when the child was ended by a signal or never started, which no normal exit code
    // can equal.
    int exit_code = -1;
    std::string out;
    std::string err;
  };

  // Runs the processor's entry with `handlers` in a forked child whose standard streams are pipes.
// Checks inside a handler throw, so that they surface in the job's result line.
  Outcome run_entry(std::vector<std::string> args, const std::string& input,
                    const veilcore::OperationHandlers& handlers, EnvOverrides extra = {}) const {
    // The entry expects the program's name first, as in any argv.
    args.insert(args.begin(), "VellumoProcessor");
    const EnvOverrides env = environment(std::move(extra));
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of programs that a handler starts. Otherwise such
    // a program could hold a pipe open, and the parent would not see its end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return {};
    }
    // Anything still buffered in stdio would be copied by fork and written a second time by the
    // child.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // No exec follows, so close-on-exec does not drop the child's copies of the pipe ends.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      // Set after the fork, so the test program's own environment stays as it was for the tests
      // that follow.
      for (const auto& [name, value] : env) value ? vsys::env::set(name, *value) : vsys::env::unset(name);
      // The pointers lead into the strings of args, which live until the child exits. The closing
      // null is what C code expects at the end of argv.
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      const int rc = veilcore::macos_processor_host_main(static_cast<int>(args.size()), argv.data(), handlers);
      // _exit skips the usual clean-up, including the test framework's, so buffered output has to
      // be flushed by hand.
      std::fflush(nullptr);
      ::_exit(rc);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The whole input is written before any output is read, so it has to fit into the pipe. The
    // few job lines used by these tests do.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      ADD_FAILURE() << "could not write the worker's input";
    }
    ::close(in[1]);
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    // Both streams are watched together: reading one to its end first could leave the child stuck
    // on the other once that pipe is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_streams = 2;
    while (open_streams > 0 && std::chrono::steady_clock::now() < deadline) {
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP alone also leads to a read, which then returns 0 and closes the stream below.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          // poll passes over negative descriptors, so the other stream can go on being read with
          // the same array.
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    // The time ran out with a stream still open. The child is killed first, because the waitpid
    // below would otherwise wait for it without limit.
    if (open_streams > 0) {
      ADD_FAILURE() << "the forked entry did not finish in time";
      ::kill(pid, SIGKILL);
      for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code, so the -1 is kept for it.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

  // The runtime folder is kept apart from the tests' own files, so that what turns up in it comes
  // from the processor, or was put there on purpose.
  testsupport::TempDir runtime_;
  testsupport::TempDir files_;
};

// The newline ends the command: the worker reads one JSON object per line.
std::string job_line(const std::string& job_id, const Json& request) {
  return Json{{"type", "process"}, {"job_id", job_id}, {"request", request}}.dump() + "\n";
}

// The first line of a worker on the CPU, compared as exact text so that spacing and field order
// are fixed as well.
constexpr const char* kReady =
    R"({"type": "event", "event": "worker_ready", "status": "ready", "processing_device": )"
    R"({"kind": "cpu", "name": "CPU", "provider": "CPUExecutionProvider"}})";

}  // namespace

TEST_F(ProcessorRun, WorkerGivesEveryOperationNameExactlyOneResultLine) {
  // Includes a name nobody knows and an empty one, since both must be answered like the others.
  const std::vector<std::string> operations = {"probe_live_source", "prepare_model", "preview_image",
                                               "preview_video_frame", "redact_image", "redact_video",
                                               "redact_batch", "redact_stream", "bogus", ""};
  std::string input;
  for (size_t i = 0; i < operations.size(); ++i) {
    // Sends nothing but the operation's name. Many of these jobs cannot succeed, but the point is
    // that each one is answered.
    input += job_line("j" + std::to_string(i), Json{{"operation", operations[i]}});
  }
  const auto run = run_processor({"--worker"}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Jobs that load a model also report the loading, and the live job reports opening its
  // source; only the start and result lines are counted.
  std::vector<std::string> lines;
  std::vector<std::string> live_progress;
  for (const auto& line : lines_of(run.out)) {
    if (line.find(R"("event": "model_)") != std::string::npos) continue;
    // The live job tells of its opening before it fails, so this line is set aside and checked on
    // its own.
    if (line.find(R"("event": "progress", "operation": "redact_stream")") != std::string::npos) {
      live_progress.push_back(line);
      continue;
    }
    lines.push_back(line);
  }
  ASSERT_EQ(live_progress.size(), 1U) << run.out;
  EXPECT_NE(live_progress[0].find(R"("progress": 0.0, "message": "Opening live source")"), std::string::npos);
  // One ready line and two lines per job: 1 + 2 * 10 = 21.
  ASSERT_EQ(lines.size(), 1 + 2 * operations.size()) << run.out;
  EXPECT_EQ(lines[0], kReady);
  for (size_t i = 0; i < operations.size(); ++i) {
    // Job i has its start at 1 + 2i and its result at 2 + 2i, so the unknown name, job 8, is
    // answered at 18 and the empty one, job 9, at 20.
    const std::string id = "j" + std::to_string(i);
    EXPECT_EQ(lines[1 + 2 * i], R"({"type": "event", "event": "started", "operation": ")" + operations[i] +
                                    R"(", "job_id": ")" + id + R"("})");
    const Json result = Json::parse(lines[2 + 2 * i]);
    EXPECT_TRUE(result["ok"].is_boolean()) << lines[2 + 2 * i];
    // back() is the last value inserted, which checks the position of job_id as well as its
    // content.
    EXPECT_EQ(result.back(), id) << "job_id comes last: " << lines[2 + 2 * i];
  }
  EXPECT_EQ(lines[18], R"({"ok": false, "status": "failed", "operation": "bogus", "message": "Unsupported operation: bogus", "job_id": "j8"})");
  EXPECT_EQ(lines[20], R"({"ok": false, "status": "failed", "operation": "", "message": "Unsupported operation: ", "job_id": "j9"})");
}

TEST_F(ProcessorRun, WorkerAnswersBadCommandLinesAndStopsOnShutdown) {
  // The two blank lines get no answer. "Shutdown" with a capital is not the stop command and is
  // answered as a command without a request. The line after the real shutdown must not run.
  const std::string input =
      "\n"
      "   \r\n"
      "[1, 2]\n"
      "{\"type\": \n"
      "{\"type\": \"Shutdown\"}\n"
      "{\"job_id\": \"j7\"}\n"
      "{\"job_id\": \"\", \"request\": 5}\n"
      "{\"job_id\": 0, \"request\": {\"operation\": \"bogus\"}}\n"
      "{\"job_id\": 42, \"request\": {\"operation\": \"bogus\"}}\n"
      "{\"job_id\": \"\\u00e9\\ud83d\\ude00\", \"request\": {\"operation\": \"caf\\u00e9\"}}\n"
      "{\"type\": \"shutdown\"}\n"
      "{\"job_id\": \"after\", \"request\": {\"operation\": \"bogus\"}}\n";
  const auto run = run_processor({"--worker"}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run.out);
  // The ready line, five refusals, a start and a result for each of three jobs, and the stopping
  // event: 1 + 5 + 6 + 1 = 13.
  ASSERT_EQ(lines.size(), 13u) << run.out;
  EXPECT_EQ(lines[0], kReady);
  EXPECT_EQ(lines[1], R"({"ok": false, "status": "failed", "message": "Worker command must be an object."})");
  // Only the beginning is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(lines[2].rfind(R"({"ok": false, "status": "failed", "message": "Invalid worker command JSON: )", 0), 0u)
      << lines[2];
  EXPECT_EQ(lines[3], R"({"ok": false, "status": "failed", "message": "Worker command requires a request object."})");
  EXPECT_EQ(lines[4], R"({"ok": false, "status": "failed", "message": "Worker command requires a request object.", "job_id": "j7"})");
  // An empty job_id is left out of the answer, and so is the 0 two commands later.
  EXPECT_EQ(lines[5], R"({"ok": false, "status": "failed", "message": "Worker command requires a request object."})");
  EXPECT_EQ(lines[6], R"({"type": "event", "event": "started", "operation": "bogus"})");
  EXPECT_EQ(lines[7], R"({"ok": false, "status": "failed", "operation": "bogus", "message": "Unsupported operation: bogus"})");
  EXPECT_EQ(lines[8], R"({"type": "event", "event": "started", "operation": "bogus", "job_id": "42"})");
  // The number 42 comes back as text, while 0 counted as no id at all.
  EXPECT_EQ(lines[9], R"({"ok": false, "status": "failed", "operation": "bogus", "message": "Unsupported operation: bogus", "job_id": "42"})");
  EXPECT_EQ(lines[10], R"({"type": "event", "event": "started", "operation": "caf\u00e9", "job_id": "\u00e9\ud83d\ude00"})");
  EXPECT_EQ(lines[11], R"({"ok": false, "status": "failed", "operation": "caf\u00e9", "message": "Unsupported operation: caf\u00e9", "job_id": "\u00e9\ud83d\ude00"})");
  EXPECT_EQ(lines[12], R"({"type": "event", "event": "worker_stopping", "status": "stopping"})");
  // Taken as unsigned, since a plain char may be negative and would then pass for ASCII.
  for (unsigned char c : run.out) ASSERT_LT(c, 0x80) << "protocol lines are pure ASCII";
}

TEST_F(ProcessorRun, WorkerEndsQuietlyAtTheEndOfItsInput) {
  // The worker mode wins over --request, whose file does not even exist. An input that ends
  // without a shutdown command gives no stopping event.
  const auto run = run_processor({"--worker", "--request", "ignored.json"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kReady) + "\n");
}

TEST_F(ProcessorRun, OneShotExitCodes) {
  const auto request_file = files_.write("request.json", R"({"operation": "bogus"})");
  // Code 1 stands for a request that was missing, malformed or failed, and 2 for a command line
  // that could not be understood, which writes nothing to standard output. Unlike the worker's,
  // these result lines do not name the operation.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string out;
  } cases[] = {
      {"no request", {}, "", 1,
       R"({"ok": false, "status": "failed", "message": "--request is required unless --worker is used."})" "\n"},
      {"empty request", {"--request", ""}, "", 1,
       R"({"ok": false, "status": "failed", "message": "--request is required unless --worker is used."})" "\n"},
      {"request file", {"--request", request_file.string()}, "", 1,
       R"({"type": "event", "event": "started", "operation": "bogus"})" "\n"
       R"({"ok": false, "status": "failed", "message": "Unsupported operation: bogus"})" "\n"},
      {"standard input", {"--request", "-"}, R"({"operation": "bogus"})", 1,
       R"({"type": "event", "event": "started", "operation": "bogus"})" "\n"
       R"({"ok": false, "status": "failed", "message": "Unsupported operation: bogus"})" "\n"},
      {"not an object", {"--request", "-"}, "[]", 1,
       R"({"ok": false, "status": "failed", "message": "Request JSON must be an object."})" "\n"},
      {"unknown option", {"--bogus"}, "", 2, ""},
      {"option without value", {"--request"}, "", 2, ""},
      {"verification option not first", {"--worker", "--verify-tls-roots"}, "", 2, ""},
  };
  for (const auto& c : cases) {
    const auto run = run_processor(c.args, c.input);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
  }
  const auto missing = run_processor({"--request", (files_ / "absent.json").string()});
  EXPECT_EQ(missing.exit_code, 1);
  // Only the file's name is looked for, so the wording of the system's error is left open.
  EXPECT_NE(missing.out.find("absent.json"), std::string::npos) << missing.out;
  EXPECT_EQ(missing.out.find("started"), std::string::npos) << "no started event before the request is read";
  // A FIFO nobody writes to is refused at once instead of holding the processor.
  const fs::path fifo = files_ / "request.fifo";
  // Opening a FIFO for reading normally waits until somebody opens it for writing, which is why
  // the processor has to look at the kind of file first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto piped = run_processor({"--request", fifo.string()});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.out, R"({"ok": false, "status": "failed", "message": "Could not read )" + fifo.string() +
                           R"(: it is not a regular file"})" "\n");
}

TEST_F(ProcessorRun, HelpGoesToTheProtocolStream) {
  const auto run = run_processor({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  // Checks the texts that matter and not the layout, which may change.
  for (const char* text : {"Run local Vellumo media processing.", "--request", "Path to request JSON.",
                           "Path whose existence cancels the active job.", "Run a persistent JSON-lines worker."}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

TEST_F(ProcessorRun, OwnWorkFolderLivesExactlyAsLongAsTheProcess) {
  vsys::ChildProcess worker = start_worker();
  std::string ready;
  // The ready line shows that the start is over, so the work folder must exist by the time it is
  // looked for.
  read_output(worker, ready, [](const std::string& text) { return text.find('\n') != std::string::npos; }, kRunLimit);
  ASSERT_EQ(ready, std::string(kReady) + "\n");

  const auto work_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(runtime_.path() / "Vellumo")) {
      if (entry.path().filename().string().rfind("vellumo-coreml-", 0) == 0) found.push_back(entry.path());
    }
    return found;
  };
  const auto while_running = work_folders();
  ASSERT_EQ(while_running.size(), 1u);
  // The folder is open to its owner alone, with no rights for the group or for others.
  EXPECT_EQ(fs::status(while_running[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  // The end of its input makes the worker finish in the normal way, and that is when it removes
  // its folder.
  worker.close_stdin();
  EXPECT_EQ(worker.wait_for(kRunLimit), 0);
  EXPECT_TRUE(work_folders().empty());

  const fs::path configured = files_ / "configured" / "work";
  // The blanks around the path are deliberate: they have to be trimmed, or another folder would be
  // created.
  const auto run = run_processor({"--worker"}, "", {{"VELLUMO_COREML_WORK_DIR", " " + configured.string() + " "}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::is_directory(configured)) << "a configured folder is created and kept";
  // With a configured folder the worker makes none of its own, so nothing is left in the runtime
  // folder either.
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(ProcessorRun, StartUpRemovesWhatDeadProcessorsLeftInTheRuntimeFolder) {
  // The tag names the process that wrote an entry. This one names a process that no longer runs,
  // so its entries may be removed.
  const std::string dead = vsys::writer_tag({testsupport::dead_pid(), 1});
  const std::string live = vsys::writer_tag();  // this test program
  const fs::path folder = runtime_.mkdir("Vellumo");
  // The same owner-only rights the processor keeps on this folder.
  fs::permissions(folder, fs::perms::owner_all);
  // The flag tells whether the entry must survive. An entry goes only when its name carries the
  // tag of a writer that is gone.
  const std::vector<std::pair<std::string, bool>> entries = {
      {"vellumo-coreml-" + dead + "-aB3dE9", false},
      {"vellumo-coreml-" + live + "-Zx81Qw", true},
      {"vellumo-coreml-k2Jd0a", true},  // no writer named: never guessed at
      {"preview.partial-" + dead + "-0123456789abcdef.jpg", false},
      {"preview.partial-" + live + "-0123456789abcdef.jpg", true},
  };
  for (const auto& [name, kept] : entries) {
    // Names without ".jpg" become folders with a file inside, so removing them has to work on
    // folders that are not empty.
    runtime_.write("Vellumo/" + (name.ends_with(".jpg") ? name : name + "/inside"), "x");
  }
  const auto run = run_processor({"--worker"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const auto& [name, kept] : entries) EXPECT_EQ(fs::exists(folder / name), kept) << name;
}

TEST_F(ProcessorRun, VideoInputsThatAreNoFilesAreRefusedAndReadNothing) {
  const fs::path out = files_.mkdir("out");
  // Names the output after the job, so that any file left behind would tell which job made it.
  const auto job = [&](const std::string& id, const std::string& input) {
    return job_line(id, Json{{"operation", "redact_video"},
                             {"input_path", input},
                             {"output_path", (out / (id + ".mp4")).string()}});
  };
  vsys::ChildProcess worker = start_worker();
  std::string output;
  // The answers among the lines so far: "<job id> <message>".
  const auto answers = [](const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : lines_of(text)) {
      // Parses without throwing: the text may stop in the middle of a line while output is still
      // arriving, and such a piece is not an object and is passed over.
      const Json parsed = Json::parse(line, nullptr, false);
      // Events carry a "type" and results do not, which is how the two are told apart.
      if (parsed.is_object() && !parsed.contains("type") && parsed.contains("message")) {
        found.push_back(parsed.value("job_id", "") + " " + parsed["message"].get<std::string>());
      }
    }
    return found;
  };
  const auto answered = [&](std::size_t count) {
    // The count is captured by value because the returned function outlives this call; the rest
    // refers to the test's own locals.
    return [&, count](const std::string& text) { return answers(text).size() >= count; };
  };
  // "pipe:0" would make the decoder read the worker's own input: the lines the host sends while
  // the job runs would be swallowed.
  const std::string first = job("v1", "pipe:0");
  ASSERT_TRUE(worker.write_stdin(first.data(), first.size()));
  // A shorter limit than elsewhere: a job that waited on the worker's own input would not answer
  // before more lines came.
  read_output(worker, output, answered(1), std::chrono::seconds(10));
  EXPECT_EQ(answers(output).size(), 1u) << "the first job did not answer at once";
  // Sent only after the first answer. Had the first job been reading the input, these lines would
  // be lost and their answers missing below.
  const std::string rest = job("v2", "http://127.0.0.1:1/x") + job("v3", files_.mkdir("folder.mp4").string()) +
                           job("v4", "pipe:0");
  ASSERT_TRUE(worker.write_stdin(rest.data(), rest.size()));
  read_output(worker, output, answered(4), kRunLimit);
  worker.close_stdin();
  EXPECT_EQ(worker.wait_for(kRunLimit), 0);
  EXPECT_EQ(answers(output), (std::vector<std::string>{"v1 Failed to open video: pipe:0",
                                                       "v2 Failed to open video: http://127.0.0.1:1/x",
                                                       "v3 Failed to open video: " + (files_ / "folder.mp4").string(),
                                                       "v4 Failed to open video: pipe:0"}));
  // No finished or partial output may be left by jobs whose input was refused.
  EXPECT_TRUE(fs::is_empty(out));
}

// A worker's jobs over a picture of two fixture people, Alice and Cyan, both in the staff folder
// at first, and who of them a processed picture still shows.
class StaffFolderRun : public ProcessorRun {
 protected:
  // Draws both faces on one dark picture and gives each person a photo. The picture is kept in
  // memory as well, so that results can be compared with it.
  StaffFolderRun() : picture_(480, 640, CV_8UC3, cv::Scalar(25, 20, 30)), staff_(files_.mkdir("staff")) {
    testsupport::draw_fixture_face(picture_, FixtureFace::red_head, kAliceAt);
    testsupport::draw_fixture_face(picture_, FixtureFace::cyan_head, kCyanAt);
    EXPECT_TRUE(cv::imwrite(input_.string(), picture_));
    put_in_staff("Alice/1.png", FixtureFace::red_head);
    put_in_staff("Cyan/1.png", FixtureFace::cyan_head);
  }

  using FixtureFace = testsupport::FixtureFace;
  // Far enough apart that the 80 by 100 areas compared in shown_in do not touch: 150 to 230 across
  // for Alice and 410 to 490 for Cyan.
  inline static const cv::Point kAliceAt{190, 240};
  inline static const cv::Point kCyanAt{450, 240};

  // The folder in the path is the person's name. Each photo shows a single face in the middle of a
  // picture of its own.
  void put_in_staff(const std::string& rel, FixtureFace face) const {
    cv::Mat photo(480, 640, CV_8UC3, cv::Scalar(25, 20, 30));
    testsupport::draw_fixture_face(photo, face, {320, 240});
    fs::create_directories((staff_ / rel).parent_path());
    EXPECT_TRUE(cv::imwrite((staff_ / rel).string(), photo));
  }

  // "Alice Cyan", "Cyan", ... or "nobody": who stayed as the picture has them.
  std::string shown_in(cv::Mat processed) const {
    if (processed.empty()) return "no picture";
    // Previews may be smaller than the picture. The temporary header keeps the old pixels alive
    // while resize puts the new ones into the same variable.
    if (processed.size() != picture_.size()) cv::resize(cv::Mat(processed), processed, picture_.size());
    std::string shown;
    for (const auto& [name, at] : {std::pair{"Alice", kAliceAt}, std::pair{"Cyan", kCyanAt}}) {
      const cv::Rect face(at.x - 40, at.y - 50, 80, 100);
      // A face left alone changes only a little through lossy encoding, whereas the solid cover
      // used here changes it far more. The limit of 12 lies between the two.
      if (testsupport::mean_change(picture_, processed, face) < 12.0) shown += std::string(shown.empty() ? "" : " ") + name;
    }
    return shown.empty() ? "nobody" : shown;
  }

  // The request fields every job sends: the staff folder, Selective Blur keeping staff visible.
  Json staff_request(const std::string& operation) const {
    // Staff are kept visible and others covered with a solid fill, so a visible face means that
    // the person was matched.
    return Json{{"operation", operation},
                {"staff_gallery_dir", staff_.string()},
                {"settings", {{"detection", {{"selectiveBlur", true}, {"staffPolicy", "keep_visible"}}},
                              {"blur", {{"blurType", "solid"}}}}}};
  }

  // Runs one job on the worker and gives its answer; a result line of "failed" status for a
  // worker that answers nothing.
  Json answer_of(vsys::ChildProcess& worker, std::string& output, const Json& request) {
    // Counts up through the test, so each job has an id of its own and an answer cannot be
    // mistaken for an earlier job's.
    const std::string id = "s" + std::to_string(++jobs_);
    const std::string line = job_line(id, request);
    if (!worker.write_stdin(line.data(), line.size())) return Json{{"status", "failed"}, {"message", "no worker"}};
    // Searches the whole output so far, since lines of earlier jobs and events stand in it too.
    const auto answer = [&]() -> std::optional<Json> {
      for (const auto& text : lines_of(output)) {
        const Json parsed = Json::parse(text, nullptr, false);
        if (parsed.is_object() && !parsed.contains("type") && parsed.value("job_id", "") == id) return parsed;
      }
      return std::nullopt;
    };
    // The argument is not needed: the lambda above reads the same string by reference.
    read_output(worker, output, [&](const std::string&) { return answer().has_value(); }, kRunLimit);
    return answer().value_or(Json{{"status", "failed"}, {"message", "no answer in time"}});
  }

  cv::Mat picture_;
  fs::path staff_;
  fs::path input_ = files_ / "people.png";
  // Tests use this plus one to name an output file, which then bears the id of the job about to be
  // sent.
  int jobs_ = 0;
};

// The staff folder as the user keeps it, between jobs of one worker: a person taken out is
// hidden on the next export, one put back is shown again, and a FIFO among the photos is passed
// over with a warning instead of holding the worker, whose next job runs.
TEST_F(StaffFolderRun, EachJobOfAWorkerSeesTheStaffFolderAsItIsThen) {
  const fs::path out = files_.mkdir("out");
  // Gives the worker a user data folder inside the test's own files, so nothing stored elsewhere
  // plays a part.
  vsys::ChildProcess worker = start_worker({{"VELLUMO_USER_DATA_DIR", files_.mkdir("data").string()}});
  std::string output;
  // Runs one export and tells who stayed visible ("failed: <answer>" when it failed).
  const auto shown_after_export = [&]() -> std::string {
    Json request = staff_request("redact_image");
    // A new file name for each export, so a picture from an earlier job cannot be read as the new
    // result.
    const fs::path result = out / ("s" + std::to_string(jobs_ + 1) + ".png");
    request["input_path"] = input_.string();
    request["output_path"] = result.string();
    const Json done = answer_of(worker, output, request);
    if (done.value("status", "") != "complete") return "failed: " + done.dump();
    return shown_in(cv::imread(result.string()));
  };

  EXPECT_EQ(shown_after_export(), "Alice Cyan");
  fs::remove(staff_ / "Alice/1.png");
  EXPECT_EQ(shown_after_export(), "Cyan") << "Alice was taken out of the staff folder";
  // Comes back under another file name, so the person is known by her folder and not by one
  // particular photo.
  put_in_staff("Alice/2.png", FixtureFace::red_head);
  // Reading a FIFO without a writer would wait without end. Its picture extension makes it look
  // like a photo to a search by name.
  ASSERT_EQ(::mkfifo((staff_ / "Zed.jpg").c_str(), 0600), 0);
  EXPECT_EQ(shown_after_export(), "Alice Cyan") << "Alice is back; the FIFO holds nothing up";
  EXPECT_EQ(shown_after_export(), "Alice Cyan") << "and the worker takes its next job";
  worker.close_stdin();
  EXPECT_EQ(worker.wait_for(kRunLimit), 0);
}

// What a job stored while Alice was staff (the video's detection archive, the review frame, the
// picture preview) is not taken for the folder once she is out of it: the same worker's next
// export, review and preview hide her, and a review that needs the old archive is refused.
TEST_F(StaffFolderRun, StoredDetectionsServeOnlyTheStaffFolderTheyWereMatchedAgainst) {
  const fs::path clip = files_ / "people.mkv";
  // Repeats the picture for 3 frames in a lossless codec, so that the faces reach the detector as
  // they were drawn.
  testsupport::make_media({"-loop", "1", "-framerate", "10", "-i", input_.string(), "-frames:v", "3", "-c:v", "ffv1",
                           "-pix_fmt", "bgr0", clip.string()});
  const fs::path out = files_.mkdir("out");
  vsys::ChildProcess worker = start_worker({{"VELLUMO_USER_DATA_DIR", files_.mkdir("data").string()}});
  std::string output;

  // Who a job shows, with what it says of the stored detections it used.
  struct Seen {
    // Also holds the answer's message when the job failed, which is how a refusal is checked
    // below.
    std::string shown;
    std::string source;  // the export's archive source, the preview's detection source
  };
  const auto export_video = [&]() -> Seen {
    Json request = staff_request("redact_video");
    const fs::path result = out / ("s" + std::to_string(jobs_ + 1) + ".mp4");
    request["input_path"] = clip.string();
    request["output_path"] = result.string();
    const Json done = answer_of(worker, output, request);
    if (done.value("status", "") != "complete") return {"failed: " + done.dump(), ""};
    // Only the first frame is read back, as the frames of this clip are all the same.
    cv::VideoCapture saved(result.string(), cv::CAP_FFMPEG);
    cv::Mat first;
    saved.read(first);
    return {shown_in(first), done["detection_cache"].value("source", "")};
  };
  const auto preview = [&](const char* operation, const fs::path& input, Json extra = Json::object()) -> Seen {
    Json request = staff_request(operation);
    request["input_path"] = input.string();
    // Each preview writes to a file of its own in the test's folder, not to the default place in
    // the runtime folder.
    request["preview_output_path"] = (out / ("s" + std::to_string(jobs_ + 1) + ".jpg")).string();
    for (auto& [key, value] : extra.items()) request[key] = value;
    const Json done = answer_of(worker, output, request);
    if (done.value("status", "") != "complete") return {done.value("message", done.dump()), ""};
    const Json& cache = done["preview_cache"];
    // Used when the answer names no detection source, as for the picture preview. The video
    // preview does name one, and that wins.
    const std::string reused = cache.value("detections_reused", false) ? "cache" : "detector";
    return {shown_in(job_test_support::decode_data_url(done["preview_data_url"])),
            cache.value("detection_source", reused)};
  };
  // The flag decides whether a missing archive is refused or the frame is detected afresh.
  const auto review_frame = [&](bool required) {
    return preview("preview_video_frame", clip, {{"frame_index", 0}, {"require_completed_detection_cache", required}});
  };
  const auto alice_out = [&] { fs::remove(staff_ / "Alice/1.png"); };
  // Writes the same picture under the same name as before. The test still expects this to count as
  // a changed folder.
  const auto alice_back = [&] { put_in_staff("Alice/1.png", FixtureFace::red_head); };

  // The review frame: from the archive of the folder as it is, refused for one of another folder.
  EXPECT_EQ(export_video().shown, "Alice Cyan");
  Seen seen = review_frame(true);
  EXPECT_EQ(seen.shown, "Alice Cyan");
  EXPECT_EQ(seen.source, "completed_video");
  alice_out();
  // The archive was matched with Alice in the folder. Using it now would show her although she was
  // taken out.
  EXPECT_EQ(review_frame(true).shown,
            "The completed detection cache for this video is no longer available. Process the video again before "
            "reviewing people.");
  // Without the requirement, the frame is detected again against the present folder. The cached
  // detections of the review above are not taken either.
  seen = review_frame(false);
  EXPECT_EQ(seen.shown, "Cyan");
  EXPECT_EQ(seen.source, "detector");

  // The export: an unchanged folder reuses the archive, a changed one makes a new one.
  alice_back();
  seen = export_video();
  EXPECT_EQ(seen.shown, "Alice Cyan");
  // Although Alice is back as she was, her photo has been written anew, so the first archive does
  // not serve and another one is made.
  EXPECT_EQ(seen.source, "created");
  seen = export_video();
  EXPECT_EQ(seen.shown, "Alice Cyan");
  // Nothing was touched between the two exports, so this one takes the archive and still gives the
  // same picture.
  EXPECT_EQ(seen.source, "reused");
  alice_out();
  seen = export_video();
  EXPECT_EQ(seen.shown, "Cyan") << "Alice was taken out of the staff folder";
  EXPECT_EQ(seen.source, "created");

  // The picture preview: its cached detections serve only the folder they were matched against.
  alice_back();
  seen = preview("preview_image", input_);
  EXPECT_EQ(seen.shown, "Alice Cyan");
  // Shows that the cache works for an unchanged folder. Without this, the check after the removal
  // could pass simply because nothing is ever cached.
  EXPECT_EQ(preview("preview_image", input_).source, "cache");
  alice_out();
  seen = preview("preview_image", input_);
  EXPECT_EQ(seen.shown, "Cyan");
  EXPECT_EQ(seen.source, "detector");

  worker.close_stdin();
  EXPECT_EQ(worker.wait_for(kRunLimit), 0);
}

namespace {

// The least a handler has to return for a finished job. The job_id seen in the worker's lines is
// added afterwards.
Json complete(const std::string& operation) {
  return Json{{"ok", true}, {"status", "complete"}, {"operation", operation}};
}

}  // namespace

TEST_F(ProcessorRun, JobStreamsStartedProgressAndOneResult) {
  const veilcore::OperationHandlers handlers = {
      {ProcessingOperation::redact_image, [](const Json& request, veilcore::ProcessorWorkerState* state) {
         if (state == nullptr) throw vsys::RuntimeError("a worker job got no worker state");
         // The whole number 50 arrives as 50.0, and the item's operation is filled in with the
         // same name as the operation.
         veilcore::_emit_progress(request, "redact_image", 50, Json{{"message", "Halfway"}});
         return complete("redact_image");
       }}};
  // Set before the fork, so the child inherits it, and put back afterwards for the other tests of
  // this program.
  const auto previous = veilcore::set_processing_device_source(
      [] { return Json{{"kind", "gpu"}, {"name", "Test Chip"}, {"provider", "CoreMLExecutionProvider"}}; });
  // The second job names a valid operation for which the table has no handler. It must fail with
  // its own message and not as an unknown operation.
  const auto run = run_entry({"--worker"}, job_line("a1", Json{{"operation", "redact_image"}}) +
                                               job_line("a2", Json{{"operation", "redact_video"}}),
                             handlers);
  veilcore::set_processing_device_source(previous);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(lines_of(run.out),
            (std::vector<std::string>{
                R"({"type": "event", "event": "worker_ready", "status": "ready", "processing_device": {"kind": "gpu", "name": "Test Chip", "provider": "CoreMLExecutionProvider"}})",
                R"({"type": "event", "event": "started", "operation": "redact_image", "job_id": "a1"})",
                R"({"type": "event", "event": "progress", "operation": "redact_image", "item_operation": "redact_image", "job_id": "a1", "progress": 50.0, "message": "Halfway"})",
                R"({"ok": true, "status": "complete", "operation": "redact_image", "job_id": "a1"})",
                R"({"type": "event", "event": "started", "operation": "redact_video", "job_id": "a2"})",
                R"({"ok": false, "status": "failed", "operation": "redact_video", "message": "The redact_video operation is not available in this build of the processor.", "job_id": "a2"})",
            }));
}

// Should the codec library ever write a picture to a temporary file, it lands in the folder
// only this user can read, set before any job runs.
TEST_F(ProcessorRun, TheCodecLibrarysTemporaryFolderIsThePrivateRuntimeFolder) {
  const veilcore::OperationHandlers handlers = {
      {ProcessingOperation::redact_image, [](const Json&, veilcore::ProcessorWorkerState*) {
         // Hands the variable back inside the result, since the parent cannot look into the
         // child's environment.
         return Json{{"ok", true}, {"status", "complete"}, {"temporary_folder", vsys::env::get("OPENCV_TEMP_PATH").value_or("")}};
       }}};
  // Starts with another folder already set, to show that the processor replaces such a value and
  // does not merely fill in a missing one.
  const auto run = run_entry({"--worker"}, job_line("t", Json{{"operation", "redact_image"}}), handlers,
                             {{"OPENCV_TEMP_PATH", "/tmp"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const fs::path folder = runtime_.path() / "Vellumo";
  EXPECT_NE(run.out.find("\"temporary_folder\": \"" + folder.string() + "\""), std::string::npos) << run.out;
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ProcessorRun, CancelFileOrFailureEndsOnlyThatJob) {
  const auto cancel = files_.write("cancel", "cancel");
  // Counts inside the child only: fork gave it a copy, so the parent's variable stays at 0.
  int runs = 0;
  const veilcore::OperationHandlers handlers = {
      {ProcessingOperation::redact_video, [&](const Json& request, veilcore::ProcessorWorkerState*) {
         // Comes before the counter, so the cancelled job c1 is not counted. That makes c2 the
         // first run, c3 the second, which fails, and c4 the third.
         veilcore::_check_cancelled(request);
         if (++runs == 2) throw vsys::ValueError("Failed to open video: x.mp4");
         return complete("redact_video");
       }}};
  const auto run = run_entry({"--worker"},
                             job_line("c1", Json{{"operation", "redact_video"}, {"cancel_file", cancel.string()}}) +
                                 job_line("c2", Json{{"operation", "redact_video"}}) +
                                 job_line("c3", Json{{"operation", "redact_video"}}) +
                                 job_line("c4", Json{{"operation", "redact_video"}}),
                             handlers);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run.out);
  // The ready line and two lines for each of the 4 jobs. The results therefore stand at the even
  // positions 2, 4, 6 and 8.
  ASSERT_EQ(lines.size(), 9u) << run.out;
  EXPECT_EQ(lines[2], R"({"ok": false, "status": "cancelled", "operation": "redact_video", "message": "Processing cancelled.", "job_id": "c1"})");
  EXPECT_EQ(lines[4], R"({"ok": true, "status": "complete", "operation": "redact_video", "job_id": "c2"})");
  EXPECT_EQ(lines[6], R"({"ok": false, "status": "failed", "operation": "redact_video", "message": "Failed to open video: x.mp4", "job_id": "c3"})");
  EXPECT_EQ(lines[8], R"({"ok": true, "status": "complete", "operation": "redact_video", "job_id": "c4"})");
}

TEST_F(ProcessorRun, OneShotJobExitCodesFollowTheOutcome) {
  const auto cancel = files_.write("cancel", "");
  const veilcore::OperationHandlers handlers = {
      {ProcessingOperation::redact_image,
       [](const Json& request, veilcore::ProcessorWorkerState* state) {
         if (state != nullptr) throw vsys::RuntimeError("a one-shot job got a worker state");
         veilcore::_check_cancelled(request);
         return complete("redact_image");
       }},
      {ProcessingOperation::probe_live_source,
       [](const Json&, veilcore::ProcessorWorkerState*) {
         // A result that is returned rather than thrown, although it says that the source cannot
         // be used.
         return Json{{"ok", false}, {"status", "unavailable"}, {"message", "Source unreachable."}};
       }},
      {ProcessingOperation::redact_video,
       [](const Json&, veilcore::ProcessorWorkerState*) -> Json { throw vsys::RuntimeError("Encoder gone."); }},
  };
  const std::string image = R"({"operation": "redact_image"})";
  // The exit code follows how the job ended: 0 when the handler returned a result, even one with
  // "ok" false, 130 when it was cancelled and 1 when it threw.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string last_line;
  } cases[] = {
      {"complete", {"--request", "-"}, image, 0, R"({"ok": true, "status": "complete", "operation": "redact_image"})"},
      {"result with ok false", {"--request", "-"}, R"({"operation": "probe_live_source"})", 0,
       R"({"ok": false, "status": "unavailable", "message": "Source unreachable."})"},
      {"cancel file option", {"--request", "-", "--cancel-file", cancel.string()}, image, 130,
       R"({"ok": false, "status": "cancelled", "message": "Processing cancelled."})"},
      {"request's own cancel file wins", {"--request", "-", "--cancel-file", cancel.string()},
       R"({"operation": "redact_image", "cancel_file": ")" + (files_ / "absent").string() + "\"}", 0,
       R"({"ok": true, "status": "complete", "operation": "redact_image"})"},
      {"failure", {"--request", "-"}, R"({"operation": "redact_video"})", 1,
       R"({"ok": false, "status": "failed", "message": "Encoder gone."})"},
  };
  for (const auto& c : cases) {
    const auto run = run_entry(c.args, c.input, handlers);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << ": " << run.err;
    const auto lines = lines_of(run.out);
    // A one-shot run has no ready line, only the start and the result.
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << run.out;
    EXPECT_EQ(lines[0].rfind(R"({"type": "event", "event": "started", )", 0), 0u) << c.name;
    EXPECT_EQ(lines[1], c.last_line) << c.name;
  }
}

TEST_F(ProcessorRun, StrayOutputOfLibrariesAndChildrenStaysOffTheProtocolStream) {
  const veilcore::OperationHandlers handlers = {
      {ProcessingOperation::redact_image, [](const Json&, veilcore::ProcessorWorkerState*) {
         // Takes three ways to standard output in turn: C stdio, the C++ stream and the bare
         // descriptor. Redirecting only one of them would let the others into the protocol.
         std::printf("stray-printf\n");
         std::fflush(stdout);
         std::cout << "stray-cout" << std::endl;
         // The text is 12 bytes long with its newline. Descriptor 1 has to stay open and writable,
         // because libraries write to it without asking.
         if (::write(STDOUT_FILENO, "stray-write\n", 12) != 12) throw vsys::OSError("descriptor 1 is not writable");
         // A child inherits descriptor 1 (standard error now) but not the protocol descriptor.
         const std::string protocol_fd = std::to_string(veilcore::protocol_stream_fd());
         vsys::ProcessOptions child;
         // The last command writes to the protocol's descriptor by number. If the child does not
         // have it, the shell cannot redirect and ends with an error, so an exit code of 0 means
         // it was inherited.
         child.argv = {"sh", "-c", "echo stray-child; echo leak >&" + protocol_fd};
         if (vsys::ChildProcess(child).wait() == 0) throw vsys::RuntimeError("the protocol descriptor reached a child");
         // Reports the environment as the job sees it, which can only be read from inside the
         // child.
         return Json{{"ok", true}, {"status", "complete"},
                     {"tmpdir", vsys::env::get("TMPDIR").value_or("")},
                     {"work_dir", vsys::env::get("VELLUMO_COREML_WORK_DIR").value_or("")},
                     {"telemetry", vsys::env::get("ORT_DISABLE_TELEMETRY").value_or("")}};
       }}};
  const auto run = run_entry({"--worker"}, job_line("s1", Json{{"operation", "redact_image"}}), handlers);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run.out);
  // The ready line, the start and the result, with nothing in between.
  ASSERT_EQ(lines.size(), 3u) << run.out;
  for (const auto& line : lines) EXPECT_TRUE(Json::parse(line).is_object()) << line;
  for (const char* stray : {"stray-printf", "stray-cout", "stray-write", "stray-child"}) {
    EXPECT_EQ(run.out.find(stray), std::string::npos) << stray;
    // The output must be moved to standard error and not thrown away, so that messages of
    // libraries can still be read.
    EXPECT_NE(run.err.find(stray), std::string::npos) << stray;
  }
  EXPECT_EQ(run.out.find("leak"), std::string::npos);

  const Json result = Json::parse(lines[2]);
  const std::string tmpdir = result["tmpdir"];
  // Temporary files and the work folder share one place, so removing that folder at exit clears
  // both.
  EXPECT_EQ(tmpdir, result["work_dir"]);
  EXPECT_EQ(fs::path(tmpdir).parent_path(), runtime_.path() / "Vellumo");
  EXPECT_EQ(fs::path(tmpdir).filename().string().rfind("vellumo-coreml-", 0), 0u) << tmpdir;
  EXPECT_EQ(result["telemetry"], "1");
  EXPECT_FALSE(fs::exists(tmpdir)) << "removed at exit";
}

// A NUL would cut a path short in the C calls beneath, so the job would act on another file.
TEST(RequestPaths, ANulInAnyPathFailsTheJobBeforeAnyFileIsTouched) {
  testsupport::TempDir dir;
  // The files the cut paths would name: they must stay unread and nothing may appear beside them.
  dir.write("a.png", "picture");
  dir.write("a.mp4", "video");
  // The length is given because a string built from the bare literal would end at the NUL and lose
  // it.
  const std::string nul("\0x", 2);
  const Json image = {{"operation", "redact_image"}, {"input_path", (dir / "a.png").string()}};
  const Json video = {{"operation", "redact_video"}, {"input_path", (dir / "a.mp4").string()}};
  const Json batch = {{"operation", "redact_batch"},
                      {"items", {{{"input_path", (dir / "a.png").string()}}, {{"path", (dir / "a.mp4").string()}}}}};
  // With "items" null at the top, the list is taken from the payload, and the message has to name
  // the place where the path really stands.
  Json payload_batch = {{"operation", "redact_batch"}, {"items", nullptr}};
  payload_batch["payload"]["items"] = batch["items"];
  // The pointer tells where the NUL goes, and the key is the name expected in the message:
  // "/items/1/path" is reported as "items[1].path".
  const struct {
    const Json& request;
    const char* pointer;
    const char* key;
  } cases[] = {
      {image, "/input_path", "input_path"},
      {image, "/output_path", "output_path"},
      {image, "/settings/export/outputFolder", "settings.export.outputFolder"},
      {image, "/cancel_file", "cancel_file"},
      {image, "/control_file", "control_file"},
      {image, "/staff_gallery_dir", "staff_gallery_dir"},
      {image, "/enterprise_payload/staff_gallery_dir", "enterprise_payload.staff_gallery_dir"},
      {video, "/input_path", "input_path"},
      {video, "/output_path", "output_path"},
      {video, "/settings/export/outputFolder", "settings.export.outputFolder"},
      {video, "/cancel_file", "cancel_file"},
      {video, "/enterprise_payload/staff_gallery_dir", "enterprise_payload.staff_gallery_dir"},
      {batch, "/items/0/input_path", "items[0].input_path"},
      {batch, "/items/1/path", "items[1].path"},
      {batch, "/items/1/output_path", "items[1].output_path"},
      {batch, "/items/1/settings/export/outputFolder", "items[1].settings.export.outputFolder"},
      {batch, "/settings/export/outputFolder", "settings.export.outputFolder"},
      {batch, "/cancel_file", "cancel_file"},
      {payload_batch, "/payload/items/1/path", "payload.items[1].path"},
  };
  job_test_support::FixedDevice device;
  // Scripted engines stand in for the models and count how many were made, which the last check
  // relies on.
  job_test_support::ScriptedEngines engines;
  job_test_support::ProtocolCapture protocol;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    // Works on a copy, since several cases share one base request.
    Json request = c.request;
    const Json::json_pointer place(c.pointer);
    // A path already in the request keeps its text before the NUL, so cutting it would lead to a
    // file that exists. Fields not yet there get a path in the test folder, where anything created
    // would be seen.
    const std::string given = request.contains(place) ? request[place].get<std::string>() : (dir / "out").string();
    // Assigning through the pointer also creates the objects on the way, such as "settings" and
    // "export" for a request that has neither.
    request[place] = given + nul;
    const auto results = job_test_support::result_lines(job_test_support::run_worker_jobs(protocol, {request}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["status"], "failed");
    EXPECT_EQ(results[0]["message"], std::string(c.key) + " must not contain a NUL character.");
    std::set<std::string> names;
    // Listed again after each case, so a file made by one of them is blamed on the right one.
    for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a.mp4", "a.png"}));
  }
  // The refusal came before any model was asked for, over the whole table.
  EXPECT_EQ(engines.script->engines_made, 0);
}
