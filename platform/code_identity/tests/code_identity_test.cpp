// Which installed program a running process passes as, with real processes (copies of sleep)
// in a test's own install tree and manifest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "code_identity/code_identity.h"
#include "code_identity/manifest.h"
#include "system/process.h"
#include "system/sha256.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using namespace code_identity;

// A complete valid install in a temporary folder: three copies of sleep and a manifest made by the
// real writer. A test then spoils one thing, so a refusal can be traced to that change.
struct InstallTree {
  testsupport::TempDir dir;
  IdentitySettings settings;

  InstallTree() {
    // Resolved first, because the check compares canonical paths with the name /proc gives, and
    // the expected reasons below are built from these same paths.
    const fs::path root = fs::canonical(dir.path());
    settings = {"TEAMTEST01",
                {"com.example.app", root / "app/App"},
                {"com.example.processor", root / "app/services/local-processor/runtime/VellumoProcessor"},
                {"com.example.extension", root / "extension/Extension"},
                root / "app/code-identity.json"};
    // The programs must be in place before the next line, since manifest_for resolves and hashes
    // them and throws when one is missing.
    for (const ProgramIdentity* program : programs(settings)) place(program->install_path);
    write_manifest(settings.manifest_path, manifest_for(settings));
  }

  // A copy of sleep, which stays up for the test.
  fs::path place(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    // A real copy: through a symbolic link the process would show the path of sleep itself in
    // /proc. Overwriting lets a test place a program again.
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    return path;
  }

  vsys::ChildProcess start(const fs::path& program) const {
    vsys::ProcessOptions options;
    // Thirty seconds outlast the checks, and the process then ends by itself.
    options.argv = {program.string(), "30"};
    return vsys::ChildProcess(options);  // spawned: it runs the program once this returns
  }
};

// All three programs have the same bytes and therefore the same digest, so what tells the
// processor from the app here is the path.
TEST(CodeIdentity, AProcessPassesAsTheProgramInstalledAtItsPath) {
  InstallTree tree;
  auto processor = tree.start(tree.settings.processor.install_path);
  auto app = tree.start(tree.settings.app.install_path);
  EXPECT_TRUE(passes_as(processor.pid(), tree.settings.processor, tree.settings));
  EXPECT_FALSE(passes_as(processor.pid(), tree.settings.app, tree.settings));
  EXPECT_EQ(signing_identifier(processor.pid(), tree.settings), "com.example.processor");
  const auto code = identify(app.pid(), tree.settings);
  // Stops the test here on failure, because the lines below dereference both optionals.
  ASSERT_TRUE(code && code->program);
  EXPECT_EQ(code->program->signing_identifier, "com.example.app");
  EXPECT_EQ(code->entitlements["com.apple.security.application-groups"], nlohmann::json::array({"TEAMTEST01.com.example.app"}));
  EXPECT_EQ(code->entitlements["com.apple.developer.system-extension.install"], true);
  EXPECT_EQ(identify(processor.pid(), tree.settings)->entitlements, nlohmann::json::object());
}

