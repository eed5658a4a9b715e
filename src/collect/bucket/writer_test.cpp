/*
 * Runs the writer and the replay reader against real files in a folder of each test's own. A
 * hand-set clock drives rollover and retention, and a file system with switches forces open and
 * listing failures. The reader tests run StartReader on a second thread while the test takes the
 * lines, since each send waits for its receiver. The full-disk test joins both halves: it writes
 * until the room runs out, then replays the folder and compares keys.
 */
#include "collect/bucket/writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "collect/bucket/reader.h"
#include "collect/bucket/server_event.h"
#include "util/write_errors.h"

namespace tolvane::bucket {
namespace {
namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// Stands still until advance is called, so file names and ages in the tests are exact.
class SimClock final : public Clock {
 public:
  explicit SimClock(Time t) : t_(t) {}
  Time Now() const override { return t_; }
  void advance(Duration d) { t_ = t_.add(d); }

 private:
  Time t_;
};

// Fails every write after `failWrites` is set; otherwise the real files.
class FlakyFs final : public EventFileSystem {
 public:
  Result<bool> Exists(const std::string& p) const override { return real().Exists(p); }
  Result<std::vector<std::string>> Glob(const std::string& d,
                                        const std::string& pat) const override {
    // Reaches the purge's listing step, which comes after the new file has been opened.
    if (failGlob) return fail("listing failed");
    return real().Glob(d, pat);
  }
  Status Remove(const std::string& p) const override { return real().Remove(p); }
  Status MkdirAll(const std::string& p) const override { return real().MkdirAll(p); }
  Result<std::unique_ptr<File>> OpenAppend(const std::string& p) const override {
    // Only opening for append fails; the folder has been created by then.
    if (failOpen) return fail("disk on fire");
    return real().OpenAppend(p);
  }
  Result<std::unique_ptr<File>> OpenRead(const std::string& p) const override {
    return real().OpenRead(p);
  }
  Status Stat(const std::string& p) const override { return real().Stat(p); }
  bool failOpen = false;
  bool failGlob = false;

 private:
  static const EventFileSystem& real() { return realEventFileSystem(); }
};

// The folder name holds the process id and the test name, so tests running side by side don't
// share files.
class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("bucket_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an earlier run may have left but creates nothing: a test either calls put or
    // leaves the folder to the writer.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void put(const std::string& name, const std::string& body) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << body;
  }
  // A file that can't be opened reads as an empty string, so a missing file fails a comparison
  // with expected text.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Builds names the way the writer does, so the purge and the reader accept them.
  static std::string stamped(Time t) { return "waits_" + fileStamp(t, Zone::UTC) + ".ndjson"; }

