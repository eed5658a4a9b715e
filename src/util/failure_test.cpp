/*
 * Exercises the panic guard, the dump text and the fatal-signal handler through the files they
 * leave behind. A test that produces a dump makes an empty temporary folder, points the executable
 * folder at it, triggers the fault and then, where it checks the file, reads back the single one
 * with the expected prefix. The folder must be set before the fault, since the dump is written
 * during it. Tests whose fault kills the process run it in a child, and the parent inspects the
 * folder afterwards.
 */
#include "util/failure.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/paths.h"

namespace tolvane::failure {
namespace {
namespace fs = std::filesystem;

// The process id keeps parallel runs apart. Leftovers are deleted because readOnly() expects
// exactly one matching file.
fs::path freshDir(const std::string& name) {
  auto dir = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Any count but one fails the test without ending it; with no match the result is an empty string.
std::string readOnly(const fs::path& dir, const std::string& prefix) {
  std::string found;
  int count = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) {
      ++count;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      found = ss.str();
    }
  }
  EXPECT_EQ(count, 1) << prefix;
  return found;
}

[[gnu::noinline]] void throwDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("index out of range");
  throwDeepInside(depth - 1);
  asm volatile("");  // keeps the recursion from becoming a tail call
}

// Two faults 12 hours apart on the same day get two files.
TEST(Failure, FileNamesUseThe24HourClock) {
  const Time morning = Time::fromUnix(1709255730);  // 2024-03-01 01:15:30 UTC
  const Time evening = morning.add(std::chrono::hours(12));
  // A 12-hour clock would stamp both times 011530, and the second dump would take the first one's
  // name.
  EXPECT_EQ(failure::fileName("panic", morning, Zone::UTC), "tolvane_panic_20240301_011530.txt");
  EXPECT_EQ(failure::fileName("panic", evening, Zone::UTC), "tolvane_panic_20240301_131530.txt");
  EXPECT_EQ(failure::fileName("", evening, Zone::UTC), "tolvane_unknown_20240301_131530.txt");
}

TEST(Failure, PanicTextLayout) {
  BuildGit = "v1.2";
  BuildDate = "2024-01-01T00:00:00Z";
  const std::string eq(35, '='), dash(35, '-');
  EXPECT_EQ(PanicText("boom", "0# frame\n"),
            eq + "\nPANIC\n" + dash + "\nBuild: v1.2\nDate:  2024-01-01T00:00:00Z\n" + dash +
                "\nboom\n" + eq + "\n\n" + eq + "\nSTACK\n" + eq + "\n0# frame\n");
  // Both are process-wide, so they are put back for the tests that follow.
  BuildGit = BuildDate = "undefined";
}

TEST(Failure, GuardEndsOnlyTheTaskAndDumpsTheThrowSite) {
  const fs::path dir = freshDir("failure_guard");
  setExeDirForTest(dir);
  bool after = false;
  ::testing::internal::CaptureStdout();
  std::thread task([&] {
    // Guard runs inside the thread because an exception leaving a thread function would terminate
    // the whole process.
    const bool ok = Guard([&] {
      throwDeepInside(3);
      after = true;
    });
    EXPECT_FALSE(ok);
  });
  task.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(after);
  EXPECT_TRUE(Guard([] {}));

  const std::string dump = readOnly(dir, "tolvane_panic_");
  EXPECT_EQ(out, dump + "\n");
  EXPECT_NE(dump.find("\nPANIC\n"), std::string::npos);
  EXPECT_NE(dump.find("\nindex out of range\n"), std::string::npos);
  const auto stackAt = dump.find("\nSTACK\n");
  ASSERT_NE(stackAt, std::string::npos);
  // The stack is the one of the throw: it passes through the recursion,
  // which had already unwound when the guard caught the exception.
  // Count the frames whose address lies inside throwDeepInside.
  const std::string stack = dump.substr(stackAt);
  // Return addresses lie past the function's first byte, hence the strict comparison below; 1024
  // bytes is the window taken for its code.
  const auto fn = reinterpret_cast<uintptr_t>(&throwDeepInside);
  size_t frames = 0;
  for (size_t at = stack.find("0x"); at != std::string::npos; at = stack.find("0x", at + 2)) {
    const uintptr_t addr = std::stoull(stack.substr(at + 2, 16), nullptr, 16);
    if (addr > fn && addr < fn + 1024) ++frames;
  }
  // Depths 3, 2, 1 and 0 each have a frame of their own, which makes four.
  EXPECT_GE(frames, 4u) << stack;
  fs::remove_all(dir);
}

TEST(Failure, FaultsThatAreNotStdExceptions) {
  const fs::path dir = freshDir("failure_values");
  setExeDirForTest(dir);
  ::testing::internal::CaptureStdout();
  // An int has no what(), so the dump names its type instead.
  EXPECT_FALSE(Guard([] { throw 42; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\nexception of type int\n"), std::string::npos) << out;
  fs::remove_all(dir);
}

TEST(FailureDeathTest, FatalSignalLeavesADump) {
  const fs::path dir = freshDir("failure_signal");
  EXPECT_EXIT(
      {
        setExeDirForTest(dir);
        InstallFatalSignalHandler();
        ::raise(SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string dump = readOnly(dir, "tolvane_fatal_");
  EXPECT_TRUE(dump.starts_with(std::string(35, '=') + "\nPANIC\n")) << dump;
  EXPECT_NE(dump.find("SIGABRT"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nSTACK\n"), std::string::npos) << dump;
  fs::remove_all(dir);
}

// Recurses until the stack runs out (the limit only keeps the compiler from
// calling it endless).
[[gnu::noinline]] int overflow(int64_t depth) {
  // Each call takes at least 1 KiB, so an 8 MiB stack is gone within 8192 calls. Reading pad after
  // the recursive call keeps that call from becoming a jump that reuses the frame.
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth == INT64_MAX) return pad[0];
  return overflow(depth + 1) + pad[0];
}

TEST(Failure, EveryThreadGetsItsOwnAltStack) {
  // The starting values are the opposite of the expected ones, so an assignment that never ran
  // would show.
  bool before = true, after = false, again = false;
  std::thread([&] {
    before = hasOwnAltSignalStack();
    ensureAltSignalStack();
    after = hasOwnAltSignalStack();
    ensureAltSignalStack();  // once per thread
    again = hasOwnAltSignalStack();
  }).join();
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  EXPECT_TRUE(again);
}

// A stack overflow on a worker thread (not the main one) still leaves a dump.
TEST(FailureDeathTest, StackOverflowOnAWorkerThreadLeavesADump) {
  const fs::path dir = freshDir("failure_overflow");
  EXPECT_EXIT(
      {
        setExeDirForTest(dir);
        InstallFatalSignalHandler();
        std::thread([] {
          // A handler needs stack space to run, and the overflow leaves none on the thread's
          // normal stack.
          ensureAltSignalStack();
          overflow(0);
        }).join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string dump = readOnly(dir, "tolvane_fatal_");
  EXPECT_NE(dump.find("SIGSEGV"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nSTACK\n"), std::string::npos) << dump;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::failure