// Each is unknown, and what it is refused for names the file and the check, for a user to act on.
TEST(CodeIdentity, ImpostorsAreUnknown) {
  // One way to spoil a tree. `arrange` runs before the process starts, `after_start` while it is
  // up, and `why` gives the beginning of the expected reason.
  struct Case {
    const char* name;
    std::function<fs::path(InstallTree&)> arrange;  // returns the program to start
    std::function<void(InstallTree&)> after_start;
    std::function<std::string(const InstallTree&)> why;
  };
  const auto processor = [](const InstallTree& t) { return t.settings.processor.install_path.string(); };
  const auto manifest = [](const InstallTree& t) { return "the install manifest " + t.settings.manifest_path.string(); };
  const Case cases[] = {
      {"another path", [](InstallTree& t) { return t.place(fs::canonical(t.dir.path()) / "elsewhere/VellumoProcessor"); },
       nullptr,
       [&](const InstallTree& t) {
         // The copy has the very bytes of the installed program, yet it is refused on its path,
         // before the manifest is searched.
         return (fs::canonical(t.dir.path()) / "elsewhere/VellumoProcessor").string() + " is not the installed " +
                processor(t);
       }},
      {"another digest",
       [](InstallTree& t) {
         auto manifest = *read_manifest(t.settings.manifest_path);
         // Changes the record instead of the file. Sixty-four times 'a' is a well-formed digest,
         // so the manifest still reads and the refusal comes from the comparison.
         manifest.find(t.settings.processor.install_path)->sha256 = std::string(64, 'a');
         write_manifest(t.settings.manifest_path, manifest);
         return t.settings.processor.install_path;
       },
       nullptr, [&](const InstallTree& t) { return processor(t) + " is not the file " + manifest(t) + " records"; }},
      {"deleted and replaced",
       [](InstallTree& t) { return t.settings.processor.install_path; },
       [](InstallTree& t) {
         // Removing the name leaves the old file alive under the running process, and the copy
         // then gets an inode of its own at the same path. /proc names the old one with "
         // (deleted)", which yields the reason expected below.
         fs::remove(t.settings.processor.install_path);
         t.place(t.settings.processor.install_path);
       },
       [&](const InstallTree& t) { return processor(t) + " was replaced after the process started"; }},
      {"no manifest",
       [](InstallTree& t) {
         fs::remove(t.settings.manifest_path);
         return t.settings.processor.install_path;
       },
       nullptr, [&](const InstallTree& t) { return manifest(t) + " is missing"; }},
      {"a manifest others may write",
       [](InstallTree& t) {
         // Adds one bit to the 0644 the writer sets, giving 0646; that alone is enough for a
         // refusal.
         fs::permissions(t.settings.manifest_path, fs::perms::others_write, fs::perm_options::add);
         return t.settings.processor.install_path;
       },
       nullptr, [&](const InstallTree& t) { return manifest(t) + " can be written by others than its owner"; }},
      {"a manifest that is not JSON",
       [](InstallTree& t) {
         // The path is made relative to the temporary folder, here "app/code-identity.json".
         t.dir.write(fs::relative(t.settings.manifest_path, t.dir.path()), "{programs");
         return t.settings.processor.install_path;
       },
       nullptr, [&](const InstallTree& t) { return manifest(t) + " cannot be used: "; }},
      {"an entry without its digest",
       [](InstallTree& t) {
         // Valid JSON with the right version and every other key, so that the missing sha256 is
         // the one thing left to refuse.
         t.dir.write(fs::relative(t.settings.manifest_path, t.dir.path()),
                     R"({"schema_version": 1, "programs": [{"path": ")" + t.settings.processor.install_path.string() +
                         R"(", "signing_identifier": "com.example.processor", "entitlements": {}}]})");
         return t.settings.processor.install_path;
       },
       nullptr, [&](const InstallTree& t) { return manifest(t) + " cannot be used: an entry is not whole"; }},
      {"the manifest names it as another program",
       [](InstallTree& t) {
         auto manifest = *read_manifest(t.settings.manifest_path);
         // Path and digest still fit; the identifier is compared before the digest. The process
         // does not pass as the app either, because its path is not the app's.
         manifest.find(t.settings.processor.install_path)->signing_identifier = "com.example.app";
         write_manifest(t.settings.manifest_path, manifest);
         return t.settings.processor.install_path;
       },
       nullptr,
       [&](const InstallTree& t) {
         return manifest(t) + " records " + processor(t) + " as com.example.app, not com.example.processor";
       }},
  };
  // Each case gets a new tree, so a spoiled manifest or program does not reach the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    auto process = tree.start(c.arrange(tree));
    if (c.after_start) c.after_start(tree);
    EXPECT_FALSE(passes_as(process.pid(), tree.settings.processor, tree.settings));
    // "unknown" means a live process that matches no program; one that has ended gives no value at
    // all, as the next test shows.
    EXPECT_EQ(signing_identifier(process.pid(), tree.settings), "unknown");
    // why_not checks against the processor alone, so the reason is not that of the app, which
    // identify would try as well.
    const std::string why = why_not(process.pid(), tree.settings.processor, tree.settings).value_or("(passes)");
    // rfind from position 0 can match only at the start, so 0 means that `why` begins with the
    // expected text.
    EXPECT_EQ(why.rfind(c.why(tree), 0), 0U) << why;
  }
  // The counterpart: in an untouched tree the same question gives no reason, so the refusals above
  // come from what each case changed.
  InstallTree tree;
  auto installed = tree.start(tree.settings.processor.install_path);
  EXPECT_EQ(why_not(installed.pid(), tree.settings.processor, tree.settings), std::nullopt);
}

