#include "dialogs/file_dialog_commands.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "system/sha256.h"
#include "testsupport.h"
#include "webshell/fake/fake_web_shell.h"

namespace {

using vellumo::ApprovedDetectionImageSnapshot;
using vellumo::OutputFileActionResult;
using vellumo::SelectedMediaFile;
using webshell::DialogRequest;
using Paths = std::vector<std::filesystem::path>;
using Table = std::map<std::string, ApprovedDetectionImageSnapshot>;

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "IHDR";
const std::string kWebp("RIFF\x10\0\0\0WEBPVP8 ", 16);

// The app's shell with scripted dialogs, over a temp tree of picked files.
struct Picker {
  testsupport::TempDir dir;
  webshell::FakeWebShell shell{webshell::Builder{}, webshell::Context{}};
  vellumo::ApprovedMediaPaths approved;

  std::vector<SelectedMediaFile> pick(const Paths& paths) {
    shell.scripted_dialogs().choose(paths);
    return vellumo::select_media_files(shell, approved);
  }
  Table table() { return **approved.paths.lock(); }
  bool admitted(const std::filesystem::path& file) { return shell.asset_scope().resolve(file).has_value(); }
};

ApprovedDetectionImageSnapshot snapshot_of(const std::filesystem::path& file, const std::string& type) {
  const auto bytes = testsupport::read_file(file);
  return {std::filesystem::canonical(file), type, vsys::sha256_hex(bytes), bytes.size()};
}

TEST(SelectMediaFiles, ListsRegularFilesAndApprovesOnlyImagesWhoseBytesMatchTheirName) {
  Picker p;
  const std::string big(10'485'760 - kJpeg.size(), 'x');
  const auto a = p.dir.write("a.JPG", kJpeg);
  const auto b = p.dir.write("b.jpg", kJpeg);
  const auto c = p.dir.write("c.bmp", "BM....");
  const auto d = p.dir.write("d.webp", kWebp);
  const auto limit = p.dir.write("limit.jpeg", kJpeg + big);
  const auto over = p.dir.write("over.jpeg", kJpeg + big + "x");
  const auto video = p.dir.write("clip.MOV", "not read");
  std::filesystem::create_symlink(a, p.dir / "link.jpg");
  const auto folder = p.dir.mkdir("folder.jpg");
  const auto missing = p.dir / "missing.jpg";

  // b.jpg was approved when it held a JPEG, the video's path holds a stale entry to keep.
  ASSERT_EQ(p.pick({b}).size(), 1u);
  (**p.approved.paths.lock())[video.string()] = {};
  p.dir.write("b.jpg", kPng);

  const auto picked = p.pick({a, b, c, d, limit, over, video, p.dir / "link.jpg", folder, missing});
  const std::vector<SelectedMediaFile> expected = {
      {a.string(), "a.JPG", "image", kJpeg.size(), "image/jpeg"},
      {b.string(), "b.jpg", "image", kPng.size(), "image/jpeg"},
      {c.string(), "c.bmp", "image", 6, std::nullopt},
      {d.string(), "d.webp", "image", kWebp.size(), "image/webp"},
      {limit.string(), "limit.jpeg", "image", 10'485'760, "image/jpeg"},
      {over.string(), "over.jpeg", "image", 10'485'761, "image/jpeg"},
      {video.string(), "clip.MOV", "video", 8, std::nullopt},
      {(p.dir / "link.jpg").string(), "link.jpg", "image", kJpeg.size(), "image/jpeg"},
  };
  ASSERT_EQ(picked.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(picked[i].path, expected[i].path);
    EXPECT_EQ(picked[i].name, expected[i].name);
    EXPECT_EQ(picked[i].kind, expected[i].kind);
    EXPECT_EQ(picked[i].size, expected[i].size);
    EXPECT_EQ(picked[i].mime_type, expected[i].mime_type);
    EXPECT_TRUE(p.admitted(expected[i].path));
  }
  EXPECT_FALSE(p.admitted(folder / "x"));

  EXPECT_EQ(p.table(), (Table{{a.string(), snapshot_of(a, "image/jpeg")},
                              {d.string(), snapshot_of(d, "image/webp")},
                              {limit.string(), snapshot_of(limit, "image/jpeg")},
                              {video.string(), {}},
                              {(p.dir / "link.jpg").string(), snapshot_of(a, "image/jpeg")}}));
  EXPECT_EQ(p.shell.scripted_dialogs().calls().back(),
            (DialogRequest{.kind = DialogRequest::Kind::open_files, .filter = vellumo::media_filter()}));
}

TEST(SelectMediaFiles, CancelAnswersAnEmptyListAndChangesNothing) {
  Picker p;
  const auto a = p.dir.write("a.jpg", kJpeg);
  p.pick({a});
  p.shell.scripted_dialogs().cancel();
  EXPECT_TRUE(vellumo::select_media_files(p.shell, p.approved).empty());
  EXPECT_EQ(p.table().size(), 1u);
}

TEST(SelectMediaFiles, APoisonedApprovalTableIsLeftAsItWas) {
  Picker p;
  const auto a = p.dir.write("a.jpg", kJpeg);
  try {
    auto table = p.approved.paths.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(p.approved.paths.poisoned());
  EXPECT_EQ(p.pick({a}).size(), 1u);
  EXPECT_TRUE(p.admitted(a));
}

// A drop passed through no dialog filter: the page would hand anything dropped on it over.
TEST(FilesDropped, AdmitsOnlyMediaFilesAsPickedAndTellsThePage) {
  Picker p;
  const auto image = p.dir.write("street.PNG", kPng);
  const auto video = p.dir.write("clip.mp4", "not read");
  const auto page = p.dir.write("evil.html", "<script>window.__VELLUMO_SHELL__.invoke('open_output_file')</script>");
  const auto text = p.dir.write("notes.txt", "x");
  const auto bare = p.dir.write("README", "x");
  const auto folder = p.dir.mkdir("album.jpg");
  p.dir.write("album.jpg/inside.jpg", kJpeg);
  std::filesystem::create_symlink(image, p.dir / "link.png");
  const auto missing = p.dir / "gone.png";

  const Paths drop = {page, image, text, bare, folder, p.dir / "link.png", missing, video};
  const auto dropped = vellumo::dropped_media_files(p.shell, p.approved, drop);
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(vellumo::write_reply(dropped[0]), vellumo::write_reply(SelectedMediaFile{
                                                  image.string(), "street.PNG", "image", kPng.size(), "image/png"}));
  EXPECT_EQ(dropped[1].path, (p.dir / "link.png").string());  // a link to a picture, as the dialog takes it
  EXPECT_EQ(vellumo::write_reply(dropped[2]),
            vellumo::write_reply(SelectedMediaFile{video.string(), "clip.mp4", "video", 8, std::nullopt}));
  for (const auto& refused : {page, text, bare, folder / "inside.jpg"}) EXPECT_FALSE(p.admitted(refused)) << refused;
  EXPECT_TRUE(p.admitted(image));
  EXPECT_EQ(p.table(), (Table{{image.string(), snapshot_of(image, "image/png")},
                              {(p.dir / "link.png").string(), snapshot_of(image, "image/png")}}));
  EXPECT_TRUE(p.shell.scripted_dialogs().calls().empty());

  // As the shell's drop handler: the page hears of every drop, in the picker's reply form and
  // in the order of the drops.
  webshell::Builder builder;
  builder.state->manage(std::make_shared<vellumo::ApprovedMediaPaths>());
  builder.state->manage(std::make_shared<vellumo::DropAdmissions>());
  webshell::FakeWebShell shell(std::move(builder), webshell::Context{});
  vellumo::files_dropped(shell, {text, video});
  vellumo::files_dropped(shell, {folder});
  ASSERT_TRUE(shell.wait_until([](const webshell::FakeWebShell& s) { return s.events().size() == 2; }));
  const auto events = shell.events();
  EXPECT_EQ(events[0].event, "vellumo-files-dropped");
  EXPECT_EQ(events[0].json, "[" + vellumo::write_reply(dropped[2]) + "]");
  EXPECT_EQ(events[1].json, "[]");
}

// A link of a media name, dropped or picked (the dialog's filter sees only the name), admits
// only a target that is named as media too.
TEST(FilesDropped, ALinkOfAMediaNameAdmitsOnlyATargetNamedAsMedia) {
  struct Case {
    const char* link;
    const char* target;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"holiday.mp4", "notes.txt", false},
      {"holiday.mp4", "id_ed25519", false},
      {"holiday.mp4", "hop.mov", false},  // a media-named hop to a key file
      {"still.jpg", "clip.MOV", true},
      {"clip.mp4", "clip.webm", true},
  };
  for (const bool dropped : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dropped ? "dropped " : "picked ") + c.link + " -> " + c.target);
      Picker p;
      p.dir.write("id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
      p.dir.write("notes.txt", "private notes");
      p.dir.write("clip.MOV", "movie");
      p.dir.write("clip.webm", "movie");
      std::filesystem::create_symlink(p.dir / "id_ed25519", p.dir / "hop.mov");
      const auto link = p.dir / c.link;
      std::filesystem::create_symlink(p.dir / c.target, link);
      const auto listed = dropped ? vellumo::dropped_media_files(p.shell, p.approved, {link}) : p.pick({link});
      EXPECT_EQ(listed.size(), c.admitted ? 1u : 0u);
      EXPECT_EQ(p.admitted(link), c.admitted);
      EXPECT_EQ(p.shell.asset_scope().files().size(), c.admitted ? 1u : 0u);
    }
  }
}

