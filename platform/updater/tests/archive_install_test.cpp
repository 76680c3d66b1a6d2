/*
 * Installs small in-memory archives over a throwaway app folder and compares the whole folder
 * before and after. Each test that installs makes its own InstalledTree, an old app with a file
 * beside it, so one case cannot colour the next. The snapshot is taken of the parent of the
 * bundle, which makes a file written outside the app, or a staging folder left behind, show up as
 * a difference just like a changed file.
 */
#include "updater/archive_install.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "system/errors.h"
#include "tar_archive.h"
#include "updater/updater.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TarEntry;
using Kind = TarEntry::Kind;

// Every path under `root` with what it is: a file's bytes and mode, a link's target, a folder.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not follow links to folders by default, so a link out of the tree is listed
  // as an entry and the walk stays under the root.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().lexically_relative(root).string();
    // Links are asked for first because is_directory follows them: a link to a folder would
    // otherwise be recorded as "folder" and its target lost.
    if (it->is_symlink()) {
      out[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "folder";
    } else {
      struct stat info {};
      ::stat(it->path().c_str(), &info);
      // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The
      // number is printed in decimal, so 0755 reads as 493 and 0644 as 420.
      out[name] = std::to_string(info.st_mode & 07777) + " " + testsupport::read_file(it->path());
    }
  }
  return out;
}

// An installed app as an update finds it. The temporary folder must stay declared before the
// bundle path, which is built from it; "victim" lies beside the bundle as the target for names and
// links that climb out.
struct InstalledTree {
  testsupport::TempDir folder;
  fs::path bundle = folder / "Vellumo";
  InstalledTree() {
    folder.script("Vellumo/Vellumo", "echo old\n");
    folder.write("Vellumo/resources/data.txt", "old data");
    folder.write("victim", "outside the app");
  }
};

const std::string kNewApp = testsupport::executable_for_this_machine("new");
// Accepts whatever was staged, so the outcome of a test rests on the installer's own rules.
const vupdater::StagedCheck kAnyTree = [](const fs::path&) {};