TEST(CodeIdentity, AProcessThatIsGoneOrNeverWasHasNoIdentity) {
  InstallTree tree;
  auto processor = tree.start(tree.settings.processor.install_path);
  const pid_t pid = processor.pid();
  // Waiting matters: a killed child that nobody has waited for keeps its pid and its /proc entry.
  processor.kill_and_wait();
  EXPECT_EQ(signing_identifier(pid, tree.settings), std::nullopt);
  // Zero and negative numbers are turned away before any /proc path is built from them.
  EXPECT_EQ(signing_identifier(0, tree.settings), std::nullopt);
  EXPECT_EQ(signing_identifier(-1, tree.settings), std::nullopt);
  EXPECT_FALSE(passes_as(pid, tree.settings.processor, tree.settings));
}

TEST(CodeIdentity, SettingsThatNameNoProgramVerifyNobody) {
  InstallTree tree;
  auto processor = tree.start(tree.settings.processor.install_path);
  // With no manifest path the read is refused, but the process is alive, so the answer is
  // "unknown" and not an empty one.
  EXPECT_EQ(signing_identifier(processor.pid(), IdentitySettings{}), "unknown");
  // The test program itself runs from a path that is none of the three installed ones.
  EXPECT_EQ(signing_identifier(::getpid(), tree.settings), "unknown");
}

TEST(CodeIdentityManifest, TheWriterAndReaderAgree) {
  InstallTree tree;
  const auto manifest = read_manifest(tree.settings.manifest_path);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->programs.size(), 3u);
  const ManifestEntry* processor = manifest->find(tree.settings.processor.install_path);
  ASSERT_NE(processor, nullptr);
  // The installed processor is a copy of sleep, so the source file's hash is the expected one.
  EXPECT_EQ(processor->sha256, vsys::sha256_file_hex("/bin/sleep"));
  // The mask leaves just the permission bits, which must be exactly 0644.
  EXPECT_EQ(fs::status(tree.settings.manifest_path).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(installed_entitlements(tree.settings, tree.settings.app),
            nlohmann::json::parse(R"({"com.apple.application-identifier": "TEAMTEST01.com.example.app",
              "com.apple.developer.team-identifier": "TEAMTEST01",
              "com.apple.developer.system-extension.install": true,
              "com.apple.security.application-groups": ["TEAMTEST01.com.example.app"]})"));
}

TEST(CodeIdentityManifest, AStagedTreeIsHashedWhereItLiesAndRecordedWhereItWillBe) {
  testsupport::TempDir stage;
  // These install paths need not exist on the machine, since with a staging root they are recorded
  // as given and not resolved.
  IdentitySettings settings{"TEAMTEST01",
                            {"com.example.app", "/opt/Example/App"},
                            {"com.example.processor", "/opt/Example/runtime/VellumoProcessor"},
                            {"com.example.extension", "/opt/Example/Extension"},
                            "/opt/Example/code-identity.json"};
  // No leading slash: the file lies at the install path's relative form under the stage, where
  // manifest_for looks.
  stage.write("opt/Example/App", "app");
  stage.write("opt/Example/runtime/VellumoProcessor", "processor");
  stage.write("opt/Example/Extension", "extension");
  const Manifest manifest = manifest_for(settings, stage.path());
  // Found under the final path, while the digest below is that of the staged text "processor",
  // which shows that the two locations are kept apart.
  ASSERT_NE(manifest.find("/opt/Example/runtime/VellumoProcessor"), nullptr);
  EXPECT_EQ(manifest.find("/opt/Example/runtime/VellumoProcessor")->sha256, vsys::sha256_hex("processor"));
}

TEST(CodeIdentitySettings, TheRecordRoundTripsAndNamesWhatItLacks) {
  const IdentitySettings settings{"TEAMTEST01",
                                  {"a", "/x/App"},
                                  {"p", "/x/runtime/VellumoProcessor"},
                                  {"e", "/x/Extension"},
                                  "/x/code-identity.json"};
  const auto back = settings_from_json(to_json(settings));
  EXPECT_EQ(back.team_identifier, "TEAMTEST01");
  EXPECT_EQ(back.processor, settings.processor);
  EXPECT_EQ(back.manifest_path, settings.manifest_path);
  auto record = to_json(settings);
  // Drops one nested key; the message names that key but not the section it was in.
  record["extension"].erase("install_path");
  EXPECT_EQ(testsupport::error_of([&] { settings_from_json(record); }),
            "ValueError: The identity settings lack the text install_path.");
  // An array is valid JSON, so this reaches the test for an object rather than a parse error.
  EXPECT_EQ(testsupport::error_of([&] { settings_from_json(nlohmann::json::array()); }),
            "ValueError: The identity settings are not a JSON object.");
}

}  // namespace