// A hostile drop: thousands of paths, most of them again and again. The window takes a bounded
// share of it, each file once, and reads it off its loop.
TEST(FilesDropped, AHugeDropAdmitsAtMostItsShareEachOnceWhileTheLoopAnswersThePage) {
  testsupport::TempDir dir;
  Paths drop;
  for (int i = 0; i < 300; ++i) dir.write("p" + std::to_string(i) + ".png", kPng);
  for (int round = 0; drop.size() < 5'000; ++round) {
    for (int i = 0; i < 300 && drop.size() < 5'000; ++i) {
      const auto name = "p" + std::to_string((i * 7 + round) % 300) + ".png";
      drop.push_back(round % 2 == 0 ? dir / name : dir / "." / name);  // the same file spelled twice
    }
  }
  webshell::Builder builder;
  const auto approved = std::make_shared<vellumo::ApprovedMediaPaths>();
  builder.state->manage(approved);
  builder.state->manage(std::make_shared<vellumo::DropAdmissions>());
  builder.drop_handler = vellumo::files_dropped;
  builder.invoke_handler = [](webshell::App&, const webshell::InvokeCall& call) {
    call.reply.resolve("\"pong\"");
    return true;
  };
  webshell::FakeWebShell shell(std::move(builder), webshell::Context{});
  std::thread loop([&shell] { shell.run([](webshell::App&, webshell::ExitRequest&) {}); });
  {
    // The drop's admission waits on the approval table the test holds: it is still being read.
    auto held = approved->paths.lock();
    shell.drop_files(drop);
    auto reply = shell.invoke("ping");
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get(), (webshell::FakeWebShell::InvokeOutcome{true, "\"pong\""}));
    EXPECT_TRUE(shell.events().empty());
  }
  ASSERT_TRUE(shell.wait_until([](const webshell::FakeWebShell& s) { return !s.events().empty(); }));
  const auto listed = nlohmann::json::parse(shell.events().at(0).json);
  ASSERT_EQ(listed.size(), vellumo::kMaxDropItems);
  std::set<std::string> distinct;
  for (const auto& file : listed) distinct.insert(file.at("path").get<std::string>());
  EXPECT_EQ(distinct.size(), vellumo::kMaxDropItems);
  for (std::size_t i = 0; i < vellumo::kMaxDropItems; ++i) EXPECT_EQ(listed[i].at("path"), drop[i].string()) << i;
  EXPECT_EQ((**approved->paths.lock()).size(), vellumo::kMaxDropItems);
  EXPECT_EQ(shell.asset_scope().files().size(), vellumo::kMaxDropItems);
  shell.close_window();
  loop.join();
}

