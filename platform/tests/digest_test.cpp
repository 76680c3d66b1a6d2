#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "system/errors.h"
#include "system/file_read.h"
#include "system/sha256.h"
#include "testsupport.h"

TEST(Sha256, KnownDigestsInLowerCaseHex) {
  EXPECT_EQ(vsys::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(vsys::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileDigestStreamsAcrossBlocks) {
  testsupport::TempDir dir;
  std::string bytes(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  const auto path = dir.write("big.bin", bytes);
  EXPECT_EQ(vsys::sha256_file_hex(path), vsys::sha256_hex(bytes));
  EXPECT_EQ(vsys::read_file_bytes(path), bytes);
}

TEST(FileRead, FailuresNameTheFileAndKeepTheirKind) {
  testsupport::TempDir dir;
  EXPECT_THROW(vsys::read_file_bytes(dir / "missing"), vsys::FileNotFoundError);
  try {
    vsys::sha256_file_hex(dir.path());
    FAIL() << "reading a folder must fail";
  } catch (const vsys::OSError& error) {
    EXPECT_NE(std::string(error.what()).find(dir.path().string()), std::string::npos);
  }
}

// Nothing that is no regular file is read or waited on: a FIFO without a writer would block the
// open for good, and a device may never end.
TEST(FileRead, OnlyRegularFilesAreReadAndNothingElseWaits) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  dir.mkdir("folder");
  dir.write("regular", "bytes");
  std::filesystem::create_symlink(dir / "regular", dir / "link");
  for (const char* name : {"fifo", "zero", "folder"}) {
    SCOPED_TRACE(name);
    testsupport::expect_error<vsys::OSError>([&] { vsys::read_file_bytes(dir / name); },
                                             "Could not read " + (dir / name).string() + ": it is not a regular file");
  }
  EXPECT_EQ(vsys::read_file_bytes(dir / "link"), "bytes") << "a link to a regular file is read";
}

// The size is the descriptor's, taken at the open, and a bounded read stops at its bound even
// where the file holds more than it said: a kernel file says 0 and goes on.
TEST(FileRead, ABoundedReadStopsAtItsBoundWhateverTheFileSaysOfItsSize) {
  testsupport::TempDir dir;
  const auto path = dir.write("regular", "0123456789");
  vsys::ReadOnlyFile file(path);
  EXPECT_EQ(file.size(), 10u);
  std::filesystem::resize_file(path, 1 << 20);  // grown after the open
  EXPECT_EQ(file.size(), 10u);
  EXPECT_EQ(file.read_up_to(4), "0123");
  EXPECT_EQ(file.read_up_to(6), "456789");
  EXPECT_EQ(file.read_up_to(1 << 21).size(), (1u << 20) - 10);

  vsys::ReadOnlyFile status("/proc/self/status");
  EXPECT_EQ(status.size(), 0u);
  EXPECT_EQ(status.read_up_to(16).size(), 16u);
}
