/*
 * Exercises the settings file from first start to damage and recovery, mostly through ReadConfig
 * and Save on real files in a ConfigSandbox, whose config folder stands in for the one beside the
 * executable. Tests write raw text into that folder, read it through the settings functions, then
 * compare the record, the exact error text and the bytes left on disk. The session key variable
 * belongs to the whole process, not to a sandbox, so tests that check it first set or unset it
 * themselves.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config/connections.h"
#include "config/file_health.h"
#include "config/test_support.h"
#include "platform/protect_keyfile.h"

namespace tolvane {
namespace {

using settings::AppConfig;
using testing::ConfigSandbox;
using testing::readText;
using testing::writeText;

// Spelled out by hand rather than taken from encodeAppConfig, so a change in key order,
// indentation or defaults shows up as a difference. Only the client GUID, poll workers, port,
// policy and session key come from the record; the others are literal defaults, so a record that
// changes them will not match. Values are inserted without JSON escaping.
std::string expectedFile(const AppConfig& c) {
  return "{\n"
         "\t\"clientguid\": \"" +
         c.ClientGUID +
         "\",\n"
         "\t\"pollWorkers\": " +
         std::to_string(c.PollWorkers) +
         ",\n"
         "\t\"port\": " +
         std::to_string(c.Port) +
         ",\n"
         "\t\"maxConnectionsPerClient\": 64,\n"
         "\t\"securityPolicy\": \"" +
         c.SecurityPolicy +
         "\",\n"
         "\t\"backupAlertHours\": 36,\n"
         "\t\"logBackupAlertMinutes\": 90,\n"
         "\t\"enableProfiler\": false,\n"
         "\t\"errorReporting\": false,\n"
         "\t\"usageReporting\": false,\n"
         "\t\"metricHost\": \"metrics.tolvane.invalid\",\n"
         "\t\"adminDomainGroup\": \"\",\n"
         "\t\"directoryDomains\": [],\n"
         "\t\"publicNames\": [],\n"
         "\t\"proxyHeader\": \"X-Forwarded-For\",\n"
         "\t\"homePageURL\": \"/\",\n"
         "\t\"sessionKey\": \"" +
         c.SessionKey +
         "\",\n"
         "\t\"ag_alert_mb\": 0,\n"
         "\t\"ag_warn_mb\": 0,\n"
         "\t\"log_debug\": false,\n"
         "\t\"log_trace\": false\n"
         "}";
}

const char* sessionEnv() { return std::getenv(settings::kSessionKeyEnv); }

TEST(Settings, FirstStartCreatesTheFile) {
  ConfigSandbox box;
  ::unsetenv(settings::kSessionKeyEnv);
  // remove deletes only an empty folder, so this must come before anything is written to it.
  // SetupConfigDir then has to create the folder itself.
  std::filesystem::remove(box.dir() / "config");
  ASSERT_TRUE(settings::SetupConfigDir());
  ASSERT_TRUE(std::filesystem::is_directory(box.dir() / "config"));

  auto first = settings::ReadConfig();
  ASSERT_TRUE(first) << first.error().text();
  // The call that creates the file returns before it reaches setenv; only the second read below,
  // which finds the file, sets the variable.
  EXPECT_EQ(sessionEnv(), nullptr);
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(first->ClientGUID.size(), 36u);
  const auto path = box.configFile("settings.json");
  EXPECT_EQ(readText(path), expectedFile(*first));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto key = first->DecryptSessionKey();
  ASSERT_TRUE(key) << key.error().text();
  // The stored key is protected and in Base64, so its text is longer; the 32 bytes appear only
  // after decryption.
  EXPECT_EQ(key->size(), 32u);

  auto second = settings::ReadConfig();
  ASSERT_TRUE(second) << second.error().text();
  // Both calls start from a record with a new GUID, so equal values show that the second one took
  // them from the file.
  EXPECT_EQ(second->ClientGUID, first->ClientGUID);
  EXPECT_EQ(second->SessionKey, first->SessionKey);
  ASSERT_NE(sessionEnv(), nullptr);
  EXPECT_EQ(std::string(sessionEnv()), first->SessionKey);
  auto viaEnv = settings::DecryptString(sessionEnv());
  ASSERT_TRUE(viaEnv);
  EXPECT_EQ(*viaEnv, *key);
}

TEST(Settings, HandEditedFileIsNormalised) {
  ConfigSandbox box;
  const auto path = box.configFile("settings.json");
  // PORT and homepageurl differ in case from the keys the writer uses and must still be matched.
  // The session key is left out on purpose, to make ReadConfig save the record.
  writeText(path,
            R"({"PORT": 9000, "unknownKey": [1, 2], "homepageurl": "/a&b<c>", "log_trace": true})");
  auto c = settings::ReadConfig();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Port, 9000);
  EXPECT_EQ(c->HomePageURL, "/a&b<c>");
  EXPECT_TRUE(c->Trace);
  EXPECT_EQ(c->BackupAlertHours, 36);
  EXPECT_EQ(c->ClientGUID.size(), 36u);
  EXPECT_FALSE(c->SessionKey.empty());
  // The missing session key made ReadConfig write the whole record back;
  // the start-up save writes the same text again.
  const std::string written = readText(path);
  ASSERT_TRUE(c->Save());
  EXPECT_EQ(readText(path), written);
  // Only known fields are decoded into the record, so an unknown key disappears with the first
  // save.
  EXPECT_EQ(written.find("unknownKey"), std::string::npos);
  EXPECT_NE(written.find("\t\"homePageURL\": \"/a\\u0026b\\u003cc\\u003e\",\n"), std::string::npos);
  EXPECT_NE(written.find("\t\"port\": 9000,\n"), std::string::npos);
  EXPECT_NE(written.find("\t\"clientguid\": \"" + c->ClientGUID + "\",\n"), std::string::npos);
  // One newline after the opening brace and one after each of the 21 fields make 22; the closing
  // brace has none. A new field changes this number.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 22);
  auto again = settings::ReadConfig();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->HomePageURL, "/a&b<c>");
  EXPECT_EQ(again->ClientGUID, c->ClientGUID);
}

// A stray byte typed by hand (Latin-1, not UTF-8) in either configuration
// file is read as U+FFFD instead of failing the whole file.
TEST(Settings, InvalidUtf8IsReplacedNotFatal) {
  ConfigSandbox box;
  // Each of the three stray bytes becomes its own U+FFFD: one after Caf, then two in a row for
  // \xff\xfe. The port that follows shows that decoding goes on past them.
  writeText(box.configFile("settings.json"),
            "{\"adminDomainGroup\": \"Caf\xe9 \xff\xfe admins\", \"port\": 9001}");
  auto c = settings::ReadConfig();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->AdminDomainGroup, "Caf\uFFFD \uFFFD\uFFFD admins");
  EXPECT_EQ(c->Port, 9001);

  const std::string key = "12345678-1234-4234-8234-123456789abc";
  writeText(box.configFile("connections.json"),
            "{\"servers\": {\"" + key + "\": {\"serverKey\": \"" + key +
                "\", \"FQDN\": \"db1\", \"friendlyName\": \"M\xfcnchen\", "
                "\"trustedConnection\": true}}}");
  auto conns = settings::ReadConnections();
  ASSERT_TRUE(conns) << conns.error().text();
  ASSERT_TRUE(conns->SQLServers.contains(key));
  EXPECT_EQ(conns->SQLServers[key].FriendlyName, "M\uFFFDnchen");
}

TEST(Settings, InvalidFileIsRefusedAndLeftAlone) {
  // The -1 with port 0 case fixes the order of the checks, since both values are wrong and only
  // the first is reported. "Open" shows that the policy is compared with its case, and the empty
  // text that an empty file is an error, not a set of defaults.
  struct Case {
    std::string text;
    std::string err;  // full text, or a prefix ending in ": " for decoder messages
  } cases[] = {
      {R"({"port": 0})", "validateconfig: invalid port: 0"},
      {R"({"port": 65536})", "validateconfig: invalid port: 65536"},
      {R"({"securityPolicy": "Open"})",
       "validateconfig: security policy must be: open or localhost.  Found: Open"},
      {R"({"pollWorkers": -1})", "validateconfig: pollworks can't be negative"},
      {R"({"pollWorkers": -1, "port": 0})", "validateconfig: pollworks can't be negative"},
      {R"({"port": "9000"})", "unmarshal: "},
      {R"({"port": 9000.5})", "unmarshal: "},
      {R"([1, 2])", "unmarshal: "},
      {R"({"port": 9000,)", "unmarshal: "},
      {"", "unmarshal: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new sandbox for each case means no last good copy from an earlier one, so the read has
    // nothing to fall back on and must fail.
    ConfigSandbox box;
    ::unsetenv(settings::kSessionKeyEnv);
    const auto path = box.configFile("settings.json");
    writeText(path, c.text);
    AppConfig got;
    auto r = settings::ReadConfig(got);
    ASSERT_FALSE(r);
    // Decoder messages are checked by prefix only. The size check after it makes sure that some
    // detail follows the label.
    if (c.err.ends_with(": ")) {
      EXPECT_EQ(r.error().text().rfind(c.err, 0), 0u) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.err.size());
    } else {
      EXPECT_EQ(r.error().text(), c.err);
    }
    EXPECT_EQ(readText(path), c.text);
    // A failed read returns before setenv, so the variable unset above must still be missing.
    EXPECT_EQ(sessionEnv(), nullptr);
  }
}

// A file that cannot be used is read from its last good copy, and the
// state of the file says so until it reads again; a byte-order mark is no
// damage, and a runaway file is refused before it is read.
TEST(Settings, DamagedFileFallsBackToItsLastGoodCopy) {
  ConfigSandbox box;
  auto first = settings::ReadConfig();  // creates the file and its copy
  ASSERT_TRUE(first);
  // 9100 differs from the default 8143, so finding it after damage proves that the value came from
  // the saved copy and not from fresh defaults. Save must bring the copy up to date too, which the
  // comparison below confirms.
  first->Port = 9100;
  ASSERT_TRUE(first->Save());
  const auto path = box.configFile("settings.json");
  ASSERT_EQ(readText(box.configFile("settings.json.lastgood")), readText(path));
  // Asks for the states afresh at each call and returns a copy, so each check sees the result of
  // the latest read.
  auto stateOf = [] {
    for (const auto& f : settings::configFileStates())
      if (f.File == "settings.json") return f;
    return settings::ConfigFileState{};
  };

  struct Case {
    // The truncated text breaks off inside 9100, so it fails as JSON; port 0 parses but fails
    // Validate. Both must lead to the copy. The third text has a valid port but no session key, so
    // reading it also saves the file, which is why its text is compared only in the damaged cases.
    std::string name, text;
    bool damaged;
  } cases[] = {
      {"truncated", R"({"port": 91)", true},
      {"invalid value", R"({"port": 0})", true},
      {"a byte-order mark", "\xEF\xBB\xBF{\"port\": 9100}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path, c.text);
    auto got = settings::ReadConfig();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Port, 9100);
    EXPECT_EQ(stateOf().ok(), !c.damaged) << stateOf().ReadError;
    // The copy already holds a session key, so ReadConfig has no reason to save, and the damaged
    // text stays on disk.
    if (c.damaged) {
      EXPECT_TRUE(
          stateOf().ReadError.ends_with("; using its last good copy settings.json.lastgood"))
          << stateOf().ReadError;
      EXPECT_EQ(readText(path), c.text);  // left for its owner to mend
    }
  }

  // Larger than any real settings file: refused without reading it (a
  // sparse file of that size costs nothing to make).
  ASSERT_EQ(::truncate(path.c_str(), (int64_t{64} << 20) + 1), 0);
  // With the copy gone there is nothing to fall back on, so the size error itself reaches the
  // caller.
  std::filesystem::remove(box.configFile("settings.json.lastgood"));
  auto big = settings::ReadConfig();
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("the file is larger than 64 MB"), std::string::npos)
      << big.error().text();
  EXPECT_FALSE(stateOf().ok());
}

TEST(Settings, Validate) {
  // Ports 1 and 65535 are the accepted ends of the range, with 0 and 65536 just outside. The last
  // two rows hold several bad values and fix the order: poll workers, then policy, then port.
  struct Case {
    int64_t pollWorkers, port;
    std::string policy, err;
  } cases[] = {
      {0, 8143, "localhost", ""},
      {8, 1, "open", ""},
      {0, 65535, "open", ""},
      {-1, 8143, "open", "pollworks can't be negative"},
      {0, 8143, "", "security policy must be: open or localhost.  Found: "},
      {0, 8143, "LOCALHOST", "security policy must be: open or localhost.  Found: LOCALHOST"},
      {0, 0, "open", "invalid port: 0"},
      {0, -5, "open", "invalid port: -5"},
      {0, 65536, "open", "invalid port: 65536"},
      {-1, 0, "x", "pollworks can't be negative"},
      {0, 0, "x", "security policy must be: open or localhost.  Found: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The fields not set here keep their defaults, which are valid, so an error can only come from
    // the values of the case.
    AppConfig cfg;
    cfg.PollWorkers = c.pollWorkers;
    cfg.Port = c.port;
    cfg.SecurityPolicy = c.policy;
    auto r = cfg.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }

  // The access settings: one of the proxy headers, host names only.
  struct AccessCase {
    std::string proxy;
    std::vector<std::string> domains, names;
    std::string err;
  } access[] = {
      {"X-Real-Ip", {"corp.example.com"}, {"mon", "mon.example"}, ""},
      {"", {}, {}, ""},
      {"Forwarded",
       {},
       {},
       "proxy header must be X-Forwarded-For, X-Real-Ip or empty.  Found: "
       "Forwarded"},
      {"X-Forwarded-For", {"ldap://corp"}, {}, "\"ldap://corp\" is not a host name"},
      {"X-Forwarded-For", {}, {"a..b"}, "\"a..b\" is not a host name"},
      {"X-Forwarded-For", {}, {"-a"}, "\"-a\" is not a host name"},
  };
  for (const auto& c : access) {
    SCOPED_TRACE(c.err);
    AppConfig cfg;
    cfg.ProxyHeader = c.proxy;
    cfg.DirectoryDomains = c.domains;
    cfg.PublicNames = c.names;
    auto r = cfg.Validate();
    // Success is turned into an empty string, so one comparison covers accepted and refused cases
    // alike.
    EXPECT_EQ(r ? "" : r.error().text(), c.err);
  }

  // Connections per client: 0 (no limit) to the listener's 1,024.
  for (const auto& [n, err] : std::vector<std::pair<int64_t, std::string>>{
           {0, ""},
           {1024, ""},
           {-1, "connections per client must be 0 (no limit) to 1024: -1"},
           {1025, "connections per client must be 0 (no limit) to 1024: 1025"}}) {
    AppConfig cfg;
    cfg.MaxConnectionsPerClient = n;
    auto r = cfg.Validate();
    EXPECT_EQ(r ? "" : r.error().text(), err);
  }
}

TEST(Settings, SaveRefusesInvalidAndKeepsFile) {
  ConfigSandbox box;
  auto c = settings::ReadConfig();
  ASSERT_TRUE(c);
  const std::string before = readText(box.configFile("settings.json"));
  // Above the limit of 65535. Save validates before it writes, so the file must keep its old
  // bytes.
  c->Port = 70000;
  auto r = c->Save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "validate: invalid port: 70000");
  EXPECT_EQ(readText(box.configFile("settings.json")), before);
}

TEST(Settings, RoundTripOfEveryField) {
  ConfigSandbox box;
  AppConfig c = settings::newAppConfig();
  c.PollWorkers = 12;
  c.Port = 9001;
  c.MaxConnectionsPerClient = 0;
  c.SecurityPolicy = "open";
  // Negative alert values are not range-checked, so they must survive the trip unchanged.
  c.BackupAlertHours = -3;
  c.LogBackupAlertMinutes = 15;
  c.EnableProfiler = c.ErrorReporting = c.UsageReporting = c.Debug = c.Trace = true;
  c.MetricHost = "m.example";
  c.AdminDomainGroup = "DOMAIN\\Admins";
  // The quotes and the ampersand here, like the backslash in the group name above, have to be
  // escaped by the writer and restored by the reader.
  c.HomePageURL = "/tag/prod?x=1&y=\"2\"";
  // Without a key ReadConfig would generate one of its own, and the two encoded texts below would
  // differ.
  c.SessionKey = *settings::newEncryptedSessionKey();
  // 1099511627776, too large for 32 bits, so a narrower integer anywhere on the way would change
  // it.
  c.AGAlertMB = 1LL << 40;
  c.AGWarnMB = -1;
  ASSERT_TRUE(c.Save());
  auto back = settings::ReadConfig();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(settings::encodeAppConfig(*back), settings::encodeAppConfig(c));
  EXPECT_EQ(back->HomePageURL, c.HomePageURL);
  EXPECT_EQ(back->AGAlertMB, c.AGAlertMB);
  EXPECT_EQ(back->MaxConnectionsPerClient, 0);
  EXPECT_TRUE(back->Debug && back->Trace && back->EnableProfiler);
}

TEST(Settings, MissingConfigFolderGivesDefaults) {
  ConfigSandbox box;
  ::setenv(settings::kSessionKeyEnv, "unchanged", 1);
  // With the folder gone stat reports ENOENT, as for a missing file, so ReadConfig takes the
  // first-start path. Its save then fails, and that is ignored: the caller still gets defaults and
  // a session key that exists only in memory.
  std::filesystem::remove(box.dir() / "config");
  auto c = settings::ReadConfig();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Port, 8143);
  EXPECT_FALSE(c->SessionKey.empty());
  EXPECT_FALSE(std::filesystem::exists(box.dir() / "config"));
  // The first-start path does not touch the variable, so the marker set at the top must still be
  // there.
  EXPECT_EQ(std::string(sessionEnv()), "unchanged");
  ::unsetenv(settings::kSessionKeyEnv);
}

TEST(Settings, DecryptStringErrors) {
  ConfigSandbox box;
  auto bad = settings::DecryptString("%%%%");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "base64.decodestring: illegal base64 data at input byte 0");

  // Protected while the sandbox's own protector is in place; the protector is replaced only
  // afterwards, so the stored text is valid Base64 and the failure comes from the decryption step.
  auto key = settings::newEncryptedSessionKey();
  ASSERT_TRUE(key);
  // Another account's key cannot unprotect it.
  platform::setDataProtectorForTest(std::make_shared<platform::KeyFileProtector>(
      box.dir() / "other" / "vaultine.key", ::geteuid()));
  AppConfig c;
  c.SessionKey = *key;
  auto r = c.DecryptSessionKey();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("vaultine.decryptbytes: procdecryptdata: ", 0), 0u)
      << r.error().text();
}

TEST(Settings, MakeDir) {
  ConfigSandbox box;
  ASSERT_TRUE(settings::MakeDir("cache"));
  EXPECT_TRUE(std::filesystem::is_directory(box.dir() / "cache"));
  writeText(box.dir() / "cache" / "keep", "x");
  ASSERT_TRUE(settings::MakeDir("cache"));  // existing folder untouched
  EXPECT_TRUE(std::filesystem::exists(box.dir() / "cache" / "keep"));
  // MakeDir asks only whether something of that name exists, not whether it is a folder.
  writeText(box.dir() / "afile", "x");
  EXPECT_TRUE(settings::MakeDir("afile"));  // an existing file is accepted
  // Only one level is created, so the missing parent makes mkdir fail. The path and system message
  // vary, so just the label is compared.
  auto r = settings::MakeDir("missing/child");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("mkdir: ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace tolvane
