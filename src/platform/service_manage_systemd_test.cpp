// The sd-bus backend against a small stand-in for systemd's D-Bus API,
// served with sd-bus on the other end of a socket pair: the method names,
// signatures, object paths and property interfaces the backend uses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/service_manage.h"

namespace tolvane::platform::svc {
namespace {
namespace fs = std::filesystem;

// D-Bus paths allow only letters, digits and underscores in an element, so the dot is written as
// its hex code: "." is 0x2e, giving _2e.
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/tolvane_2eservice";

// State of the pretended manager, shared by the test and the server threads under mu. It outlives
// the single connections, so a start made over one connection is seen by a status read over the
// next.
struct FakeSystemd {
  std::mutex mu;
  bool loaded = true;  // LoadState "loaded" rather than "not-found"
  std::string active = "inactive", status;
  std::string fragment = "/lib/systemd/system/tolvane.service";
  std::vector<std::string> calls;

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

FakeSystemd& self(void* userdata) { return *static_cast<FakeSystemd*>(userdata); }

// The same path is returned whether or not the unit is loaded, as absence shows only in the
// LoadState property.
int loadUnit(sd_bus_message* m, void* ud, sd_bus_error*) {
  const char* unit = nullptr;
  if (int r = sd_bus_message_read(m, "s", &unit); r < 0) return r;
  self(ud).record(std::string("LoadUnit ") + unit);
  return sd_bus_reply_method_return(m, "o", kUnitPath);
}

// Serves both StartUnit and StopUnit and tells them apart by the member name. The state changes
// before the reply goes out, so the first status read after a stop already matches and
// controlService never sleeps.
int startStop(sd_bus_message* m, void* ud, sd_bus_error*) {
  const char *unit = nullptr, *mode = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &unit, &mode); r < 0) return r;
  FakeSystemd& s = self(ud);
  const std::string member = sd_bus_message_get_member(m);
  // record locks mu itself, so it has to finish before the lock below is taken; std::mutex cannot
  // be locked twice by one thread.
  s.record(member + " " + unit + " " + mode);
  {
    std::lock_guard lock(s.mu);
    s.active = member == "StartUnit" ? "active" : "inactive";
    s.status = member == "StartUnit" ? "running" : "";
  }
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/7");
}

int killUnit(sd_bus_message* m, void* ud, sd_bus_error* err) {
  const char *unit = nullptr, *whom = nullptr;
  int sig = 0;
  if (int r = sd_bus_message_read(m, "ssi", &unit, &whom, &sig); r < 0) return r;
  FakeSystemd& s = self(ud);
  s.record(std::string("KillUnit ") + unit + " " + whom + " " + std::to_string(sig));
  std::lock_guard lock(s.mu);
  // A stopped unit has no process to signal. The message set here travels back over the bus and
  // becomes the error text of the backend.
  if (s.active != "active") {
    return sd_bus_error_set(err, "org.freedesktop.systemd1.NoSuchProcess",
                            "No main process to kill");
  }
  s.status = sig == SIGUSR1 ? "paused" : "running";
  return sd_bus_reply_method_return(m, "");
}

int reload(sd_bus_message* m, void* ud, sd_bus_error*) {
  self(ud).record("Reload");
  return sd_bus_reply_method_return(m, "");
}

int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* ud,
             sd_bus_error*) {
  FakeSystemd& s = self(ud);
  std::lock_guard lock(s.mu);
  const std::string p = name;
  // One getter serves both interfaces; a name not listed here can only be StatusText, which falls
  // through to the last branch.
  std::string v = p == "LoadState"      ? (s.loaded ? "loaded" : "not-found")
                  : p == "ActiveState"  ? s.active
                  : p == "FragmentPath" ? s.fragment
                                        : s.status;
  return sd_bus_message_append(reply, "s", v.c_str());
}