// Bytes that gzip can hardly shrink, the same in each run because the seed is fixed.
std::string incompressible(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// Names come with a leading "./" and folders with a trailing slash, and both must vanish from the
// installed paths. The symlink's target counts from its own folder, the hard link's from the root
// of the archive.
TEST(ArchiveInstall, ReplacesTheFolderWithTheArchivesTree) {
  InstalledTree tree;
  const auto archive = testsupport::gzip_tar({
      {"./", Kind::folder, "", 0755},
      {"./Vellumo", Kind::file, kNewApp, 0755},
      {"./resources/", Kind::folder, "", 0755},
      {"./resources/data.txt", Kind::file, "new data"},
      {"./resources/current", Kind::symlink, "data.txt"},
      {"./resources/same", Kind::hardlink, "resources/data.txt"},
  });
  vupdater::install_archive(archive, tree.bundle, "Vellumo", kAnyTree);
  // The hard link appears as an ordinary file with the same bytes and mode, since a second name
  // for a file looks no different from the first.
  const std::map<std::string, std::string> expected{
      {"Vellumo", "folder"},
      {"Vellumo/Vellumo", "493 " + kNewApp},
      {"Vellumo/resources", "folder"},
      {"Vellumo/resources/data.txt", "420 new data"},
      {"Vellumo/resources/current", "link data.txt"},
      {"Vellumo/resources/same", "420 new data"},
      {"victim", "420 outside the app"},
  };
  EXPECT_EQ(snapshot(tree.folder.path()), expected);  // nothing left beside it either
}

// The check sees the whole new tree while the old one is still in place; its refusal is the install's.
TEST(ArchiveInstall, TheStagedTreeIsCheckedBeforeTheSwapAndARefusalLeavesTheFolder) {
  // The archive has no entry for "resources" itself, yet the staged tree below must show it: the
  // installer makes missing parent folders.
  const auto archive = testsupport::gzip_tar(
      {{"Vellumo", Kind::file, kNewApp, 0755}, {"resources/data.txt", Kind::file, "new data"}});
  for (const bool refuse : {false, true}) {
    InstalledTree tree;
    const auto before = snapshot(tree.folder.path());
    std::map<std::string, std::string> seen;
    const auto check = [&](const fs::path& staged) {
      seen = snapshot(staged);
      // Reading the old file from inside the check proves that the swap has not happened yet.
      EXPECT_EQ(testsupport::read_file(tree.bundle / "resources/data.txt"), "old data");
      if (refuse) throw vsys::RuntimeError("The tree is not one to install.");
    };
    if (refuse) {
      // The exception of the check has to come through with its own type and text, not wrapped in
      // another error.
      EXPECT_EQ(testsupport::error_of([&] { vupdater::install_archive(archive, tree.bundle, "Vellumo", check); }),
                "RuntimeError: The tree is not one to install.");
      EXPECT_EQ(snapshot(tree.folder.path()), before);
    } else {
      vupdater::install_archive(archive, tree.bundle, "Vellumo", check);
      EXPECT_EQ(testsupport::read_file(tree.bundle / "resources/data.txt"), "new data");
    }
    const std::map<std::string, std::string> staged{
        {"Vellumo", "493 " + kNewApp}, {"resources", "folder"}, {"resources/data.txt", "420 new data"}};
    EXPECT_EQ(seen, staged);
  }
}

TEST(ArchiveInstall, HostileOrBrokenArchivesLeaveEverythingAsItWas) {
  const std::string app = kNewApp;
  // Used only cut short. The big file keeps its size under compression, so dropping the last third
  // loses real file data and not just padding.
  const auto good = testsupport::gzip_tar({{"Vellumo", Kind::file, app, 0755},
                                           {"resources/big.bin", Kind::file, incompressible(256 * 1024)},
                                           {"resources/last.txt", Kind::file, "last"}});
  struct Case {
    const char* name;
    std::string archive;
  };
  // Where a bad entry is the point, a sound app comes with it, so the refusal must be due to that
  // entry. In "link out through a link", "d/up" leads to the root of the tree, which is still
  // inside. "d/up/.." looks like "d" as text, but followed on disk it goes from that root to its
  // parent, so comparing names alone would let it pass.
  const Case cases[] = {
      {"parent folder", testsupport::gzip_tar({{"Vellumo", Kind::file, app}, {"../evil", Kind::file, "x"}})},
      {"climbing back out", testsupport::gzip_tar({{"Vellumo", Kind::file, app}, {"a/../../evil", Kind::file, "x"}})},
      {"absolute name", testsupport::gzip_tar({{"Vellumo", Kind::file, app}, {"/tmp/vellumo-evil", Kind::file, "x"}})},
      {"link out", testsupport::gzip_tar({{"Vellumo", Kind::file, app}, {"out", Kind::symlink, "../victim"}})},
      {"absolute link", testsupport::gzip_tar({{"Vellumo", Kind::file, app}, {"out", Kind::symlink, "/etc"}})},
      {"link out through a link",
       testsupport::gzip_tar(
           {{"Vellumo", Kind::file, app}, {"d/up", Kind::symlink, ".."}, {"out", Kind::symlink, "d/up/.."}})},
      {"writing through a link",
       testsupport::gzip_tar({{"Vellumo", Kind::file, app}, {"d", Kind::symlink, ".."}, {"d/evil", Kind::file, "x"}})},
      {"hard link out", testsupport::gzip_tar({{"Vellumo", Kind::file, app}, {"h", Kind::hardlink, "../victim"}})},
      {"no app in it", testsupport::gzip_tar({{"resources/data.txt", Kind::file, "x"}})},
      {"not an archive", "plain bytes, not gzip"},
      {"cut short", good.substr(0, good.size() * 2 / 3)},
  };
  for (const auto& c : cases) {
    InstalledTree tree;
    const auto before = snapshot(tree.folder.path());
    EXPECT_THROW(vupdater::install_archive(c.archive, tree.bundle, "Vellumo", kAnyTree), vsys::Error) << c.name;
    EXPECT_EQ(snapshot(tree.folder.path()), before) << c.name;
  }
  // The absolute name aims outside the temporary folder, where the snapshots cannot see it.
  EXPECT_FALSE(fs::exists("/tmp/vellumo-evil"));
}

// A signed archive of the right name can still hold another machine's app; it would install and
// never start again.
TEST(ArchiveInstall, AnAppThatIsNoProgramForThisMachineIsASignatureFailureAndLeavesTheFolder) {
  std::string thirty_two_bit = kNewApp;
  // Flips the class to the one this machine's program does not have, so the case holds on 32-bit
  // and 64-bit hosts alike.
  thirty_two_bit[EI_CLASS] = thirty_two_bit[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
  std::string big_endian = kNewApp;
  big_endian[EI_DATA] = ELFDATA2MSB;
  std::string object_file = kNewApp;
  // The file type is the 16-bit field right after the 16 identification bytes. ET_REL is 1, stored
  // low byte first as 1, 0.
  object_file[16] = ET_REL;
  object_file[17] = 0;
  const struct {
    const char* name;
    std::string app;
  } cases[] = {
      {"another machine's", testsupport::executable_for_another_machine("new")},
      {"of the other class", thirty_two_bit},
      {"of the other byte order", big_endian},
      {"an object file", object_file},
      {"a script", "#!/bin/sh\necho new\n"},
      {"only the start of a header", kNewApp.substr(0, 12)},
  };
  // The last case holds 12 bytes, fewer than the 16 of the identification alone, so the length has
  // to be checked before any later header field is read.
  for (const auto& c : cases) {
    InstalledTree tree;
    const auto before = snapshot(tree.folder.path());
    try {
      vupdater::install_archive(testsupport::gzip_tar({{"Vellumo", Kind::file, c.app, 0755}}), tree.bundle, "Vellumo",
                                kAnyTree);
      ADD_FAILURE() << c.name << " installed";
    } catch (const vupdater::UpdaterError& error) {
      // The kind is pinned as well as the refusal, because callers can tell signature failures
      // from others through is_signature_failure.
      EXPECT_EQ(error.failure(), vupdater::UpdaterFailure::signature_platform) << c.name;
      EXPECT_TRUE(error.is_signature_failure()) << c.name;
    }
    EXPECT_EQ(snapshot(tree.folder.path()), before) << c.name;
  }
}

}  // namespace
