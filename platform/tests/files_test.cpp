/*
 * Exercises file writing, private folders and path handling against real files in temporary
 * folders. The central path is a partial file made beside its target: bytes go into the partial, a
 * commit moves it over the target, and destruction without a commit removes it. Partial and work
 * folder names carry the process id and start time of their writer, and the cleanup tests rely on
 * this to tell leftovers of dead processes from work in progress. The path tests set environment
 * variables through scoped objects, because the results depend on process-wide state that must be
 * put back afterwards.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>

#include "system/atomic_file.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/paths.h"
#include "system/runtime_dir.h"
#include "system/utf8.h"
#include "testsupport.h"

namespace fs = std::filesystem;

TEST(PartialFile, CommitReplacesTargetOnlyWhenComplete) {
  testsupport::TempDir dir;
  const auto target = dir.write("out.jpg", "old");
  {
    vsys::PartialFile file(target);
    file.write("new");
    // The bytes written so far are in the partial, so a reader of the target still sees the old
    // content in full.
    EXPECT_EQ(testsupport::read_file(target), "old");
    EXPECT_EQ(file.path().extension(), ".jpg");
    file.commit();
  }
  EXPECT_EQ(testsupport::read_file(target), "new");
  // One entry means that the partial's name is gone: the commit moved the file and left no copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// Leaving the block without a commit stands for a writer that gave up or threw. The destructor
// removes the partial and does not touch the target.
TEST(PartialFile, AbandonedWriteLeavesEarlierFileAndNoPartial) {
  testsupport::TempDir dir;
  const auto target = dir.write("out.mp4", "complete");
  {
    vsys::PartialFile file(target);
    file.write("half");
  }
  EXPECT_EQ(testsupport::read_file(target), "complete");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(PartialFile, AChosenNameIsCreatedExclusivelyAndNeverRemovedWhenTaken) {
  testsupport::TempDir dir;
  const auto target = dir / "model.enc";
  const auto taken = dir.write("model.enc.mine.tmp", "another writer's bytes");
  try {
    // The constructor has to throw here. Opening the taken name would overwrite another writer's
    // bytes, and cleaning up after the failure must not delete a file this object did not create.
    vsys::PartialFile file(target, taken);
    FAIL() << "reused an existing file";
  } catch (const vsys::FileExistsError&) {
  }
  EXPECT_EQ(testsupport::read_file(taken), "another writer's bytes");

  vsys::PartialFile file(target, dir / "model.enc.fresh.tmp");
  file.write("model");
  file.sync();
  file.commit();
  EXPECT_EQ(testsupport::read_file(target), "model");
  // The chosen partial became the target, so the other writer's file is the one left beside it.
  EXPECT_EQ(testsupport::files_beside(target), std::vector<std::string>{"model.enc.mine.tmp"});
}

TEST(CommitPartial, WithoutReplacingAFileAlreadyThere) {
  testsupport::TempDir dir;
  const auto partial = dir.write("clip.partial.mp4", "finished");
  const auto target = dir.write("clip.mp4", "someone else's");
  // A refused commit changes neither file. The finished partial therefore survives, and the same
  // call succeeds once the target is out of the way.
  EXPECT_THROW(vsys::commit_partial(partial, target, vsys::CommitMode::no_replace), vsys::FileExistsError);
  EXPECT_EQ(testsupport::read_file(target), "someone else's");
  EXPECT_EQ(testsupport::read_file(partial), "finished");
  fs::remove(target);
  vsys::commit_partial(partial, target, vsys::CommitMode::no_replace);
  EXPECT_EQ(testsupport::read_file(target), "finished");
  EXPECT_FALSE(fs::exists(partial));
}

namespace {

// A writer whose process has ended, for names that cleanup may remove.
vsys::WriterIdentity gone_writer() { return {testsupport::dead_pid(), 1}; }

}  // namespace

// Users know the output's name, not the temporary one, so the expected messages are built from the
// target path. One case fails on creation, because the parent folder is missing, and the other
// fails on a write to a partial that already exists.
TEST(PartialFile, AFailureNamesTheOutputNeverItsPartialName) {
  testsupport::TempDir dir;
  const fs::path unplaced = dir / "missing" / "clip_blurred.mp4";
  const fs::path big = dir / "big_blurred.png";
  const struct {
    // Refers to the paths declared above the table, which outlive it.
    const fs::path& target;
    std::function<void()> fails;
    std::string message;
  } cases[] = {
      {unplaced, [&] { vsys::PartialFile file(unplaced); }, "Could not create " + unplaced.string() + ": No such file or directory."},
      {big,
       [&] {
         // Created before the limit is lowered, so that the write is what fails and not the
         // creation.
         vsys::PartialFile file(big);
         // A file may grow only a few bytes while this lives, as on a full disk.
         ::signal(SIGXFSZ, SIG_IGN);
         // Growing a file past this limit raises SIGXFSZ, which by default ends the process. With
         // the signal ignored the write fails with EFBIG instead, and that is the error whose text
         // is expected.
         rlimit saved{};
         ::getrlimit(RLIMIT_FSIZE, &saved);
         rlimit small = saved;
         // Only the soft limit is lowered. A process may raise it again up to the hard limit
         // without privileges, which the restore depends on.
         small.rlim_cur = 8;
         ::setrlimit(RLIMIT_FSIZE, &small);
         // The limit holds for the whole process, so it is put back on the failing path as well as
         // on the normal one; otherwise later tests could not write their files.
         try {
           file.write(std::string(64, 'x'));
         } catch (...) {
           ::setrlimit(RLIMIT_FSIZE, &saved);
           throw;
         }
         ::setrlimit(RLIMIT_FSIZE, &saved);
       },
       "Could not write " + big.string() + ": File too large."},
  };
  for (const auto& c : cases) {
    try {
      c.fails();
      ADD_FAILURE() << "no failure for " << c.target;
    } catch (const vsys::OSError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_FALSE(fs::exists(c.target));
  }
  // Checked after both cases: the partial whose write failed was removed when the exception
  // unwound its object.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 0) << "no partial is left";
}

TEST(PartialFile, ItsNameTellsWhoWritesIt) {
  testsupport::TempDir dir;
  vsys::PartialFile file(dir / "clip_blurred.mp4");
  const std::string name = file.path().filename();
  // The name is the target's stem, ".partial-", the writer's tag, a further part after a dash, and
  // the target's extension. partial_writer reads the tag back out of it.
  EXPECT_TRUE(name.starts_with("clip_blurred.partial-" + vsys::writer_tag() + "-")) << name;
  EXPECT_EQ(file.path().extension(), ".mp4");
  EXPECT_EQ(vsys::partial_writer(name), vsys::current_writer());
  EXPECT_TRUE(vsys::writer_is_alive(vsys::current_writer()));
  // Same id, another start: a process that merely got the id of a dead writer.
  EXPECT_FALSE(vsys::writer_is_alive({vsys::current_writer().pid, vsys::current_writer().start_time + 1}));
  EXPECT_FALSE(vsys::writer_is_alive(gone_writer()));
  EXPECT_EQ(vsys::parse_writer_tag("12-34"), (vsys::WriterIdentity{12, 34}));
  // Each tag breaks the form of two numbers joined by a dash: a half is missing, a character is no
  // digit, or the process id is 0.
  for (const char* tag : {"", "12", "-34", "12-", "x-34", "0-34", "12-3x"}) EXPECT_FALSE(vsys::parse_writer_tag(tag)) << tag;
}

// Creating a partial first sweeps what dead writers left for the same output. The table pairs each
// file name with whether it must survive that sweep. Only the first entry has the right stem, the
// right extension and a dead writer, so it is the only one to go.
TEST(PartialFile, TheNextWriteOfAnOutputRemovesOnlyPartialsOfWritersThatAreGone) {
  testsupport::TempDir dir;
  const auto target = dir.write("clip_blurred.mp4", "earlier");
  const std::string dead = vsys::writer_tag(gone_writer());
  const std::string live = vsys::writer_tag();
  const std::vector<std::pair<std::string, bool>> entries = {
      {"clip_blurred.partial-" + dead + "-0123456789abcdef.mp4", false},
      {"clip_blurred.partial-" + live + "-0123456789abcdef.mp4", true},
      {"clip_blurred.partial-0123456789abcdef.mp4", true},               // names no writer
      {"clip_blurred.x.partial-" + dead + "-0123456789abcdef.mp4", true},  // another output's
      {"other.partial-" + dead + "-0123456789abcdef.mp4", true},
      {"clip_blurred.partial-" + dead + "-0123456789abcdef.mkv", true},
  };
  for (const auto& [name, kept] : entries) dir.write(name, "x");
  // The name matches in every respect, so only the check that it is a regular file keeps this
  // folder.
  fs::create_directory(dir / ("clip_blurred.partial-" + dead + "-fedcba9876543210.mp4"));  // not a file
  {
    vsys::PartialFile file(target);
    for (const auto& [name, kept] : entries) EXPECT_EQ(fs::exists(dir / name), kept) << name;
    EXPECT_TRUE(fs::is_directory(dir / ("clip_blurred.partial-" + dead + "-fedcba9876543210.mp4")));
  }
  EXPECT_EQ(testsupport::read_file(target), "earlier");

  // This sweep covers the whole folder whatever the output, so the dead writer's partial of
  // "other", kept above, goes now. The partial of the running process stays.
  vsys::remove_abandoned_partials_in(dir.path());
  EXPECT_FALSE(fs::exists(dir / ("other.partial-" + dead + "-0123456789abcdef.mp4")));
  EXPECT_TRUE(fs::exists(dir / ("clip_blurred.partial-" + live + "-0123456789abcdef.mp4")));
}

// The first stem is 246 single-byte letters, the second 123 letters of two bytes each, also 246
// bytes. Shortening the second at an odd byte would split a letter, which the UTF-8 check below
// would notice.
TEST(PartialFile, ALongNameGetsAPartialThatFitsWhereverTheNameFitsAndStaysItsOwn) {
  // 250 bytes with the extension: the partial name of the whole stem would pass 255.
  for (const std::string& stem : {std::string(246, 'n'), [] {
         std::string accents;
         for (int i = 0; i < 123; ++i) accents += "\xC3\xA9";  // é
         return accents;
       }()}) {
    testsupport::TempDir dir;
    const fs::path target = dir / (stem + ".mp4");
    // Another long name that starts alike, and what a killed writer left of each.
    const fs::path other = dir / (stem.substr(0, stem.size() - 2) + "xx.mp4");
    const vsys::WriterIdentity dead = gone_writer();
    // Takes the partial name this process would use for the output and swaps the live tag for the
    // dead one. The 9 is the length of ".partial-", so the replacement starts at the first
    // character of the tag and leaves the rest of the name alone.
    const auto left_by_dead_writer = [&](const fs::path& of) {
      std::string name = vsys::partial_path_for(of).filename().string();
      const std::string live = vsys::writer_tag();
      name.replace(name.find(".partial-" + live) + 9, live.size(), vsys::writer_tag(dead));
      return dir.write(name, "x");
    };
    const fs::path dead_mine = left_by_dead_writer(target);
    const fs::path dead_other = left_by_dead_writer(other);
    const auto stem_of = [](const fs::path& partial) {
      const std::string name = partial.filename().string();
      return name.substr(0, name.find(".partial-"));
    };
    // The two long names differ only in their last two bytes. If a shortened stem were just a
    // common prefix, both outputs would share it and the sweep for one would delete the partials
    // of the other.
    EXPECT_NE(stem_of(dead_mine), stem_of(dead_other)) << "each long name has partials of its own";
    {
      vsys::PartialFile file(target);
      const std::string name = file.path().filename().string();
      // 255 bytes is the usual limit for one file name on Linux file systems.
      EXPECT_LE(name.size(), 255u) << name;
      EXPECT_TRUE(vsys::is_valid_utf8(name));
      EXPECT_EQ(file.path().extension(), ".mp4");
      EXPECT_EQ(vsys::partial_writer(name), vsys::current_writer());
      EXPECT_FALSE(fs::exists(dead_mine));
      EXPECT_TRUE(fs::exists(dead_other));
      file.write("complete");
      file.commit();
    }
    EXPECT_EQ(testsupport::read_file(target), "complete");
    // The shortened name must still be readable as a partial of the dead writer, or a later
    // cleanup could not recognise it.
    EXPECT_EQ(vsys::partial_writer(dead_other.filename().string()), dead);
  }
}

TEST(TaggedWorkFolder, OnlyFoldersOfOwnersThatAreGoneAreRemoved) {
  testsupport::TempDir dir;
  const fs::path mine = vsys::make_tagged_work_folder(dir.path(), "work-");
  // Open to the owner alone, whatever other users could do in the parent folder.
  EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string dead = vsys::writer_tag(gone_writer());
  dir.write("work-" + dead + "-aB3dE9/inside", "x");
  dir.write("work-k2Jd0a/inside", "x");  // names no owner
  dir.write("elsewhere/inside", "x");
  // A link whose name looks like an abandoned folder. The cleanup must neither remove it nor
  // follow it, since following it would delete the contents of a folder that is not its own.
  fs::create_directory_symlink(dir / "elsewhere", dir / ("work-" + dead + "-Lk0000"));

  vsys::remove_abandoned_work_folders(dir.path(), "work-");
  EXPECT_FALSE(fs::exists(dir / ("work-" + dead + "-aB3dE9")));
  EXPECT_TRUE(fs::is_directory(mine));
  EXPECT_TRUE(fs::exists(dir / "work-k2Jd0a/inside"));
  EXPECT_TRUE(fs::is_symlink(dir / ("work-" + dead + "-Lk0000")));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/inside"));
}

TEST(RuntimeDir, LocationFollowsXdgThenTmp) {
  // The arguments are the runtime folder, the temporary folder and the user id. The id goes into
  // the name only below a temporary folder, which users share: id 7 gives Vellumo-7 there and
  // plain Vellumo below /run/user/7.
  EXPECT_EQ(vsys::private_runtime_dir_location(std::string("/run/user/7"), std::string("/x"), 7), "/run/user/7/Vellumo");
  EXPECT_EQ(vsys::private_runtime_dir_location(std::nullopt, std::string("/var/t"), 7), "/var/t/Vellumo-7");
  EXPECT_EQ(vsys::private_runtime_dir_location(std::string(""), std::nullopt, 7), "/tmp/Vellumo-7");
}

TEST(RuntimeDir, CreatesPrivateFolderAndRefusesLooseOrLinkedOnes) {
  testsupport::TempDir dir;
  const auto fresh = dir / "fresh";
  vsys::ensure_private_dir(fresh);
  struct stat st {};
  // lstat describes the entry itself, so a link in place of the folder would not pass for one.
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto loose = dir.mkdir("loose");
  // Mode 0750: the group may list and enter. An existing folder with such access is refused, not
  // tightened.
  fs::permissions(loose, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_THROW(vsys::ensure_private_dir(loose), vsys::PermissionError);

  const auto link = dir / "link";
  // The link leads to a folder that was accepted above, so the refusal can only be due to the
  // link.
  fs::create_directory_symlink(fresh, link);
  EXPECT_THROW(vsys::ensure_private_dir(link), vsys::PermissionError);
}

TEST(ResolvedPath, IsAbsoluteWithLinksFollowedAsFarAsThePathExists) {
  testsupport::TempDir dir;
  // The temporary folder may itself lie below a link, so the expected paths start from the
  // canonical form.
  const auto real = std::filesystem::canonical(dir.mkdir("real"));
  std::filesystem::create_directory_symlink(real, dir / "link");
  EXPECT_EQ(vsys::resolved_path(dir / "link/model.onnx"), real / "model.onnx") << "a missing file is no error";
  // "missing" does not exist, so the ".." after it is taken off by text alone and the pair drops
  // out.
  EXPECT_EQ(vsys::resolved_path(dir / "link/./missing/../model.onnx"), real / "model.onnx");
  EXPECT_EQ(vsys::resolved_path(dir / "link/"), real);
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(vsys::resolved_path("some/model.onnx"), std::filesystem::canonical(cwd) / "some/model.onnx");
  EXPECT_EQ(vsys::resolved_path("/"), std::filesystem::path("/"));
  // A link to a file not there yet already names its target; a loop is an error.
  std::filesystem::create_symlink(real / "later.onnx", dir / "ahead");
  // The link's target is absent, yet the link is followed to the name it holds.
  EXPECT_EQ(vsys::resolved_path(dir / "ahead"), real / "later.onnx");
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  EXPECT_THROW(vsys::resolved_path(dir / "loop"), vsys::OSError);
}

TEST(ExpandUser, ReplacesALeadingTildeWithTheHomeFolderOfThisOrANamedUser) {
  const vsys::env::ScopedVar home("HOME", "/home/tester");
  const struct passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  // Copied at once, because getpwuid may return storage that a later lookup overwrites, and
  // expand_user has to look up users too.
  const std::string root_name = root->pw_name;
  const std::string root_home = root->pw_dir;
  // A bare tilde takes HOME, a named user the home folder from the user database. An unknown name,
  // or a tilde that is not at the start, leaves the text unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~//staff", "/home/tester/staff"},
      {"~" + root_name, root_home},
      {"~" + root_name + "/staff/faces", root_home + "/staff/faces"},
      {"~no-such-user-here/staff", "~no-such-user-here/staff"},
      {"staff/~", "staff/~"},
      {"/abs/path", "/abs/path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vsys::expand_user(in), want) << in;
}

// "/opt//x/../y/." becomes "/opt/x/../y". The ".." stays because x may be a link, and then its
// parent is not /opt; removing the pair by text could name another folder.
TEST(NormalisedPathText, DropsDotsAndRepeatedSeparatorsButKeepsParentsAndRelativity) {
  const std::pair<std::string, std::string> cases[] = {
      {"models//./core.enc", "models/core.enc"}, {"./a/b/", "a/b"},   {"/opt//x/../y/.", "/opt/x/../y"},
      {"/", "/"},                                  {"./", "."},        {"core.enc", "core.enc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vsys::normalised_path_text(in), want) << in;
}

TEST(UserDataDir, VariableThenAbsoluteXdgDataHomeThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> xdg;
    std::string expected;  // below the temporary tree
  };
  testsupport::TempDir tree;
  const auto root = tree.path().string();
  // The application's own variable names the data folder itself, so nothing is appended to it,
  // while the XDG folder is shared by programs and gets "Vellumo" below it.
  const std::vector<Case> cases = {
      {"variable wins, trimmed", "  " + root + "/data  ", root + "/xdg", "data"},
      {"variable expands tilde", "~/d", std::nullopt, "home/d"},
      {"blank variable counts as unset", "   ", root + "/xdg", "xdg/Vellumo"},
      {"relative XDG data home is ignored", std::nullopt, "rel", "home/.local/share/Vellumo"},
      {"home fallback", std::nullopt, std::nullopt, "home/.local/share/Vellumo"},
  };
  vsys::env::ScopedVar home("HOME", root + "/home");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or unset for every case, so values from the environment of the test
    // run cannot decide the result.
    vsys::env::ScopedVar variable("VELLUMO_USER_DATA_DIR", c.variable);
    vsys::env::ScopedVar xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(vsys::user_data_dir(), tree / c.expected);
  }
}
