/*
 * Checks the parts of service control that work without a service manager: signal mapping, notify
 * texts, the request queue, the failure path of the systemd operations and the console event
 * lines. The queue test runs a second thread against the consumer. Tests of printed lines capture
 * standard output, and the systemd test points the bus at a missing socket for its duration.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "platform/event_sink.h"
#include "platform/service_manage.h"

namespace tolvane::platform::svc {
namespace {

TEST(ServiceControl, SignalsMapToRequests) {
  struct Case {
    int sig;
    std::optional<Cmd> service, console;
  };
  // The SIGUSR rows are where the two mappings part; SIGPIPE shows that a signal outside the
  // control set gives no request in either mode.
  const std::vector<Case> cases = {
      {SIGTERM, Cmd::Stop, Cmd::Stop},     {SIGINT, Cmd::Stop, Cmd::Stop},
      {SIGHUP, Cmd::Stop, Cmd::Stop},      {SIGUSR1, Cmd::Pause, Cmd::Stop},
      {SIGUSR2, Cmd::Continue, Cmd::Stop}, {SIGPIPE, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(serviceRequestForSignal(c.sig), c.service);
    EXPECT_EQ(consoleRequestForSignal(c.sig), c.console);
  }
}

TEST(ServiceControl, NotifyTexts) {
  // 7 is all three accept bits together (1 + 2 + 4). The same Running state gives READY=1 only
  // when the second argument is true.
  EXPECT_EQ(notifyText({State::Running, 7}, true), "READY=1\nSTATUS=running");
  EXPECT_EQ(notifyText({State::Running, 7}, false), "STATUS=running");
  EXPECT_EQ(notifyText({State::Paused, 7}, false), "STATUS=paused");
  EXPECT_EQ(notifyText({State::StopPending, 0}, false), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(notifyText({State::Stopped, 0}, false), "");
}

TEST(ServiceControl, ChannelDeliversInOrderAndEndsWhenClosed) {
  RequestChannel ch;
  std::thread producer([&] {
    ch.push({Cmd::Pause, {}});
    ch.push({Cmd::Continue, {}});
    ch.close();
    ch.push({Cmd::Stop, {}});  // dropped after close
  });
  // The producer may close before or after the first pop. The result is the same, since queued
  // requests are still handed out after close.
  std::vector<Cmd> got;
  while (auto r = ch.pop()) got.push_back(r->cmd);
  producer.join();
  EXPECT_EQ(got, (std::vector<Cmd>{Cmd::Pause, Cmd::Continue}));
}

TEST(ServiceManageSystemd, NoServiceManagerFailsEveryOperationBeforeItActs) {
  const std::string bus = "/nonexistent/tolvane-test-bus";
  // sd_bus_open_system takes its address from this variable, so each connect fails with ENOENT,
  // whose text ends the expected message.
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1), 0);
  const std::string why = "connect to the service manager: No such file or directory";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(installService("Tolvane", "Tolvane").error().text(), why);
  // The line is printed before the connection is tried, so it appears although the install fails.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Tolvane Tolvane\n");
  EXPECT_EQ(removeService("Tolvane").error().text(), why);
  EXPECT_EQ(startService("Tolvane").error().text(), why);
  EXPECT_EQ(controlService("Tolvane", Cmd::Pause, State::Paused).error().text(), why);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(EventSink, ConsoleLines) {
  EXPECT_EQ(consoleEventLine("Tolvane", "info", 1, "Received Shutdown..."),
            "Tolvane.info(1): Received Shutdown...\n");
  EXPECT_EQ(consoleEventLine("Tolvane", "error", 1, "boom"), "Tolvane.error(1): boom\n");
  ::testing::internal::CaptureStdout();
  auto sink = newConsoleSink("Tolvane");
  sink->Warning(1, "w");
  sink->Close();
  sink->Info(1, "after close");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Tolvane.warning(1): w\n");
}

}  // namespace
}  // namespace tolvane::platform::svc
