/*
 * Checks who owns the cache folders on disk and which archives a cache keeps. An archive goes from
 * begin through append to commit, and only then can get return it for the same video and settings.
 * An entry limit and a byte budget bound what stays, while a retention batch pins the archives it
 * touches until the pins are replaced or released. Many checks look at the files themselves,
 * because a held archive pointer outlives an eviction and the file does not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>

#include "system/env.h"
#include "system/errors.h"
#include "system/process.h"
#include "system/runtime_dir.h"
#include "testsupport.h"
#include "video_detection_cache.h"

namespace {

namespace fs = std::filesystem;
namespace detail = veilcore::video_detection_cache_detail;
using testsupport::expect_error;
using veilcore::Json;
using veilcore::VideoDetectionCache;
using ArchivePtr = VideoDetectionCache::ArchivePtr;

// Single-digit frames with this record give lines of equal length, which the byte budget tests
// count on.
const Json ONE_FACE = Json::array({{{"face_id", 0}, {"bbox", {1, 2, 3, 4}}, {"track_id", 1}}});

// Begins, fills and commits one archive for (video, settings).
ArchivePtr store(VideoDetectionCache& cache, const std::string& video, const std::string& settings = "det") {
  auto archive = cache.begin(video, settings);
  archive->append(0, ONE_FACE);
  return cache.commit(archive);
}

bool on_disk(const ArchivePtr& archive) { return fs::exists(archive->path()); }

// Asking is a use: get makes the archive the most recently used one, and inside a batch it marks
// the archive as touched. on_disk has no such effect, so the choice between the two matters in the
// eviction tests.
bool cached(VideoDetectionCache& cache, const std::string& video, const std::string& settings = "det") {
  return cache.get(video, settings) != nullptr;
}

void set_mtime(const fs::path& path, double seconds) {
  // Sets access and modification time alike, in whole seconds; a fraction is cut off. lutimes
  // would change a link itself and not its target.
  const struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

using testsupport::dead_pid;

TEST(DetectionCacheFolders, ProcessIsAliveAnswersConservatively) {
  // In kill(), 0 and negative numbers stand for process groups, so neither can name an owner.
  EXPECT_FALSE(detail::process_is_alive(0));
  EXPECT_FALSE(detail::process_is_alive(-5));
  EXPECT_TRUE(detail::process_is_alive(::getpid()));
  // Process 1 usually belongs to another user. Not being allowed to signal a process must not be
  // read as the process being gone.
  EXPECT_TRUE(detail::process_is_alive(1));
  EXPECT_FALSE(detail::process_is_alive(dead_pid()));
}

TEST(DetectionCacheFolders, TheSweepRemovesOnlyDayOldFoldersOfOwnersThatAreGone) {
  testsupport::TempDir dir;
  // A fixed clock handed to the sweep, so the ages below are exact to the second.
  const double now = 2'000'000'000.0;
  const long long dead = dead_pid();
  auto owned = [&](const std::string& name, const std::string& owner) {
    dir.write("root/" + name + "/.owner.json", owner);
    dir.write("root/" + name + "/vellumo-video-detections-x.jsonl", "{}\n");
  };
  auto owner = [&](long long pid, double created_at) {
    return "{\"pid\":" + std::to_string(pid) + ",\"created_at\":" + std::to_string(created_at) + "}";
  };
  // Exactly 86400 seconds, one day, is old enough. The next folder is one second younger and
  // stays, although its owner is just as dead.
  owned("worker-dead-day-old", owner(dead, now - 86400));
  owned("worker-dead-young", owner(dead, now - 86399));
  // Created at 0, so very old, but the owner still runs: age alone never removes an owned folder.
  owned("worker-own-process", owner(::getpid(), 0));
  owned("worker-other-user", owner(1, 0));
  // Numbers given as text are accepted, even with spaces around them: " 12.5 " counts as 12.5, and
  // the folder is removed.
  owned("worker-string-members", "{\"pid\":\"" + std::to_string(dead) + "\",\"created_at\":\" 12.5 \"}");
  // From here on the owner files cannot be understood. Such a folder is kept, and is not treated
  // like one without an owner file.
  owned("worker-empty-list", "[]");
  owned("worker-not-json", "not json");
  owned("worker-letters-pid", "{\"pid\":\"abc\",\"created_at\":0}");
  // The number is larger than a 32-bit process id can hold. Cut down to fit, it could name some
  // unrelated process.
  owned("worker-huge-pid", "{\"pid\":99999999999,\"created_at\":0}");
  // Without an owner file the folder's own modification time decides: 90000 seconds is over a day,
  // the 3600 of the next one is not.
  dir.mkdir("root/worker-no-owner-old");
  set_mtime(dir / "root/worker-no-owner-old", now - 90000);
  dir.mkdir("root/worker-no-owner-new");
  set_mtime(dir / "root/worker-no-owner-new", now - 3600);
  // As old as can be, but without the worker- prefix, so the sweep has to leave it alone.
  dir.mkdir("root/other-old");
  set_mtime(dir / "root/other-old", 0);
  dir.write("root/worker-a-file", "x");
  dir.mkdir("elsewhere");
  set_mtime(dir / "elsewhere", 0);
  // The link has the right prefix and leads to an old folder. Following it would delete something
  // outside the root.
  fs::create_directory_symlink(dir / "elsewhere", dir / "root/worker-link");

  detail::cleanup_stale_cache_directories(dir / "root", now);

  const std::set<std::string> removed = {"worker-dead-day-old", "worker-string-members", "worker-no-owner-old"};
  for (const auto& entry : fs::directory_iterator(dir / "root")) {
    EXPECT_FALSE(removed.contains(entry.path().filename().string())) << entry.path();
  }
  for (const char* kept : {"worker-dead-young", "worker-own-process", "worker-other-user", "worker-empty-list",
                           "worker-not-json", "worker-letters-pid", "worker-huge-pid", "worker-no-owner-new",
                           "other-old", "worker-a-file", "worker-link"}) {
    // symlink_status looks at the link itself, so worker-link is checked as an entry of its own;
    // its target is checked after the loop.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "root" / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
  // A root that does not exist yet is normal on a first run and must not throw.
  EXPECT_NO_THROW(detail::cleanup_stale_cache_directories(dir / "missing", now));
}

TEST(DetectionCacheFolders, EachCacheOwnsAWorkerFolderWithAnOwnerFileUntilClosed) {
  testsupport::TempDir dir;
  VideoDetectionCache first(4, dir / "root");
  VideoDetectionCache second(4, dir / "root");  // its sweep leaves the first folder alone
  EXPECT_NE(first.directory(), second.directory());
  ASSERT_TRUE(fs::is_directory(first.directory()));
  // Both caches share one process id, so the 32 hex digits are what keeps their folders apart.
  const std::regex name("worker-" + std::to_string(::getpid()) + "-[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(first.directory().filename().string(), name)) << first.directory();
  EXPECT_EQ(first.directory().parent_path(), dir / "root");

  const std::string owner = testsupport::read_file(first.directory() / ".owner.json");
  // The owner file is compact JSON, and created_at has to carry a decimal point.
  EXPECT_TRUE(std::regex_match(owner, std::regex("\\{\"pid\":" + std::to_string(::getpid()) +
                                                 ",\"created_at\":[0-9]+\\.[0-9]+\\}")))
      << owner;
  const double created_at = Json::parse(owner)["created_at"];
  // Allows a minute between the two clock readings, so a slow machine does not fail the test.
  EXPECT_NEAR(created_at, static_cast<double>(::time(nullptr)), 60);
  struct stat st {};
  ASSERT_EQ(::stat(first.directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto archive = store(first, "video");
  EXPECT_EQ(archive->path().parent_path(), first.directory());
  first.close();
  // Closing twice is allowed and does nothing more.
  first.close();
  EXPECT_FALSE(fs::exists(first.directory()));
  EXPECT_FALSE(on_disk(archive));
  EXPECT_TRUE(fs::exists(second.directory()));
  // After close, calls that would start new work throw, while lookups and cleanup calls quietly do
  // nothing. Shutdown code can therefore run them in any order.
  EXPECT_EQ(first.get("video", "det"), nullptr);
  expect_error<vsys::RuntimeError>([&] { first.begin("video", "det"); }, "Video detection cache is closed.");
  expect_error<vsys::RuntimeError>([&] { first.begin_retention_batch(1); }, "Video detection cache is closed.");
  EXPECT_NO_THROW(first.discard(archive));
  EXPECT_NO_THROW(first.finish_retention_batch(true));
  EXPECT_NO_THROW(first.release_retained_batch());
}

TEST(DetectionCacheFolders, TheDefaultRootIsPrivateAndRefusedWhenSomeoneElseMadeIt) {
  testsupport::TempDir dir;
  // This test program resolves the private runtime folder here first. Where an earlier test of
  // the same process did, the folder is the one every run of this user shares, which what follows
  // would plant and open to all: the test stops short of it.
  vsys::env::ScopedVar runtime("XDG_RUNTIME_DIR", dir.path().string());
  const fs::path root = detail::detection_cache_root();
  EXPECT_EQ(root, vsys::private_runtime_dir() / "video-detection-cache");
  ASSERT_EQ(root.parent_path(), dir / "Vellumo");
  struct stat st {};
  // lstat does not follow links, so the mode is that of the root entry itself.
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // The inner block destroys the cache before its root is removed and replaced below.
    VideoDetectionCache cache(8);
    EXPECT_EQ(cache.directory().parent_path(), root);
    EXPECT_EQ(cache.begin("v", "d")->directory(), cache.directory());
  }

  fs::remove_all(root);
  dir.mkdir("planted");
  // A link in the place of the root would send the cache files to a folder of somebody else's
  // choice, so it must be refused and not followed.
  fs::create_directory_symlink(dir / "planted", root);
  EXPECT_THROW(VideoDetectionCache(8), vsys::PermissionError);
  fs::remove(root);
  fs::create_directory(root);
  // Set in a separate step, because create_directory applies the umask and might not give 0777.
  fs::permissions(root, fs::perms(0777));
  EXPECT_THROW(detail::detection_cache_root(), vsys::PermissionError);
}

TEST(VideoDetectionCache, LimitsAreCheckedBeforeAnyFolderIsMade) {
  testsupport::TempDir dir;
  const fs::path root = dir / "root";
  expect_error<vsys::ValueError>([&] { VideoDetectionCache(0, root); }, "max_entries must be at least 1.");
  // A boolean is a type error and must not count as 1; the fractional 2.5 is a value error.
  expect_error<vsys::TypeError>([&] { VideoDetectionCache(true, root); }, "max_entries must be an integer.");
  expect_error<vsys::ValueError>([&] { VideoDetectionCache(2.5, root); }, "max_entries must be an integer.");
  // Zero does not mean unlimited. That is asked for with null, as in the cache below.
  expect_error<vsys::ValueError>([&] { VideoDetectionCache(2, root, 0); }, "max_bytes must be at least 1 when provided.");
  // The four refused constructors must leave nothing behind, not even the root.
  EXPECT_FALSE(fs::exists(root));
  VideoDetectionCache cache(2.0, root, nullptr);
  EXPECT_EQ(cache.max_entries(), 2);
  EXPECT_EQ(cache.max_bytes(), std::nullopt);
  // Leaving the argument out gives the default budget, unlike passing null, which gives none.
  EXPECT_EQ(VideoDetectionCache(1, root).max_bytes(), veilcore::DEFAULT_MAX_CACHE_BYTES);
}

TEST(VideoDetectionCache, ArchivedDetectionsAreReusedByALaterJob) {
  testsupport::TempDir dir;
  VideoDetectionCache cache(8, dir.path());
  auto pending = cache.begin("video.mp4", "settings-1");
  pending->append(0, ONE_FACE);
  pending->append(3, Json::array());
  EXPECT_EQ(cache.get("video.mp4", "settings-1"), nullptr);  // pending archives are invisible
  // Commit hands back the archive it was given and also finishes it.
  EXPECT_EQ(cache.commit(pending), pending);
  EXPECT_TRUE(pending->finished());

  const auto reused = cache.get("video.mp4", "settings-1");
  ASSERT_EQ(reused, pending);
  const auto frame = reused->lookup(2);
  ASSERT_TRUE(frame);
  // Frames 0 and 3 were sampled, so a request for 2 falls back to 0.
  EXPECT_EQ(frame->frame_index, 0);
  EXPECT_EQ(frame->detections, ONE_FACE.get<std::vector<Json>>());
  EXPECT_EQ(cache.get("video.mp4", "settings-2"), nullptr);

  fs::remove(reused->path());  // gone from outside: the entry goes too
  EXPECT_EQ(cache.get("video.mp4", "settings-1"), nullptr);
}

TEST(VideoDetectionCache, CommitReplacesAnEarlierArchiveOfTheSameKey) {
  testsupport::TempDir dir;
  VideoDetectionCache cache(8, dir.path());
  const auto first = store(cache, "a");
  const auto second = store(cache, "a");
  EXPECT_TRUE(first->deleted());
  EXPECT_FALSE(on_disk(first));
  EXPECT_EQ(cache.get("a", "det"), second);
  // Committing the stored archive again must not treat it as its own predecessor, which would
  // delete the file just kept.
  EXPECT_EQ(cache.commit(second), second);
  EXPECT_TRUE(on_disk(second));
  expect_error<vsys::RuntimeError>([&] { cache.commit(first); }, "Cannot commit a deleted video detection archive.");
  // The refused commit leaves the current entry for the same key in place.
  EXPECT_EQ(cache.get("a", "det"), second);
}

TEST(VideoDetectionCache, EvictsTheLeastRecentlyUsedArchive) {
  testsupport::TempDir dir;
  VideoDetectionCache single(1, dir / "one");
  const auto a = store(single, "a");
  const auto b = store(single, "b");
  EXPECT_FALSE(on_disk(a));
  EXPECT_TRUE(on_disk(b));

  VideoDetectionCache cache(2, dir / "two");
  const auto a2 = store(cache, "a");
  const auto b2 = store(cache, "b");
  // This lookup is part of the setup: it makes "a" more recent than "b", so "b" is the one that
  // goes when "c" arrives.
  EXPECT_TRUE(cached(cache, "a"));
  const auto c2 = store(cache, "c");
  EXPECT_FALSE(on_disk(b2));
  EXPECT_FALSE(cached(cache, "b"));
  EXPECT_TRUE(cached(cache, "a") && cached(cache, "c"));
}

TEST(VideoDetectionCache, TheByteBudgetEvictsEvenTheArchiveJustCommitted) {
  testsupport::TempDir dir;
  // Ten bytes are less than a single line takes, so no archive can fit.
  VideoDetectionCache cache(8, dir.path(), 10);
  EXPECT_TRUE(store(cache, "a")->deleted());
  // Pins protect against the entry limit, not against the byte budget, so the batch does not save
  // the archive.
  cache.begin_retention_batch(3);
  const auto in_batch = store(cache, "b");
  EXPECT_TRUE(in_batch->deleted());
  EXPECT_FALSE(on_disk(in_batch));
  cache.finish_retention_batch(true);
}

TEST(VideoDetectionCache, AGrowingArchiveKeepsTheByteBudgetBeforeItIsCommitted) {
  testsupport::TempDir dir;
  // Measured with a separate cache and not written as a number, so the budget follows any change
  // of the line format.
  std::uint64_t line = 0;
  {
    VideoDetectionCache probe(8, dir / "probe");
    auto archive = probe.begin("x", "det");
    archive->append(0, ONE_FACE);
    line = archive->size_bytes();
  }
  ASSERT_GT(line, 0u);
  // Room for four lines. "a" and "b" take one each, so the pending archive can grow to two before
  // something has to go.
  VideoDetectionCache cache(8, dir / "cache", static_cast<std::int64_t>(4 * line));
  const auto a = store(cache, "a");
  const auto b = store(cache, "b");
  const auto pending = cache.begin("c", "det");
  // Lines appended to the pending archive, and what is still on disk afterwards.
  const struct {
    bool fits;
    bool a_kept;
    bool b_kept;
  } steps[] = {{true, true, true}, {true, true, true}, {true, false, true}, {true, false, false}, {false, false, false}};
  // At three pending lines the sum is 3 + 2 = 5, so "a", the oldest, is deleted; at four "b"
  // follows. At five lines the pending archive alone is over the budget, nothing is left to evict,
  // and the answer is false.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i + 1);
    pending->append(static_cast<std::int64_t>(i), ONE_FACE);
    EXPECT_EQ(cache.make_room_for(pending), steps[i].fits);
    EXPECT_EQ(on_disk(a), steps[i].a_kept);
    EXPECT_EQ(on_disk(b), steps[i].b_kept);
  }
  EXPECT_FALSE(cached(cache, "a"));
  cache.discard(pending);
  EXPECT_FALSE(on_disk(pending));
}

TEST(VideoDetectionCache, AFailedDeletionWaitsInTheBacklogAndEndsTheBytePhase) {
  testsupport::TempDir dir;
  VideoDetectionCache probe(8, dir / "probe");
  const auto size = fs::file_size(store(probe, "x")->path());
  // One archive fits, two do not.
  VideoDetectionCache cache(8, dir / "cache", size + 1);
  const auto a = store(cache, "a");
  // A folder in place of the file cannot be removed as a file.
  const fs::path stuck = a->path();
  fs::remove(stuck);
  // The content matters: an empty folder could still be removed, as the later part of the test
  // shows.
  fs::create_directories(stuck / "blocker");
  const auto b = store(cache, "b");
  const auto c = store(cache, "c");  // over budget: "a" is the victim and its deletion fails
  EXPECT_FALSE(cached(cache, "a"));
  EXPECT_TRUE(fs::exists(stuck));
  // Together they take twice the size against a budget of size + 1. They stay because the failed
  // deletion stops the pass; otherwise one stuck file would cost every other archive.
  EXPECT_TRUE(on_disk(b) && on_disk(c));

  // Leaves an empty folder, which the next attempt can remove.
  fs::remove(stuck / "blocker");
  const auto d = store(cache, "d");  // the next pass retries the backlog first
  EXPECT_FALSE(fs::exists(stuck));
  // With the backlog cleared the budget applies again, and only the newest archive fits.
  EXPECT_FALSE(on_disk(b) || on_disk(c));
  EXPECT_TRUE(on_disk(d));
}

TEST(VideoDetectionCache, ABatchKeepsEveryArchiveItTouchedUntilReleased) {
  testsupport::TempDir dir;
  // The limit is one entry, so whatever else survives below does so because of its pin.
  VideoDetectionCache cache(1, dir.path());
  cache.begin_retention_batch(5);
  expect_error<vsys::RuntimeError>([&] { cache.begin_retention_batch(2); },
                                   "A video detection cache retention batch is already active.");
  std::vector<ArchivePtr> batch;
  for (const char* video : {"v1", "v2", "v3", "v4", "v5"}) batch.push_back(store(cache, video));
  cache.finish_retention_batch(true);
  for (const auto& archive : batch) EXPECT_TRUE(on_disk(archive));
  // This second call must not be taken for an empty full batch, which would drop the pins.
  cache.finish_retention_batch(true);  // no batch runs: nothing changes
  for (const auto& archive : batch) EXPECT_TRUE(on_disk(archive));

  cache.release_retained_batch();
  int left = 0;
  for (const auto& archive : batch) left += on_disk(archive);
  // Releasing applies the limit of one at once, without waiting for another commit; the newest
  // archive stays.
  EXPECT_EQ(left, 1);
  EXPECT_TRUE(on_disk(batch.back()));
  expect_error<vsys::ValueError>([&] { cache.begin_retention_batch(0); }, "expected_entries must be at least 1.");
}

TEST(VideoDetectionCache, BatchesReplaceKeepOrMergeTheirPins) {
  testsupport::TempDir dir;
  VideoDetectionCache cache(1, dir.path());
  cache.begin_retention_batch(2);
  store(cache, "a");
  store(cache, "b");
  cache.finish_retention_batch(true);

  // An interrupted batch keeps the earlier pins and adds what it committed.
  cache.begin_retention_batch(2);
  store(cache, "c");
  // False marks the batch as not completed. The pins become "a", "b" and "c", three archives under
  // a limit of one.
  cache.finish_retention_batch(false);
  EXPECT_TRUE(cached(cache, "a") && cached(cache, "b") && cached(cache, "c"));

  // A reused archive counts as touched; a full batch replaces the pins.
  cache.begin_retention_batch(2);
  // The lookup itself is the touch that carries "a" into the new pins.
  EXPECT_TRUE(cached(cache, "a"));
  store(cache, "d");
  cache.finish_retention_batch(true);
  store(cache, "e");  // unpinned newcomer within the normal allowance of one
  EXPECT_TRUE(cached(cache, "a") && cached(cache, "d") && cached(cache, "e"));
  // The new pins are "a" and "d". Among the unpinned ones only one may stay, and "e" is the most
  // recent.
  EXPECT_FALSE(cached(cache, "b") || cached(cache, "c"));
}

TEST(VideoDetectionCache, NewDetectionSettingsInABatchMakeTheOlderArchiveObsolete) {
  // The outcome must be the same whether the batch is completed or interrupted.
  for (const bool completed : {true, false}) {
    SCOPED_TRACE(completed);
    testsupport::TempDir dir;
    VideoDetectionCache cache(8, dir.path());
    const auto old_settings = store(cache, "video", "old");
    // Same video with other settings is a different key, so this commit replaces nothing.
    const auto outside = store(cache, "video", "other");  // outside a batch both stay
    EXPECT_TRUE(on_disk(old_settings) && on_disk(outside));
    cache.begin_retention_batch(1, true);
    const auto fresh = store(cache, "video", "new");
    cache.finish_retention_batch(completed);
    // Both go although the limit of eight has room, so this is not eviction: the new settings
    // replace each older archive of the same video.
    EXPECT_FALSE(on_disk(old_settings) || on_disk(outside));
    EXPECT_TRUE(cached(cache, "video", "new"));
  }
}

TEST(VideoDetectionCache, DiscardDeletesPendingAndCommittedArchives) {
  testsupport::TempDir dir;
  VideoDetectionCache cache(8, dir.path());
  auto pending = cache.begin("a", "det");
  pending->append(0, ONE_FACE);
  // Kept as a copy, so the file can still be checked after the archive is deleted.
  const fs::path partial = pending->path();
  cache.discard(pending);
  EXPECT_TRUE(pending->deleted());
  EXPECT_FALSE(fs::exists(partial));

  const auto committed = store(cache, "b");
  cache.discard(committed);
  EXPECT_FALSE(on_disk(committed));
  // The entry has to go along with the file, or get would hand out a deleted archive.
  EXPECT_FALSE(cached(cache, "b"));
}

}  // namespace
