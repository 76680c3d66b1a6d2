/*
 * Checks which paths AssetScope admits and opens, how asset URLs turn into file paths, and which
 * bytes a Range header yields. Each test walks a table of cases under SCOPED_TRACE, so a failure
 * names its row. The two scope tests build real files, folders and links in a temporary directory,
 * because the answers depend on what a path resolves to; the other two need only strings and
 * numbers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "testsupport.h"
#include "webshell/asset_scope.h"

namespace fs = std::filesystem;
using webshell::AssetScope;
using webshell::RangeAnswer;

TEST(AssetScope, AdmitsPickedFilesAndFolderTreesOnlyAndRefusesEveryWayOut) {
  testsupport::TempDir tree;
  const auto picked = tree.write("picked/clip.mp4", "clip");
  const auto beside = tree.write("picked/other.mp4", "other");
  const auto deep = tree.write("outputs/day/frame.jpg", "frame");
  const auto secret = tree.write("secret.jpg", "secret");
  // The name starts with "outputs", so a scope that compared paths as plain string prefixes would
  // admit this file along with the folder.
  const auto sibling = tree.write("outputs-old/frame.jpg", "old");
  // The two links point in opposite directions, one out of the admitted folder and one into it, to
  // show that the target decides and not where the link lies.
  fs::create_symlink(secret, tree / "outputs/link-out.jpg");
  fs::create_symlink(deep, tree / "picked/link-in.jpg");
  tree.mkdir("outputs/folder");

  AssetScope scope;
  EXPECT_FALSE(scope.resolve(picked)) << "empty at start";

  EXPECT_TRUE(scope.allow_file(picked));
  EXPECT_TRUE(scope.allow_directory(tree / "outputs"));
  EXPECT_FALSE(scope.allow_file(tree / "missing.jpg"));
  // Each call takes only its own kind: a folder is no file and a file is no folder.
  EXPECT_FALSE(scope.allow_file(tree / "outputs"));
  EXPECT_FALSE(scope.allow_directory(picked));
  // Refused calls leave nothing behind, and an admitted file is kept under its canonical path.
  EXPECT_EQ(scope.files(), std::vector<fs::path>{fs::canonical(picked)});

  struct Case {
    const char* name;
    fs::path requested;
    // Nothing means refused; otherwise the canonical path, which for a link differs from the one
    // requested.
    std::optional<fs::path> served;
  };
  // The relative path and the first dot-dot path both lead to the admitted frame.jpg, yet are
  // refused for their form alone.
  const std::vector<Case> cases = {
      {"admitted file", picked, fs::canonical(picked)},
      {"file beside an admitted one", beside, std::nullopt},
      {"file deep in an admitted folder", deep, fs::canonical(deep)},
      {"relative path", fs::relative(deep, fs::current_path()), std::nullopt},
      {"dot-dot back into the folder", tree / "outputs/day/../day/frame.jpg", std::nullopt},
      {"dot-dot out of the folder", tree / "outputs/../secret.jpg", std::nullopt},
      {"link inside the folder leading out", tree / "outputs/link-out.jpg", std::nullopt},
      {"link from outside to an admitted file", tree / "picked/link-in.jpg", fs::canonical(deep)},
      {"folder of a longer name", sibling, std::nullopt},
      {"the admitted folder itself", tree / "outputs", std::nullopt},
      {"a folder inside it", tree / "outputs/folder", std::nullopt},
      {"missing file inside it", tree / "outputs/none.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scope.resolve(c.requested), c.served);
  }
}

// Someone who may write in an admitted folder swaps what a checked name holds before it is opened.
TEST(AssetScope, AnOpenedFileIsTheAdmittedRegularFileWhateverIsSwappedInUnderItsName) {
  struct Case {
    const char* swap;
    std::function<void(const testsupport::TempDir&, const fs::path&)> attack;
    bool opened;
  };
  // In the last swap the final name is still a regular file called clip.mp4 and only a parent
  // folder has become a link, so looking at the last component alone would not notice it.
  const std::vector<Case> cases = {
      {"nothing", [](const auto&, const auto&) {}, true},
      {"a FIFO", [](const auto&, const fs::path& file) { testsupport::swap_for_fifo(file); }, false},
      {"a link to a file outside",
       [](const auto& tree, const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(tree / "outside/clip.mp4", file);
       },
       false},
      {"its folder for a link to a folder outside",
       [](const auto& tree, const fs::path&) {
         fs::rename(tree / "outputs/day", tree / "day-was");
         fs::create_symlink(tree / "outside", tree / "outputs/day");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swap);
    testsupport::TempDir tree;
    const auto file = tree.write("outputs/day/clip.mp4", "admitted");
    // As long as "admitted", eight bytes, so the size cannot tell the two files apart and only the
    // bytes read can.
    tree.write("outside/clip.mp4", "private!");
    AssetScope scope;
    ASSERT_TRUE(scope.allow_directory(tree / "outputs"));
    // The hook gets the path already resolved, so the swap falls between the check and the open.
    scope.set_before_open([&](const fs::path& resolved) {
      EXPECT_EQ(resolved, fs::canonical(file));
      c.attack(tree, resolved);
    });
    // Runs on its own thread so that an open stuck on the FIFO fails the wait below instead of
    // hanging the test.
    auto opening = std::async(std::launch::async, [&] { return scope.open(file); });
    const bool answered = opening.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the open waits for a writer of the FIFO";
    // A stuck open must be let go first, or get() would block for ever.
    if (!answered) testsupport::release_fifo_readers(file);
    const auto opened = opening.get();
    ASSERT_EQ(opened.has_value(), c.opened);
    if (!opened) continue;
    EXPECT_EQ(opened->path, fs::canonical(file));
    EXPECT_EQ(opened->size, 8u);
    char bytes[8];
    EXPECT_EQ(::read(opened->fd.get(), bytes, sizeof bytes), 8);  // blocking again, and the file's own bytes
    EXPECT_EQ(std::string(bytes, 8), "admitted");
    EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  }
}

TEST(AssetScope, AssetUrlsCarryTheEncodedAbsolutePath) {
  struct Case {
    std::string url;
    std::optional<fs::path> path;
  };
  // The slash after the host is only a separator, so the path is absolute only when it begins with
  // an encoded %2F. Query and fragment are dropped; a NUL, a broken escape, another host or
  // another scheme gives no path.
  const std::vector<Case> cases = {
      {"asset://localhost/%2Fhome%2Fa%20b%2Fclip.mp4", fs::path("/home/a b/clip.mp4")},
      {"asset://localhost/%2Fout%2Fp.jpg?vellumoPreview=3#top", fs::path("/out/p.jpg")},
      {"asset://localhost/%2Fcaf%C3%A9.png", fs::path("/caf\xc3\xa9.png")},
      {"asset://localhost/tmp/x.png", fs::path("tmp/x.png")},  // unencoded: relative, refused later
      {"asset://localhost/%2Fx%00.png", std::nullopt},
      {"asset://localhost/%2Fx%2", std::nullopt},
      {"asset://localhost/%zz", std::nullopt},
      {"asset://elsewhere/%2Fx.png", std::nullopt},
      {"vellumo://localhost/%2Fx.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(webshell::asset_url_path(c.url), c.path);
  }
}

TEST(AssetScope, RangeHeadersGetTheBytesTheyAskFor) {
  using Kind = RangeAnswer::Kind;
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t offset;
    std::uint64_t length;
    std::string content_range;
  };
  // An end past the file is clamped: 95-200 of 100 bytes becomes 95-99, five bytes. A suffix
  // counts from the end, so -30 starts at 70. A range that holds no byte is unsatisfiable, while a
  // reversed, multiple or malformed one is ignored and the whole file answered.
  const std::vector<Case> cases = {
      {std::nullopt, 100, Kind::whole, 0, 100, ""},
      {"bytes=0-9", 100, Kind::partial, 0, 10, "bytes 0-9/100"},
      {"bytes=90-", 100, Kind::partial, 90, 10, "bytes 90-99/100"},
      {"bytes=95-200", 100, Kind::partial, 95, 5, "bytes 95-99/100"},
      {"bytes=-30", 100, Kind::partial, 70, 30, "bytes 70-99/100"},
      {"bytes=-300", 100, Kind::partial, 0, 100, "bytes 0-99/100"},
      {"bytes=0-", 5000, Kind::partial, 0, 1024, "bytes 0-1023/5000"},  // capped
      {"bytes=100-", 100, Kind::unsatisfiable, 0, 0, "bytes */100"},
      {"bytes=-0", 100, Kind::unsatisfiable, 0, 0, "bytes */100"},
      {"bytes=0-", 0, Kind::unsatisfiable, 0, 0, "bytes */0"},
      {"bytes=9-3", 100, Kind::whole, 0, 100, ""},
      {"bytes=0-1,5-6", 100, Kind::whole, 0, 100, ""},
      {"items=0-1", 100, Kind::whole, 0, 100, ""},
      {"bytes=x-1", 100, Kind::whole, 0, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("no header"));
    // The last argument caps the length of a partial answer, here at 1024 bytes; the media server
    // passes UINT64_MAX and so sends the full range.
    const auto answer =
        webshell::answer_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size, 1024);
    EXPECT_EQ(answer.kind, c.kind);
    // The offset, length and content range columns of such rows are not compared.
    if (answer.kind == Kind::whole) continue;
    EXPECT_EQ(answer.offset, c.offset);
    EXPECT_EQ(answer.length, c.length);
    EXPECT_EQ(webshell::content_range(answer, c.size), c.content_range);
  }
}