TEST(SelectFolder, AdmitsTheFolderWithEverythingBelowIt) {
  Picker p;
  const auto inner = p.dir.write("out/day 1/clip.mp4", "x");
  p.shell.scripted_dialogs().choose(p.dir / "out");
  p.shell.scripted_dialogs().cancel();
  p.shell.scripted_dialogs().choose(p.dir / "gone");
  EXPECT_EQ(vellumo::select_folder(p.shell, "Recording folder"), (p.dir / "out").string());
  EXPECT_TRUE(p.admitted(inner));
  EXPECT_EQ(vellumo::select_folder(p.shell, std::nullopt), std::nullopt);
  EXPECT_EQ(vellumo::select_folder(p.shell, std::nullopt), std::nullopt);
  const auto calls = p.shell.scripted_dialogs().calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (DialogRequest{.kind = DialogRequest::Kind::choose_folder, .title = "Recording folder"}));
  EXPECT_EQ(calls[1].title, std::nullopt);
}

OutputFileActionResult result(bool ok, const char* status, const std::filesystem::path& path, const char* message) {
  return {ok, status, path.string(), message};
}

void expect_result(const OutputFileActionResult& got, const OutputFileActionResult& want) {
  EXPECT_EQ(got.ok, want.ok);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.message, want.message);
}