  // Drains a started reader.
  static std::vector<std::string> drain(BucketReader& r) {
    std::vector<std::string> lines;
    std::string line;
    // One deadline covers all lines together. A timeout ends the loop just as a closed channel
    // does, and then shows up as missing lines.
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (r.Results->receive(line, deadline) == LineChannel::Recv::Line) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

// One second before the end of a month, so that a rollover changes the month and day in the file
// name as well.
const Time kStart = *parseRFC3339("2024-01-31T23:59:59Z");

TEST_F(BucketTest, WritesLinesRollsOverAndPurges) {
  SimClock clock(kStart);
  BucketWriter w;
  w.setClock(&clock);
  // Files from an earlier run: one past the 85-minute retention at the
  // rollover below, one within it, and one whose name carries no stamp.
  const Time rollAt = kStart.add(minutes(10) + seconds(1));
  const std::string expired = stamped(rollAt.add(-(minutes(85) + seconds(1))));
  const std::string kept = stamped(rollAt.add(-(minutes(84))));
  put(expired, "{}\n");
  put(kept, "{}\n");
  put("waits_old.ndjson", "{}\n");

  ASSERT_TRUE(w.Start(dir_.string(), "waits"));
  EXPECT_EQ(w.currentFile(), path("waits_20240131_235959.ndjson"));
  ASSERT_TRUE(w.Write("k1", R"({"a":1})"));
  // The clock now reads 00:09:59, exactly ten minutes after the file was opened.
  clock.advance(minutes(10));  // not yet after the file's ten minutes
  ASSERT_TRUE(w.Write("k<2>", R"([1,2])"));
  EXPECT_EQ(read("waits_20240131_235959.ndjson"),
            "{\"map_key\":\"k1\",\"payload\":{\"a\":1}}\n"
            "{\"map_key\":\"k\\u003c2\\u003e\",\"payload\":[1,2]}\n");
  EXPECT_TRUE(fs::exists(dir_ / expired)) << "no purge without a rollover";

  // One more second makes the file older than ten minutes, so the next write opens a file stamped
  // with the time of that write.
  clock.advance(seconds(1));
  ASSERT_TRUE(w.Write("k1", "2"));
  EXPECT_EQ(w.currentFile(), path("waits_20240201_001000.ndjson"));
  EXPECT_EQ(read("waits_20240201_001000.ndjson"), "{\"map_key\":\"k1\",\"payload\":2}\n");
  EXPECT_FALSE(fs::exists(dir_ / expired));
  EXPECT_TRUE(fs::exists(dir_ / kept));
  EXPECT_TRUE(fs::exists(dir_ / "waits_old.ndjson"));
}

// A failed Start leaves path, prefix and clock in place, so Write alone recovers once opening
// works again.
TEST_F(BucketTest, FailedOpenLeavesWriterUsable) {
  SimClock clock(kStart);
  FlakyFs fsys;
  BucketWriter w;
  w.setClock(&clock);
  w.setFileSystem(&fsys);
  fsys.failOpen = true;
  auto st = w.Start(dir_.string(), "waits");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open: openfile: disk on fire");
  // No file is open, so this write attempts a rollover first; its error therefore carries the
  // rollover prefix in front of the open failure.
  auto wr = w.Write("k", "1");
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().text(), "bw.rolloverfile: open: openfile: disk on fire");
  fsys.failOpen = false;
  ASSERT_TRUE(w.Write("k", "1"));
  EXPECT_EQ(read("waits_20240131_235959.ndjson"), "{\"map_key\":\"k\",\"payload\":1}\n");
}

// A purge that fails at a rollover is reported, but the event still lands
// in the new file.
TEST_F(BucketTest, FailedPurgeAtRolloverStillWritesTheEvent) {
  SimClock clock(kStart);
  FlakyFs fsys;
  BucketWriter w;
  w.setClock(&clock);
  w.setFileSystem(&fsys);
  ASSERT_TRUE(w.Start(dir_.string(), "waits"));
  clock.advance(minutes(10) + seconds(1));
  fsys.failGlob = true;
  auto st = w.Write("k", "7");
  // The result is an error although the line was written: the caller learns of the purge failure,
  // and the two checks on the file below show that the event was kept.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "bw.rolloverfile: purgeFilesPath: filepath.glob: listing failed");
  EXPECT_EQ(w.currentFile(), path("waits_20240201_001000.ndjson"));
  EXPECT_EQ(read("waits_20240201_001000.ndjson"), "{\"map_key\":\"k\",\"payload\":7}\n");
}

TEST_F(BucketTest, ReaderDeliversFilesOldestFirstAndCompleteLinesOnly) {
  // NewReader takes no clock, so the stamps are set relative to the real time.
  const Time now = Time::now();
  // Stamps within the retention so the replay's purge keeps them.
  put(stamped(now.add(-minutes(20))), "a1\na2\n");
  // The last line has no LF and must not be delivered, as it could be half of an unfinished write.
  put(stamped(now.add(-minutes(10))), "b1\nb2-no-lf");
  // Has no stamp, so the purge leaves it alone. It is read last because names are sorted and a
  // letter comes after the digits of a stamp.
  put("waits_old.ndjson", "c1\n");
  put("other_20240101_000000.ndjson", "x\n");
  put(stamped(now.add(-minutes(90))), "expired\n");

  auto r = NewReader("waits", dir_.string());
  ASSERT_FALSE(r->Err());
  // The lambda holds its own shared pointer, so the reader lives as long as its task.
  std::jthread task([r] { r->StartReader(); });
  auto lines = drain(*r);
  task.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"a1\n", "a2\n", "b1\n", "c1\n"}));
  EXPECT_FALSE(r->Err());
  EXPECT_FALSE(fs::exists(dir_ / stamped(now.add(-minutes(90)))));
}

TEST_F(BucketTest, ReaderConstructionErrorsAndEmptyFolder) {
  EXPECT_EQ(NewReader("", dir_.string())->Err()->text(), "prefix is required");
  auto missing = NewReader("waits", (dir_ / "nope").string());
  ASSERT_TRUE(missing->Err());
  // Only the prefix is compared, as the rest holds the path and the system's message.
  EXPECT_EQ(missing->Err()->text().rfind("fs.stat: ", 0), 0u);

  fs::create_directories(dir_);
  auto r = NewReader("waits", dir_.string());
  std::jthread task([r] { r->StartReader(); });
  EXPECT_TRUE(drain(*r).empty());
}

// Two lines are still undelivered when the consumer gives up; cancel makes the waiting send return
// false, which ends the replay.
TEST_F(BucketTest, CancelledConsumerEndsReader) {
  put(stamped(Time::now()), "1\n2\n3\n");
  auto r = NewReader("waits", dir_.string());
  std::jthread task([r] { r->StartReader(); });
  std::string line;
  ASSERT_EQ(r->Results->receive(line, std::chrono::steady_clock::now() + seconds(10)),
            LineChannel::Recv::Line);
  r->Results->cancel();
  task.join();  // would hang if the reader kept waiting to send
  EXPECT_EQ(line, "1\n");
}

