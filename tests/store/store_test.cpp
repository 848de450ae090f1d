/*
 * Drives a store on a real temporary directory and checks what downloads return, which names are
 * left in the directory and how errors read. An upload is written to the id plus ".tmp-" and a
 * drawn number, then renamed to the id, while an entry apart from the file holds the content type.
 * Many tests fix the drawn numbers, so temporary names and error texts can be compared exactly.
 * The body's onRead hook looks at the directory, or starts a second upload, in the middle of the
 * first. Expiry tests move a fake clock by hand, while the others use a time to live that outlasts
 * them.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/store/fake_clock.h"
#include "tests/store/store_support.h"

namespace cribwell::testing {
namespace {

using namespace std::chrono_literals;
using Artifact = std::pair<std::string, std::string>;
using Names = std::vector<std::string>;

class StoreTest : public ::testing::Test {
 protected:
  // Declared before the store, whose initializer needs the path.
  TempDir dir;
  // With an hour to live nothing expires while a test runs, so a file that vanishes was removed
  // for another reason.
  Store store{dir.path(), 1h};
};

struct RoundTripCase {
  std::string name;
  std::string id;
  std::string body;
  // The most bytes one read of the body gives.
  std::size_t chunk;
};

TEST_F(StoreTest, PutThenGetGivesBodyAndContentType) {
  const RoundTripCase cases[] = {
      {"empty", "empty", "", 1},
      {"small", "build-42.tgz", "hello", 2},
      {"larger than the buffer, in odd chunks", "big", std::string(100'000, 'z') + "end", 7000},
      {"star stays in the temporary name", "a*b", "star", 16},
      {"128 characters", std::string(128, 'i'), "long", 16},
  };
  // One fixed number serves all the cases because publishing renames the temporary file, which
  // frees the name for the next upload.
  store.SetRandomForTesting([] { return 42u; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBody body(c.body, c.chunk);
    body.onRead = [&] {
      // Already true at the first read: the temporary file exists before any of the body has been
      // asked for, and the final name does not appear until the body has ended.
      ASSERT_EQ(ListDir(dir.path()), Names{c.id + ".tmp-42"});
      struct stat st{};
      ASSERT_EQ(::stat((dir / (c.id + ".tmp-42")).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600);
    };
    Result<std::int64_t> put = PutSync(store, c.id, body, "type/" + c.name);
    ASSERT_TRUE(put) << put.error().text;
    EXPECT_EQ(*put, static_cast<std::int64_t>(c.body.size()));
    EXPECT_EQ(Fetch(store, c.id), (Artifact{c.body, "type/" + c.name}));
    // Fetch reads its descriptor to the end, so this one finds the body only if Get hands out a
    // file positioned at the start again.
    EXPECT_EQ(Fetch(store, c.id), (Artifact{c.body, "type/" + c.name})) << "read twice";
    // Clears the directory for the next case, whose onRead expects its own temporary file and
    // nothing else. The store's entry stays, which does no harm as the ids differ.
    std::filesystem::remove(dir / c.id);
  }
}

TEST_F(StoreTest, GetOfUnknownIdFindsNothing) {
  EXPECT_FALSE(Open(store, "never-stored"));
}

TEST_F(StoreTest, ReuploadReplacesContentAndType) {
  struct Case {
    std::string name;
    std::string first;
    std::string second;
  };
  // A large old file is freed on the store's own thread; the new file's
  // size must not change which thread frees the old one.
  const Case cases[] = {
      {"small over small", "first", "second body"},
      {"large over small", "first", std::string(3 << 20, 's') + "end"},
      {"large over large", std::string(2 << 20, 'f'), std::string(3 << 20, 's') + "end"},
      {"small over large", std::string(2 << 20, 'f'), "second body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PutSync(store, "a", c.first, "text/plain"));
    // Held open across the second upload, so the old file loses its name while a descriptor still
    // refers to it.
    std::optional<StoredArtifact> reading = Open(store, "a");
    ASSERT_TRUE(PutSync(store, "a", c.second, "application/json"));
    EXPECT_EQ(Fetch(store, "a"), (Artifact{c.second, "application/json"}));
    EXPECT_EQ(ListDir(dir.path()), Names{"a"});
    ASSERT_TRUE(reading);
    EXPECT_EQ(ReadAll(reading->file), c.first) << "a download already open keeps the old content";
    // Must come before the wait below: as long as this test holds the removed file's descriptor,
    // RemovedFilesAllClosed would run to its limit and return false.
    store.Release(std::move(reading->file), static_cast<std::int64_t>(c.first.size()));
    EXPECT_TRUE(RemovedFilesAllClosed(dir.path()));
  }
}

// The replacement of a live artifact's file meets what others did to the
// storage directory like a rename onto it would.
TEST_F(StoreTest, ReuploadAfterTheFileWasChangedFromOutside) {
  store.SetRandomForTesting([] { return 9u; });
  ASSERT_TRUE(PutSync(store, "gone", "old", "text/old"));
  // With the file gone but the entry live, the upload has nothing to replace and must still
  // succeed.
  std::filesystem::remove(dir / "gone");
  ASSERT_TRUE(PutSync(store, "gone", "new", "text/new"));
  EXPECT_EQ(Fetch(store, "gone"), (Artifact{"new", "text/new"}));

  ASSERT_TRUE(PutSync(store, "dir", "old", "text/old"));
  std::filesystem::remove(dir / "dir");
  // A directory cannot be replaced by renaming a file onto it, so here the upload fails, leaves
  // the directory alone and removes its temporary file.
  std::filesystem::create_directory(dir / "dir");
  Result<std::int64_t> put = PutSync(store, "dir", "new", "text/new");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text, "rename " + (dir / "dir.tmp-9") + " " + (dir / "dir") + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "dir"));
  EXPECT_EQ(ListDir(dir.path()), (Names{"dir", "gone"}));
}

TEST_F(StoreTest, FailedBodyKeepsEarlierArtifactAndLeavesNoTempFile) {
  struct Case {
    std::string name;
    std::size_t chunk;
    // Bytes given before the read that fails. With 50'000 and chunks of 7000 at least eight reads
    // succeed first, so there is written data to discard; with 0 the very first read fails.
    std::size_t failAt;
  };
  const Case cases[] = {{"at once", 100, 0},
                        {"halfway, after several writes", 7000, 50'000},
                        {"after megabytes, freed on the store's thread", 64 << 10, 3 << 20}};
  ASSERT_TRUE(PutSync(store, "a", "old", "text/old"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBody body(std::string(4 << 20, 'n'), c.chunk, c.failAt);
    Result<std::int64_t> put = PutSync(store, "a", body, "text/new");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().text, "read body: connection reset by peer");
    EXPECT_EQ(Fetch(store, "a"), (Artifact{"old", "text/old"}));
    // The temporary file's name is gone by the time Put returns, but the descriptor of a large one
    // may be closed later, hence the wait that follows.
    EXPECT_EQ(ListDir(dir.path()), Names{"a"});
    EXPECT_TRUE(RemovedFilesAllClosed(dir.path()));
  }
}

TEST_F(StoreTest, FileSystemErrorsNameOperationPathAndReason) {
  struct Case {
    std::string name;
    std::string id;
    // Runs on the freshly emptied directory, just before the upload that must fail.
    std::function<void()> prepare;
    std::string error;
    // The names expected in the directory afterwards: what prepare put there and nothing of the
    // failed upload.
    Names left;
  };
  // The id alone fits the usual limit of 255 bytes for a name, but with ".tmp-7" it comes to 256,
  // so creating the temporary file is what fails.
  const std::string longId(250, 'n');
  const Case cases[] = {
      {"directory at the final name", "x", [&] { std::filesystem::create_directory(dir / "x"); },
       "rename " + (dir / "x.tmp-7") + " " + (dir / "x") + ": is a directory", {"x"}},
      {"name too long for the file system", longId, [] {},
       "open " + (dir / (longId + ".tmp-7")) + ": file name too long", {}},
      {"every temporary name taken",  "a", [&] { ASSERT_TRUE(PutSync(store, "a.tmp-7", "", "")); },
       "createtemp " + (dir / "a.tmp-*") + ": file already exists", {"a.tmp-7"}},
  };
  // Drawing 7 every time means a retry meets the same name again, which is how the last case runs
  // out of temporary names. Its prepare step is not caught by this, as it writes to a.tmp-7.tmp-7.
  store.SetRandomForTesting([] { return 7u; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    c.prepare();
    Result<std::int64_t> put = PutSync(store, c.id, "body", "text/plain");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().text, c.error);
    EXPECT_EQ(ListDir(dir.path()), c.left);
    // Open also fails the test on an error from Get, so this asks for a plain "not found", even
    // where a directory bears the id's name.
    EXPECT_FALSE(Open(store, c.id));
  }
}

TEST_F(StoreTest, MissingStorageDirectoryFailsAtCreation) {
  ASSERT_TRUE(PutSync(store, "kept", "x", "text/plain"));
  std::filesystem::remove_all(dir.path());
  store.SetRandomForTesting([] { return 3u; });
  Result<std::int64_t> put = PutSync(store, "new", "body", "text/plain");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text, "open " + (dir / "new.tmp-3") + ": no such file or directory");
  // The entry outlives the directory, but a missing file reads as not found and not as an error.
  EXPECT_FALSE(Open(store, "kept"));
  EXPECT_FALSE(Open(store, "new"));
}

TEST_F(StoreTest, FullFileSystemFailsTheWriteAndKeepsEarlierArtifact) {
  // Mounting needs privileges the test may not have, so it is skipped without them. The small file
  // system covers the temporary directory under the same path.
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << SystemReason(errno);
  }
  store.SetRandomForTesting([] { return 5u; });
  ASSERT_TRUE(PutSync(store, "a", "old", "text/old"));
  // 1 MiB cannot fit into 64 KiB, while chunks of 32 KiB let the upload get under way before space
  // runs out.
  MemoryBody body(std::string(1 << 20, 'f'), 32 * 1024);
  Result<std::int64_t> put = PutSync(store, "a", body, "text/new");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text, "write " + (dir / "a.tmp-5") + ": no space left on device");
  EXPECT_EQ(Fetch(store, "a"), (Artifact{"old", "text/old"}));
  EXPECT_EQ(ListDir(dir.path()), Names{"a"});
  ::umount2(dir.path().c_str(), MNT_DETACH);
}

TEST_F(StoreTest, FileDeletedFromOutsideIsNotFoundButEntryStays) {
  ASSERT_TRUE(PutSync(store, "a", "stored", "text/stored"));
  std::filesystem::remove(dir / "a");
  EXPECT_FALSE(Open(store, "a"));
  // The entry is still there: a file put back under the name is served
  // with the stored content type.
  { std::ofstream(dir / "a") << "put back"; }
  EXPECT_EQ(Fetch(store, "a"), (Artifact{"put back", "text/stored"}));
}

// An artifact whose file exists but cannot be opened is an error, not "not
// found": the caller must not tell a client that the artifact is gone.
TEST_F(StoreTest, OpenFailureOtherThanMissingFileIsAnError) {
  ASSERT_TRUE(PutSync(store, "a", "stored", "text/stored"));
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The limit is one above the highest descriptor allowed. If 0 to 6 are taken, dup returns 7, and
  // a limit of 7 leaves no number free for Get. The hard limit is kept so that the soft one can be
  // raised again.
  rlimit tight{static_cast<rlim_t>(::dup(0)), old.rlim_max};  // the lowest free descriptor
  ::close(static_cast<int>(tight.rlim_cur));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  Result<std::optional<StoredArtifact>> found = store.Get("a");
  // Restored before the result is checked, so that neither a failing check nor the Fetch below
  // runs short of descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "open " + (dir / "a") + ": too many open files");
  EXPECT_EQ(Fetch(store, "a"), (Artifact{"stored", "text/stored"}));
}

// Publishing an id that has the form of another upload's temporary name
// must move that upload's file aside, not publish or clobber it.
TEST_F(StoreTest, PublishingAnotherUploadsTempNameMovesItAside) {
  for (bool bodyFails : {false, true}) {
    SCOPED_TRACE(bodyFails ? "moved upload fails" : "moved upload succeeds");
    TempDir own;
    Store s(own.path(), 1h);
    // "a" writes a.tmp-17; "a.tmp-17" writes a.tmp-17.tmp-17; moving "a"
    // aside draws 99.
    s.SetRandomForTesting(Sequence({17, 17, 99}));
    const std::string bodyA(100'000, 'a');
    // Reads give at most 32 KiB, so the failure at 65536 bytes cannot come before the third read,
    // after the move made during the second.
    MemoryBody body(bodyA, 32 * 1024, bodyFails ? std::optional<std::size_t>(65536) : std::nullopt);
    int reads = 0;
    body.onRead = [&] {
      if (++reads != 2) return;
      ASSERT_EQ(ListDir(own.path()), Names{"a.tmp-17"});
      // PutSync runs an io_context of its own, so this upload is complete before the outer one's
      // read goes on.
      ASSERT_TRUE(PutSync(s, "a.tmp-17", "other", "type/other"));
      EXPECT_EQ(ListDir(own.path()), (Names{"a.tmp-17", "a.tmp-99"}));
      EXPECT_EQ(Fetch(s, "a.tmp-17"), (Artifact{"other", "type/other"}));
    };
    Result<std::int64_t> put = PutSync(s, "a", body, "type/a");
    EXPECT_EQ(Fetch(s, "a.tmp-17"), (Artifact{"other", "type/other"}));
    if (bodyFails) {
      EXPECT_FALSE(put);
      // The failed upload has to remove its file under the new name, a.tmp-99, and leave a.tmp-17,
      // which now belongs to the other artifact.
      EXPECT_EQ(ListDir(own.path()), Names{"a.tmp-17"});
    } else {
      ASSERT_TRUE(put) << put.error().text;
      // The whole body is there, including what was written after the file had been renamed under
      // the upload.
      EXPECT_EQ(Fetch(s, "a"), (Artifact{bodyA, "type/a"}));
      EXPECT_EQ(ListDir(own.path()), (Names{"a", "a.tmp-17"}));
    }
  }
}

TEST_F(StoreTest, LiveIdIsNeverUsedAsTempName) {
  // "a.tmp-17" is live although its file has gone; writing "a" there would
  // let a download meet a half-written file.
  store.SetRandomForTesting(Sequence({5, 17, 18}));
  ASSERT_TRUE(PutSync(store, "a.tmp-17", "x", "text/plain"));
  std::filesystem::remove(dir / "a.tmp-17");
  MemoryBody body("new");
  body.onRead = [&] {
    EXPECT_EQ(ListDir(dir.path()), Names{"a.tmp-18"});
    EXPECT_FALSE(Open(store, "a.tmp-17"));
  };
  ASSERT_TRUE(PutSync(store, "a", body, "text/plain"));
  EXPECT_EQ(ListDir(dir.path()), Names{"a"});
}

class ExpiryTest : public ::testing::Test {
 protected:
  static constexpr auto kTTL = 15min;
  // Declared before the store and so destroyed after it: a sleeper locks this clock's mutex in its
  // destructor.
  FakeClock clock;
  TempDir dir;
  Store store{dir.path(), kTTL, clock};
};

TEST_F(ExpiryTest, ExpiryRemovesEntryAndFileAndDownloadsDoNotExtendIt) {
  ASSERT_TRUE(PutSync(store, "a", "body", "text/plain"));
  // One nanosecond short of the deadline the artifact is still served; at the deadline itself it
  // is gone.
  clock.Advance(kTTL - 1ns);
  EXPECT_EQ(Fetch(store, "a"), (Artifact{"body", "text/plain"}));
  clock.Advance(1ns);
  EXPECT_FALSE(Open(store, "a"));
  EXPECT_EQ(ListDir(dir.path()), Names{});
  // Put back from outside: no entry serves it any more.
  { std::ofstream(dir / "a") << "stray"; }
  EXPECT_FALSE(Open(store, "a"));
}

TEST_F(ExpiryTest, ExpiryOfALargeArtifactFreesIt) {
  ASSERT_TRUE(PutSync(store, "big", std::string(2 << 20, 'b'), "application/octet-stream"));
  clock.Advance(kTTL);
  EXPECT_FALSE(Open(store, "big"));
  EXPECT_EQ(ListDir(dir.path()), Names{});
  EXPECT_TRUE(RemovedFilesAllClosed(dir.path()));
}

TEST_F(ExpiryTest, ReuploadRestartsTheTimeAndOldTimerRemovesNothing) {
  ASSERT_TRUE(PutSync(store, "a", "first", "text/first"));
  // 15 * 6 / 10 is exactly 9 minutes. The first upload would expire at 15 and the second at 24;
  // the next steps lead to 18, between the two, and then to 24.
  clock.Advance(kTTL * 6 / 10);
  ASSERT_TRUE(PutSync(store, "a", "second", "text/second"));
  // Past the first upload's expiry, within the second's.
  clock.Advance(kTTL * 6 / 10);
  EXPECT_EQ(Fetch(store, "a"), (Artifact{"second", "text/second"}));
  clock.Advance(kTTL * 4 / 10);
  EXPECT_FALSE(Open(store, "a"));
  EXPECT_EQ(ListDir(dir.path()), Names{});
}

TEST_F(ExpiryTest, ExpiriesComeInDeadlineOrderWhateverTheUploadOrder) {
  ASSERT_TRUE(PutSync(store, "a", "a", "text/plain"));
  clock.Advance(1min);
  ASSERT_TRUE(PutSync(store, "b", "b", "text/plain"));
  clock.Advance(1min);
  ASSERT_TRUE(PutSync(store, "a", "a again", "text/plain"));  // now after b's
  // The clock goes from 2 to 16 minutes. The deadlines are 16 for b and 17 for the second a, while
  // the first a's, at 15, passes without effect.
  clock.Advance(kTTL - 1min);
  EXPECT_FALSE(Open(store, "b"));
  EXPECT_TRUE(Open(store, "a"));
  EXPECT_EQ(ListDir(dir.path()), Names{"a"});
  clock.Advance(1min);
  EXPECT_FALSE(Open(store, "a"));
  EXPECT_EQ(ListDir(dir.path()), Names{});
}

TEST_F(ExpiryTest, ExpiryOfAFileDeletedFromOutsideIsQuiet) {
  ASSERT_TRUE(PutSync(store, "a", "body", "text/plain"));
  std::filesystem::remove(dir / "a");
  // The missing file must not keep the timer from dropping the entry.
  clock.Advance(kTTL);
  EXPECT_FALSE(Open(store, "a"));
  // The entry has gone with it: a file put back is not served.
  { std::ofstream(dir / "a") << "put back"; }
  EXPECT_FALSE(Open(store, "a"));
}

}  // namespace
}  // namespace cribwell::testing
