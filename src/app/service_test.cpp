/*
 * Drives myservice::Execute on the test's own thread, without a service manager. The requests are
 * queued before the call, so the loop finds them waiting and ends at Stop or Shutdown. The results
 * are then read from three places: the status reports, the recording event sink and the global
 * ring log.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "util/log.h"

namespace tolvane::app {
namespace {

// Keeps each event as one line of text, for example "info(1): Received Pause...", so that a whole
// run can be compared as a list. The mutex guards the list for both writers and readers; Close
// does nothing, which leaves the entries readable.
class RecordingSink final : public platform::EventSink {
 public:
  void Info(uint32_t eid, std::string_view msg) override { add("info", eid, msg); }
  void Warning(uint32_t eid, std::string_view msg) override { add("warning", eid, msg); }
  void Error(uint32_t eid, std::string_view msg) override { add("error", eid, msg); }
  void Close() override {}
  std::vector<std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  void add(std::string_view kind, uint32_t eid, std::string_view msg) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::string(kind) + "(" + std::to_string(eid) + "): " + std::string(msg));
  }
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(Execute, ControlLoop) {
  auto sink = std::make_shared<RecordingSink>();
  int launched = 0;
  // A plain counter is enough because Execute calls the launch function directly, on this thread.
  myservice handler(sink, [&] { ++launched; });
  svc::RequestChannel requests;
  std::vector<std::pair<svc::State, uint32_t>> reports;
  const svc::StatusReporter changes = [&](const svc::ServiceStatus& s) {
    reports.emplace_back(s.state, s.accepts);
  };
  requests.push({svc::Cmd::Pause, {}});
  // The status carried here is what Interrogate must echo, so it matches the Paused report before
  // it.
  requests.push({svc::Cmd::Interrogate, {svc::State::Paused, 7}});
  requests.push({svc::Cmd::Continue, {}});
  // 9 stands for a request the switch has no case for, which leads to its default branch.
  requests.push({static_cast<svc::Cmd>(9), {}});
  requests.push({svc::Cmd::Stop, {}});
  requests.push({svc::Cmd::Pause, {}});  // never read: the loop has ended

  // The ring log is shared by the process and may hold earlier messages, so only the growth is
  // checked.
  const auto ringBefore = GLOBAL_RINGLOG.NewestValues().size();
  const auto [specific, code] = handler.Execute({}, requests, changes);
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(launched, 1);

  using S = svc::State;
  // Pause gives the first Paused and Interrogate the next two, three in all. The unknown request
  // reports nothing, so Running is followed directly by StopPending.
  EXPECT_EQ(reports, (std::vector<std::pair<svc::State, uint32_t>>{{S::StartPending, 0},
                                                                   {S::Running, 7},
                                                                   {S::Paused, 7},
                                                                   {S::Paused, 7},
                                                                   {S::Paused, 7},
                                                                   {S::Running, 7},
                                                                   {S::StopPending, 0}}));
  EXPECT_EQ(sink->entries(),
            (std::vector<std::string>{"info(1): Received Pause...", "info(1): Received Continue...",
                                      "error(1): unexpected control request #9",
                                      "info(1): Received Shutdown..."}));
  const auto ring = GLOBAL_RINGLOG.NewestValues();
  // Three messages are new: the launch, Pause and Continue. Stop and the unknown request write to
  // the sink only. The newest entry comes first, so the order is reversed.
  ASSERT_EQ(ring.size(), ringBefore + 3);
  EXPECT_EQ(ring[0].Message, "Received Continue...");
  EXPECT_EQ(ring[1].Message, "Received Pause...");
  EXPECT_EQ(ring[2].Message, "Lauching Setup...");
}

TEST(Execute, ShutdownEndsTheLoopLikeStop) {
  auto sink = std::make_shared<RecordingSink>();
  myservice handler(sink, [] {});
  svc::RequestChannel requests;
  requests.push({svc::Cmd::Shutdown, {}});
  // Starts at a state Execute never reports, so the check below can pass only through a real
  // report.
  svc::State last = svc::State::Stopped;
  handler.Execute({}, requests, [&](const svc::ServiceStatus& s) { last = s.state; });
  EXPECT_EQ(last, svc::State::StopPending);
  EXPECT_EQ(sink->entries(), std::vector<std::string>{"info(1): Received Shutdown..."});
}

}  // namespace
}  // namespace tolvane::app
