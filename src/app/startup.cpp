#include "app/startup.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "admin/ad/ad.h"
#include "admin/admin.h"
#include "admin/alerts_pages.h"
#include "admin/credentials.h"
#include "admin/servers.h"
#include "admin/status_pages.h"
#include "app/alerting.h"
#include "collect/bucket/purge.h"
#include "config/connections.h"
#include "config/cxnstring/cxnstring.h"
#include "config/file_health.h"
#include "config/settings.h"
#include "fleet/cache.h"
#include "fleet/database_steps.h"
#include "fleet/import.h"
#include "fleet/server_list.h"
#include "fleet/setup.h"
#include "platform/memory.h"
#include "util/app_config.h"
#include "util/atomic_file.h"
#include "util/failure.h"
#include "util/log.h"
#include "util/paths.h"
#include "web/webserver.h"

namespace tolvane::app {
namespace {

using std::chrono::hours;

constexpr auto kLogRetention = hours(24 * 90);
constexpr auto kBatchInterval = std::chrono::seconds(15);

// The log purge of the start-up. A console run without "-log" has no "log"
// folder at all; there is nothing to purge then, and the set-up goes on
// instead of stopping before the wait writer, the poll pool and the wait
// classification are in place.
Status purgeLogFiles() {
  auto dir = exeDir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  // A missing folder yields false with ec clear, which counts as success. If the check itself
  // fails, ec is set and the purge is still tried, so that a real problem can surface there.
  if (!std::filesystem::exists(*dir / "log", ec) && !ec) return {};
  return bucket::PurgeFiles("log", "tolvane", "log", kLogRetention);
}

}  // namespace

Status runSetupSteps(const std::vector<SetupStep>& steps) {
  for (const auto& step : steps) {
    if (auto st = step.run(); !st) {
      Error err = step.label.empty() ? st.error() : wrap(step.label, st.error());
      if (!step.continues) return fail(std::move(err));
      WinLogln(err);
    }
  }
  return {};
}

namespace {

// The start-up save that writes a configuration file back in the program's
// own form. A file that could not be read is left as it is for its owner to
// see and mend; a failed save (a full disk) is logged and shown, and the
// start-up goes on with what was read.
Status resave(std::string_view file, const std::function<Status()>& save) {
  for (const auto& state : settings::configFileStates()) {
    if (state.File == file && !state.ReadError.empty()) return {};
  }
  return save();
}

}  // namespace

Status setupAsync() {
  // The registries (server list, availability groups, wait classification)
  // are process-wide objects that exist, empty, before this runs, so pages
  // never find them missing even when a step below fails.
  settings::AppConfig cfg;
  const std::vector<SetupStep> steps = {
      {"",
       [] {
         std::unique_lock lock(globalStats.mu);
         globalStats.StartTime = Time::now();
         return Status{};
       }},
      {"settings.setupconfigdir", [] { return settings::SetupConfigDir(); }},
      // A settings file that cannot be read leaves the defaults: the fleet
      // is still polled, and every page says what is wrong.
      {"readconfig", [&] { return settings::ReadConfig(cfg); }, true},
      {"",
       [&] {
         if (cfg.Debug) {
           raiseLogLevel(spdlog::level::debug);
           spdlog::debug("settings: debug enabled");
         }
         if (cfg.Trace) {
           raiseLogLevel(spdlog::level::trace);
           spdlog::trace("settings: trace enabled");
         }
         return Status{};
       }},
      {"",
       [&] {
         std::unique_lock lock(globalConfig.mu);
         auto& c = globalConfig.config;
         c.EnableProfiler = cfg.EnableProfiler;
         c.FullBackupAlertHours = cfg.BackupAlertHours;
         c.LogBackupAlertMinutes = cfg.LogBackupAlertMinutes;
         c.HomePageURL = cfg.HomePageURL;
         c.AGAlertMB = cfg.AGAlertMB;
         c.AGWarnMB = cfg.AGWarnMB;
         c.Debug = cfg.Debug;
         c.Trace = cfg.Trace;
         return Status{};
       }},
      {"settings.makedir", [] { return settings::MakeDir("cache"); }},
      {"",
       [] {
         // What saves killed midway left behind (copies with protected
         // passwords among them).
         auto dir = exeDir();
         if (!dir) return Status{};
         for (const char* folder : {"config", "cache"}) {
           if (int n = removeStaleTempFiles(*dir / folder); n > 0) {
             WinLogln(fmt::format("removed {} temporary file(s) of unfinished saves from {}", n,
                                  folder));
           }
         }
         return Status{};
       }},
      {"saveconfig",
       [&] { return resave(settings::kSettingsFileName, [&] { return cfg.Save(); }); }, true},
      {"os.executable",
       [] {
         if (auto dir = exeDir(); !dir) return Status(fail(dir.error()));
         return Status{};
       }},
      {"bucket.purgefiles", purgeLogFiles},
      {"globalwaitsbucket.start", [] { return startGlobalWaitsBucket(); }},
      {"",
       [&] {
         setupPollPool(cfg.PollWorkers);
         installDatabaseHooks();
         return Status{};
       }},
      {"",
       [] {
         setUseLocalStatic();
         return Status{};
       }},
      {"",
       [] {
         setupWaitMappings();
         return Status{};
       }},
      {"",
       [] {
         auto driver = cxnstring::GetBestDriver();
         if (!driver) return Status(fail(driver.error()));
         spdlog::debug("Suggested Driver: {}", *driver);
         return Status{};
       }},
  };
  return runSetupSteps(steps);
}

Status setupConnectionsAsync() {
  Result<settings::Connections> conns = fail("not read");
  const std::vector<SetupStep> steps = {
      {"readconnections",
       [&] {
         conns = settings::ReadConnections();
         if (!conns) return Status(fail(conns.error()));
         return Status{};
       },
       true},
      {"stgsql.save",
       [&] {
         if (!conns) return Status{};
         return resave(settings::kConnectionsFileName, [&] { return conns->Save(); });
       },
       true},
      {"importCSV", [] { return importCSV(servers); }},
      {"readConnections", [] { return readConnections(); }},
  };
  return runSetupSteps(steps);
}

void serviceLauncher(const std::shared_ptr<platform::EventSink>& sink) {
  failure::Guard([&] {
    // The step label appears only in the WinLogln line; spdlog and the sink get the bare error
    // text. The sink may be null.
    auto report = [&](std::string_view label, const Error& err) {
      WinLogln(wrap(label, err));
      spdlog::error("{}", err.text());
      if (sink) sink->Error(1, err.text());
    };
    if (auto st = setupAsync(); !st) report("setupasync", st.error());
    startAlerting();
    if (auto st = setupConnectionsAsync(); !st) report("setupconnectionsasync", st.error());
    (void)launchBatchUpdates();
    // Three outcomes: a bad value is reported, the default port changes nothing, and another valid
    // port is set and logged.
    if (auto port = ad::parseLdapPort(std::getenv(ad::kLdapPortEnv)); !port) {
      report("ldapport", port.error());  // the login stays on port 389
    } else if (*port != ad::kLdapPort) {
      ad::setLdapPort(*port);
      WinLogln("directory login uses LDAP port", *port);
    }
    admin::registerAdminPages();
    admin::registerServerPages();
    admin::registerStatusPages();
    admin::registerAlertPages();
    admin::registerCredentialPages();
    // The pages are registered before this thread starts, so the server does not begin without
    // them. The outer Guard covers only the launcher's own thread, hence a second one inside.
    std::thread([] { failure::Guard([] { launchWebServer(); }); }).detach();
  });
}

void BatchUpdates() {
  setUseLocalStatic();
  servers.SortKeys();
  servers.mapTags();
  // Pages rendered at once by many web workers leave free blocks behind
  // that the allocator would otherwise keep resident.
  platform::releaseFreeMemory();
}

Status launchBatchUpdates() {
  spdlog::debug("Launch Batch Updates...");
  std::thread([] {
    failure::Guard([] {
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        // Counts from the previous target rather than from the end of the round, so the rhythm
        // does not drift. If the round due at 15 s ends at 35 s, the next target of 30 s has
        // passed and that round starts at once; the one after is due at 45 s. The first round
        // comes one interval after the start.
        next += kBatchInterval;
        std::this_thread::sleep_until(next);
        BatchUpdates();
      }
    });
  }).detach();
  return {};
}

void setUseLocalStatic() {
  auto dir = exeDir();
  if (!dir) {
    WinLogln("setUseLocalStatic: Unable to determine EXEC folder: " + dir.error().text());
    // The switch keeps its last value when the folder is unknown.
    return;
  }
  std::error_code ec;
  // With ec the call does not throw; an error reads as false and turns the switch off.
  const bool on = std::filesystem::exists(*dir / "uselocal.txt", ec);
  bool changed = false;
  {
    std::unique_lock lock(globalConfig.mu);
    // Compared and set under one lock, then logged after it is released. Logging only changes
    // keeps the 15-second rounds from filling the log.
    changed = on != globalConfig.config.UseLocalStatic;
    globalConfig.config.UseLocalStatic = on;
  }
  if (changed) WinLogln("Use Local Static Files:", on);
}

}  // namespace tolvane::app