// The disk fills up while wait events are written: a failed write leaves
// nothing of its line behind (the kernel takes part of it, then refuses the
// rest), so once there is room again the next events start lines of their
// own, and the replay reads back exactly the events that were written.
TEST_F(BucketTest, FullDiskLeavesNoTornLine) {
  struct Case {
    std::string name;
    // Limits the room for files in the folder; false when not possible here.
    std::function<bool(const fs::path&)> limit;
    std::function<void(const fs::path&)> makeRoom;
  };
  // The old limit and signal handler are put back by a destructor, so a failed ASSERT that leaves
  // the test early doesn't pass them on to later tests.
  rlimit fsize{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &fsize), 0);
  const auto oldXfsz = ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
  struct Restore {
    rlimit fsize;
    decltype(SIG_IGN) xfsz;
    ~Restore() {
      ::setrlimit(RLIMIT_FSIZE, &fsize);
      ::signal(SIGXFSZ, xfsz);
    }
  } restore{fsize, oldXfsz};
  const std::vector<Case> cases = {
      {"a full tmpfs (ENOSPC)",
       [](const fs::path& d) {
         // Mounting needs privileges; without them the call fails and the case is skipped.
         return ::mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") == 0;
       },
       [](const fs::path& d) {
         // A remount changes the size and keeps the files, so the writer goes on with the file it
         // has open.
         ASSERT_EQ(
             ::mount("tmpfs", d.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=1m"), 0)
             << std::strerror(errno);
       }},
      {"a file-size limit (EFBIG)",
       [&](const fs::path&) {
         rlimit small = fsize;
         // Lowers only the soft limit, which an unprivileged process may raise again up to the
         // hard one. It applies to each file separately, here at 16384 bytes.
         small.rlim_cur = 16 * 1024;
         return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
       },
       [&](const fs::path&) { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &fsize), 0); }},
  };
  int ran = 0;
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    const fs::path d = dir_ / ("case" + std::to_string(ci));
    fs::create_directories(d);
    if (!c.limit(d)) {
      std::printf("skipped %s: %s\n", c.name.c_str(), std::strerror(errno));
      continue;
    }
    ++ran;
    // Declared before the writer and the reader, so it is destroyed after them and the writer's
    // file is closed before the unmount. The fixture then removes the folder.
    struct Unmount {
      fs::path d;
      ~Unmount() { ::umount2(d.c_str(), MNT_DETACH); }  // fails harmlessly when not mounted
    } unmount{d};

    BucketWriter w;
    ASSERT_TRUE(w.Start(d.string(), "waits"));
    // The counter belongs to the process and may already hold failures from other tests, so only
    // the difference is checked.
    const uint64_t counted = writeErrors(OwnFile::Waits).count;
    // Lines of about 1 KiB, none a multiple of the page size.
    auto event = [](int i) { return "\"" + std::string(1000 + 37 * i, 'a' + i % 26) + "\""; };
    std::vector<std::string> written;
    int failed = 0, i = 0;
    // Going on to three failures shows that each is cut back and counted separately. The bound of
    // 200 stops the loop if the limit has no effect.
    for (; failed < 3 && i < 200; ++i) {
      if (w.Write("k" + std::to_string(i), event(i))) {
        written.push_back("k" + std::to_string(i));
      } else {
        ++failed;
      }
    }
    ASSERT_EQ(failed, 3) << "the room never ran out";
    EXPECT_EQ(writeErrors(OwnFile::Waits).count, counted + 3);
    c.makeRoom(d);
    // Numbering continues after the failed events, so each key stays unique and a lost event shows
    // as a gap. With the file-size limit the failures are 13 to 15 and these are 16 to 18.
    for (const int end = i + 3; i < end; ++i) {
      ASSERT_TRUE(w.Write("k" + std::to_string(i), event(i)));
      written.push_back("k" + std::to_string(i));
    }

    auto r = NewReader("waits", d.string());
    ASSERT_FALSE(r->Err());
    std::jthread task([r] { r->StartReader(); });
    std::vector<std::string> replayed;
    for (const std::string& line : drain(*r)) {
      // A fragment would either fail to parse here or spoil the line that follows it.
      auto ev = ServerEvent::unmarshal(line);
      ASSERT_TRUE(ev) << "a torn line: " << line.substr(0, 80);
      replayed.push_back(ev->MapKey);
    }
    // Compares order as well as content, so a lost, repeated or refused event that came back would
    // be noticed.
    EXPECT_EQ(replayed, written);
  }
  // At least one way of running out of room must have worked; otherwise the test would pass
  // without checking anything.
  EXPECT_GE(ran, 1);
}

TEST(ServerEventTest, RoundTrip) {
  ServerEvent ev{"abc", R"({"event_time":"2024-01-01T00:00:00Z","duration":5})"};
  auto back = ServerEvent::unmarshal(ev.marshal() + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->MapKey, "abc");
  // The members come back with duration before event_time, unlike the input: the round trip keeps
  // the JSON value but not its bytes.
  EXPECT_EQ(back->Payload, R"({"duration":5,"event_time":"2024-01-01T00:00:00Z"})");
  EXPECT_FALSE(ServerEvent::unmarshal("{not json"));
}

}  // namespace
}  // namespace tolvane::bucket