TEST(SaveOutputAs, OffersTheSourcesNameInItsFolderAndSavesACopyThePageMayLoad) {
  Picker p;
  const auto source = p.dir.write("exports/out.mp4", "redacted video");
  const auto target = p.dir / "elsewhere" / "copy.mp4";
  std::filesystem::create_directories(target.parent_path());
  p.shell.scripted_dialogs().choose(target);
  p.shell.scripted_dialogs().cancel();
  p.shell.scripted_dialogs().cancel();

  expect_result(vellumo::save_output_as(p.shell, {source.string(), " \t "}),
                result(true, "saved", target, "Output saved."));
  EXPECT_EQ(testsupport::read_file(target), "redacted video");
  EXPECT_TRUE(p.admitted(target));
  expect_result(vellumo::save_output_as(p.shell, {source.string(), " my name "}),
                result(false, "cancelled", source, "Save As cancelled."));
  vellumo::save_output_as(p.shell, {"out.mp4", std::nullopt});  // relative: no start folder

  const auto calls = p.shell.scripted_dialogs().calls();
  const auto save = [](const char* name, std::optional<std::filesystem::path> folder) {
    return DialogRequest{.kind = DialogRequest::Kind::save_file,
                         .title = "Save Vellumo Output As",
                         .default_name = name,
                         .start_folder = std::move(folder)};
  };
  ASSERT_EQ(calls.size(), 2u);  // the missing relative source showed no dialog
  EXPECT_EQ(calls[0], save("out.mp4", source.parent_path()));
  EXPECT_EQ(calls[1], save(" my name ", source.parent_path()));
}

TEST(SaveOutputAs, TheSourceItselfOrAHardLinkToItIsAlreadySaved) {
  Picker p;
  const auto source = p.dir.write("out.mp4", "redacted video");
  std::filesystem::create_hard_link(source, p.dir / "hard.mp4");
  std::filesystem::create_symlink(source, p.dir / "soft.mp4");
  for (const auto& target : Paths{source, p.dir / "hard.mp4", p.dir / "soft.mp4"}) {
    SCOPED_TRACE(target);
    p.shell.scripted_dialogs().choose(target);
    expect_result(vellumo::save_output_as(p.shell, {source.string(), std::nullopt}),
                  result(true, "unchanged", target, "Output already saved at that path."));
    EXPECT_EQ(testsupport::read_file(source), "redacted video");
  }
  EXPECT_EQ(std::filesystem::hard_link_count(source), 2u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.dir.path()), {}), 3);
}

TEST(SaveOutputAs, AFolderOrMissingSourceShowsNoDialog) {
  Picker p;
  const auto folder = p.dir.mkdir("out.mp4");
  expect_result(vellumo::save_output_as(p.shell, {folder.string(), std::nullopt}),
                result(false, "invalid", folder, "Output path is not a file."));
  expect_result(vellumo::save_output_as(p.shell, {(p.dir / "gone.mp4").string(), std::nullopt}),
                result(false, "missing", p.dir / "gone.mp4", "Output file is unavailable: No such file or directory"));
  EXPECT_TRUE(p.shell.scripted_dialogs().calls().empty());
}

// Files may grow no larger than `bytes` while it lives: a write past it fails as a full disk does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(SaveOutputAs, AFailedCopyLeavesTheOldTargetAndNoPartialFile) {
  Picker p;
  const auto source = p.dir.write("out.mp4", std::string(3 << 20, 'v'));
  const auto target = p.dir.write("saved/copy.mp4", "the copy saved last week");
  p.shell.scripted_dialogs().choose(target);
  OutputFileActionResult got;
  {
    FileSizeLimit limit(1 << 20);
    got = vellumo::save_output_as(p.shell, {source.string(), std::nullopt});
  }
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.status, "failed");
  EXPECT_EQ(got.path, target.string());
  EXPECT_EQ(got.message.value_or("").rfind("Failed to save output: ", 0), 0u) << got.message.value_or("");
  EXPECT_EQ(testsupport::read_file(target), "the copy saved last week");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
  EXPECT_FALSE(p.admitted(target));
}

}  // namespace