// The signatures have to agree with the type strings the backend passes, since sd-bus rejects a
// call whose signature differs. That makes a wrong type string fail the tests.
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", loadUnit, 0),
    SD_BUS_METHOD("StartUnit", "ss", "o", startStop, 0),
    SD_BUS_METHOD("StopUnit", "ss", "o", startStop, 0),
    SD_BUS_METHOD("KillUnit", "ssi", "", killUnit, 0),
    SD_BUS_METHOD("Reload", "", "", reload, 0),
    SD_BUS_VTABLE_END,
};
// The unit's properties are split over two tables on the same object path, so asking for one under
// the wrong interface fails.
const sd_bus_vtable kUnit[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", property, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", property, 0, 0),
    SD_BUS_PROPERTY("FragmentPath", "s", property, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kService[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("StatusText", "s", property, 0, 0),
    SD_BUS_VTABLE_END,
};

// Runs the real backend against FakeSystemd. Each operation calls connect, which makes a socket
// pair and a server thread; when the operation ends, its manager closes the client end and that
// thread finishes. Unit files and the key folder go to a temporary folder.
class SystemdBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("tolvane_sdbus_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "units");
    env_.connect = [this]() -> Result<std::unique_ptr<ServiceManager>> {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail("socketpair");
      // Each end gets its own sd-bus connection, which closes it, so the descriptors are not
      // closed here.
      serve(fds[1]);
      return connectSystemdPeer(fds[0], dir_ / "units");
    };
    // This file need not exist, because install only writes the path into the unit text.
    env_.exe = [] { return Result<fs::path>(fs::path("/opt/tolvane/tolvane")); };
    env_.keyDir = [this] { return Result<fs::path>(dir_ / "key"); };
  }
  void TearDown() override {
    // The threads use sys_, so they must end before the fixture is destroyed. The joins return
    // because each operation has dropped its connection by then.
    for (auto& t : servers_) t.join();
    fs::remove_all(dir_);
  }

  // Serves the API on fd until the client hangs up.
  void serve(int fd) {
    sd_bus* bus = nullptr;
    sd_id128_t id;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_id128_randomize(&id), 0);
    ASSERT_GE(sd_bus_set_fd(bus, fd, fd), 0);
    // The server side presents an id during the D-Bus handshake, so a random one is made above.
    ASSERT_GE(sd_bus_set_server(bus, 1, id), 0);
    // The objects are registered before the connection starts and the thread runs, so no call can
    // arrive ahead of them.
    ASSERT_GE(sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", kManager, &sys_),
              0);
    ASSERT_GE(sd_bus_add_object_vtable(bus, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit",
                                       kUnit, &sys_),
              0);
    ASSERT_GE(sd_bus_add_object_vtable(bus, nullptr, kUnitPath, "org.freedesktop.systemd1.Service",
                                       kService, &sys_),
              0);
    ASSERT_GE(sd_bus_start(bus), 0);
    // The thread takes over the bus and releases it at the end. A positive result means there may
    // be more to process, so it tries again at once; zero means idle, so it waits up to one second
    // (in microseconds). The client's hang-up ends the loop through an error.
    servers_.emplace_back([bus] {
      for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        if (sd_bus_wait(bus, 1'000'000) < 0) break;
      }
      sd_bus_flush_close_unref(bus);
    });
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(sys_.mu);
    // Reading empties the list, so each check sees only the calls made since the one before.
    return std::exchange(sys_.calls, {});
  }

  fs::path dir_;
  FakeSystemd sys_;
  ServiceEnv env_;
  std::vector<std::thread> servers_;
};

using Calls = std::vector<std::string>;

TEST_F(SystemdBackend, InstallAndRemoveWriteTheUnitFileAndReload) {
  sys_.loaded = false;
  ASSERT_TRUE(installService("Tolvane", "Tolvane", env_));
  // LoadUnit comes from the existence check, because no file is there yet, and Reload follows the
  // written file.
  EXPECT_EQ(calls(), (Calls{"LoadUnit tolvane.service", "Reload"}));
  std::ifstream in(dir_ / "units/tolvane.service");
  std::stringstream text;
  text << in.rdbuf();
  const auto want =
      unitText({"/opt/tolvane/tolvane", "Tolvane", {"is", "auto-started"}, "", {dir_ / "key"}});
  ASSERT_TRUE(want);
  EXPECT_EQ(text.str(), *want);
  // The exact mode shows that the umask of the test process has no influence.
  EXPECT_EQ(fs::status(dir_ / "units/tolvane.service").permissions(), fs::perms(0644));

  // The file counts even before the manager has read it.
  auto again = installService("Tolvane", "Tolvane", env_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "service Tolvane already exists");

  ASSERT_TRUE(removeService("Tolvane", env_));
  EXPECT_FALSE(fs::exists(dir_ / "units/tolvane.service"));
  EXPECT_EQ(calls().back(), "Reload");

  // The file is gone and loaded is still false, so both parts of the existence check say no.
  auto missing = removeService("Tolvane", env_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "service Tolvane is not installed");

  // A unit the manager knows from elsewhere (the package) is not ours to delete.
  sys_.loaded = true;
  // Now the manager knows the unit but the folder has no file for it. The existence check passes
  // and deleteUnit refuses, naming the FragmentPath.
  auto theirs = removeService("Tolvane", env_);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().text(),
            "tolvane.service comes from /lib/systemd/system/tolvane.service, not from " +
                (dir_ / "units").string() + ": remove it with what installed it");
}

TEST_F(SystemdBackend, StartAndControlsUseTheManagersCallsAndStates) {
  ASSERT_TRUE(startService("Tolvane", env_));
  EXPECT_EQ(calls(), (Calls{"LoadUnit tolvane.service", "StartUnit tolvane.service replace"}));

  struct Case {
    Cmd cmd;
    State wanted;
    std::string call;
  };
  const std::vector<Case> cases = {
      {Cmd::Pause, State::Paused, "KillUnit tolvane.service main " + std::to_string(SIGUSR1)},
      {Cmd::Continue, State::Running, "KillUnit tolvane.service main " + std::to_string(SIGUSR2)},
      {Cmd::Stop, State::Stopped, "StopUnit tolvane.service replace"},
  };
  // The order matters: each case starts from the state the last one left, and a Stop ahead of
  // Pause would make the signal fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_TRUE(controlService("Tolvane", c.cmd, c.wanted, env_));
    const Calls got = calls();
    ASSERT_GE(got.size(), 2u);
    // Entry 0 is the LoadUnit of the existence check, entry 1 the control itself, and a further
    // LoadUnit comes from the status read.
    EXPECT_EQ(got[1], c.call);
  }

  // The last case stopped the unit, so the signal is refused and the call returns without polling.
  // The 2 in the message is the number of Cmd::Pause.
  auto st = controlService("Tolvane", Cmd::Pause, State::Paused, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not send control=2: No main process to kill");

  // This test installs no unit file, so LoadState alone decides that the unit is unknown.
  sys_.loaded = false;
  st = controlService("Tolvane", Cmd::Stop, State::Stopped, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not access service: unit tolvane.service not found");
}

}  // namespace
}  // namespace tolvane::platform::svc
