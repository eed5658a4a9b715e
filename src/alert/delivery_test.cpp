// Delivery to real receivers on loopback: a webhook sink (here), Debian's
// prometheus-alertmanager and an aiosmtpd mail sink (child processes), and
// the whole path from a stopped simulated instance to one notification each.
#include "alert/delivery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "alert/service.h"
#include "fleet/poll.h"
#include "fleet/server_list.h"
#include "simsql/testing.h"
#include "util/log.h"
#include "util/paths.h"

namespace tolvane::alert {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Json = nlohmann::json;

// The process id keeps parallel runs apart, and remove_all clears what an earlier run under the
// same id left. Each test removes its directory on its last line, so a fatal ASSERT, which returns
// early, leaves the files in place.
fs::path tempDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("alert_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A file that cannot be opened reads as an empty string, so callers wait for the file first where
// another process writes it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits up to `limit` for `ok`, checking every 50 ms.
template <class F>
bool eventually(F ok, Duration limit = seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // One more check after the deadline catches a condition that came true during the last sleep.
  return ok();
}

// A one-request-per-connection HTTP server on 127.0.0.1 that records each
// request and answers 500 to the first `failFirst` of them, 200 after.
class HttpSink {
 public:
  struct Request {
    std::string head;
    std::string body;
  };
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. The socket listens before the constructor returns, so url() can be used at once: early
  // connections wait in the backlog until serve() accepts them.
  explicit HttpSink(int failFirst = 0) : failFirst_(failFirst) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("HttpSink: bind/listen failed");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpSink() {
    // The order matters: the flag first, then shutdown, which makes a blocked accept() return with
    // an error so that serve() ends, then the join, before the mutex and the list that the thread
    // uses are destroyed.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // Returns a copy taken under the lock, because the server thread may append while the test
  // reads.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      // Connections are served one after another on this thread, so the order of requests_ is the
      // order in which they were accepted.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // The full length of the request in bytes; npos until the end of the headers has been seen.
      size_t want = std::string::npos;
      while (true) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        const size_t end = in.find("\r\n\r\n");
        // A read may end inside the headers or bring headers and body together, so the length is
        // worked out once, when the blank line first appears: 120 bytes of headers with
        // "Content-Length: 30" give 120 + 4 + 30 = 154. Without that header the body counts as
        // empty.
        if (end != std::string::npos && want == std::string::npos) {
          std::string head = in.substr(0, end);
          const auto p = head.find("Content-Length:");
          want = end + 4 + (p == std::string::npos ? 0 : std::stoul(head.substr(p + 15)));
        }
        if (want != std::string::npos && in.size() >= want) break;
      }
      const size_t end = in.find("\r\n\r\n");
      int status = 200;
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the reply is written, so a sender that has its answer is
        // sure to find the request in requests().
        if (end != std::string::npos) requests_.push_back({in.substr(0, end), in.substr(end + 4)});
        // The count includes the request just recorded. With failFirst 1 the first request gives 1
        // <= 1 and gets 500, the second gives 2 <= 1 and gets 200; with failFirst 0 the first
        // already gets 200.
        if (static_cast<int>(requests_.size()) <= failFirst_) status = 500;
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  int failFirst_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

std::string headerOf(const std::string& head, const std::string& name) {
  // The leading line break ties the match to the start of a header line; the name must match in
  // case. The 4 added below skips that line break and the colon with its space.
  auto p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  p += name.size() + 4;
  // The head was cut before the blank line, so its last header has no line break after it. find()
  // then gives npos, and the huge count makes substr() take everything up to the end.
  return head.substr(p, head.find("\r\n", p) - p);
}

// A child process, ended (SIGTERM, then SIGKILL) and reaped on destruction.
class Child {
 public:
  // Starts argv[0], which must be a full path since execv does not search PATH. A program that
  // cannot be started ends the child with 127 and the constructor does not report it; a caller
  // notices only because the service never answers, as Receivers::ready() does.
  Child(std::vector<std::string> argv, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // execv wants a null-terminated array of pointers; they point into argv, which lives until
      // the process image is replaced.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // A failed fork leaves -1 here, and kill() with -1 would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 100 checks 50 ms apart give the child about 5 s to end by itself. waitpid with WNOHANG
    // returns the pid once the child has ended and reaps it in the same call.
    for (int i = 0; i < 100; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Binds to port 0, reads back the number the kernel chose and closes the socket again, so that the
// number can go on a child's command line or serve as an address that refuses connections.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// `resolved` sets both the alert's state and the notification's own flag, so the two agree.
Notification note(std::string server, std::string summary, bool resolved) {
  Notification n;
  n.alert.Key = "unreachable|" + server + "|";
  n.alert.Rule = "unreachable";
  n.alert.Severity = "critical";
  n.alert.ServerKey = server;
  n.alert.ServerName = "SRV-" + server;
  n.alert.ServerURL = "/server/" + server;
  n.alert.Summary = std::move(summary);
  n.alert.state = resolved ? State::Resolved : State::Firing;
  n.alert.FiredAt = Time::fromUnix(1'800'000'000);
  n.resolved = resolved;
  return n;
}

TEST(AlertDelivery, HmacSha256KnownVectors) {
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(AlertDelivery, MailsOnePerServerWithoutHeaderInjection) {
  SmtpTarget smtp;
  smtp.From = "tolvane@example.org";
  smtp.To = {"dba@example.org", "oncall@example.org"};
  // Server "a" comes first and third, so its two notifications must be gathered across the one of
  // "b" between them. The line break in the summary of "b" would start a line of its own if it
  // were copied as it stands.
  auto mails = mailsOf({note("a", "down", false), note("b", "x\r\nBcc: evil@example.org", false),
                        note("a", "cpu", true)},
                       smtp, Time::fromUnix(1'800'000'000));
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].Subject, "[Tolvane] SRV-a: 1 firing, 1 resolved");
  EXPECT_EQ(mails[1].Subject, "[Tolvane] SRV-b: 1 firing");
  EXPECT_NE(mails[0].Text.find("To: dba@example.org, oncall@example.org\r\n"), std::string::npos);
  // The search covers the whole message, headers and body, so the injected text may not begin a
  // line anywhere in it.
  EXPECT_EQ(mails[1].Text.find("\nBcc:"), std::string::npos);
}

TEST(AlertDelivery, WebhookIsSignedAndRetriedAfterAFailure) {
  HttpSink sink(1);
  // The options are first back-off, longest back-off, attempts and timeout. The dispatcher is
  // declared after the sink and so destroyed first, which ends its worker while the sink can still
  // answer.
  Dispatcher d({milliseconds(20), milliseconds(100), 4, seconds(5)});
  Config cfg;
  cfg.Webhook = {true, sink.url(), "hook-secret"};
  d.deliver({note("a", "down", false)}, cfg, Time::fromUnix(1'800'000'000));
  // A message waiting for its retry still counts as queued, so this returns only after the second
  // attempt.
  d.waitIdle();
  auto reqs = sink.requests();
  // The first attempt is answered with 500 and the second with 200, which makes two requests for
  // one message.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(headerOf(reqs[1].head, std::string(kSignatureHeader)),
            "sha256=" + hmacSha256Hex("hook-secret", reqs[1].body));
  Json body = Json::parse(reqs[1].body);
  EXPECT_EQ(body["sender"], "Tolvane");
  ASSERT_EQ(body["alerts"].size(), 1u);
  EXPECT_EQ(body["alerts"][0]["status"], "firing");
  EXPECT_EQ(body["alerts"][0]["serverKey"], "a");
  auto st = d.status();
  ASSERT_EQ(st.size(), 1u);
  // Sent counts messages and Failed counts attempts, so one message that needed two tries shows 1
  // in both; the success also empties LastError.
  EXPECT_EQ(st[0].Sent, 1u);
  EXPECT_EQ(st[0].Failed, 1u);
  EXPECT_EQ(st[0].Queued, 0);
  EXPECT_EQ(st[0].LastError, "");
}

TEST(AlertDelivery, GivesUpAfterTheLastAttemptAndLogsNoSecret) {
  const uint16_t closed = freePort();
  // Two attempts at most: both fail, so Failed ends at 2 while Dropped counts the one message
  // given up.
  Dispatcher d({milliseconds(10), milliseconds(20), 2, seconds(2)});
  Config cfg;
  cfg.Webhook = {true, "http://127.0.0.1:" + std::to_string(closed) + "/", "never-logged-secret"};
  d.deliver({note("a", "down", false)}, cfg, Time::now());
  d.waitIdle();
  auto st = d.status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Failed, 2u);
  EXPECT_EQ(st[0].Dropped, 1u);
  EXPECT_NE(st[0].LastError, "");
  int logged = 0;
  for (const auto& e : GLOBAL_RINGLOG.NewestValues()) {
    EXPECT_EQ(e.Message.find("never-logged-secret"), std::string::npos);
    // The log is shared by the whole process, so lines are counted only if they also name this
    // test's port. Each match adds 1, one for each failed attempt.
    logged += e.Message.find("alert delivery to webhook failed") != std::string::npos &&
              e.Message.find("port " + std::to_string(closed)) != std::string::npos;
  }
  EXPECT_EQ(logged, 2);
}

// ---- the whole path

class Receivers {
 public:
  // Each process starts only after the files it needs are complete: the configuration before
  // Alertmanager, the certificate and key before the mail sink. The one receiver, "none", notifies
  // nobody, so Alertmanager just holds the alerts for amAlerts() to query.
  explicit Receivers(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "am" / "data");
    fs::create_directories(dir / "mail");
    std::ofstream(dir / "am" / "am.yml")
        << "route:\n  receiver: none\nreceivers:\n  - name: none\n";
    amPort_ = freePort();
    am_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/prometheus-alertmanager",
                                 "--config.file=" + (dir / "am" / "am.yml").string(),
                                 "--storage.path=" + (dir / "am" / "data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(amPort_),
                                 "--cluster.listen-address="},
        dir / "am" / "log.txt");
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string gen =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
        " -out " + cert + " >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) throw std::runtime_error("openssl req failed");
    smtp_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3",
                                                             std::string(TOLVANE_SOURCE_DIR) +
                                                                 "/src/alert/testdata/smtp_sink.py",
                                                             (dir / "mail").string(), cert, key},
                                    dir / "smtp-log.txt");
  }
  // Posting an empty array adds no alert but shows that the API answers with a 2xx status. The
  // mail sink counts as up once its port file exists.
  bool ready() {
    return eventually([&] {
      return fs::exists(dir_ / "mail" / "port") &&
             httpPostJson(amURL() + "/api/v2/alerts", "[]", {}, seconds(1)).has_value();
    });
  }
  std::string amURL() const { return "http://127.0.0.1:" + std::to_string(amPort_); }
  // The port comes from the sink's file, so this is valid only after ready() has returned true.
  std::string smtpURL() const { return "smtp://127.0.0.1:" + slurp(dir_ / "mail" / "port"); }
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_ / "mail"))
      if (e.path().extension() == ".eml") files.push_back(e.path());
    // A directory is listed in no fixed order; sorting by path gives the tests a stable one, in
    // which they take mails()[0] as the earlier mail.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out.push_back(slurp(f));
    return out;
  }

 private:
  fs::path dir_;
  uint16_t amPort_ = 0;
  std::unique_ptr<Child> am_, smtp_;
};

// The active alerts Alertmanager holds for a map key.
Json amAlerts(const std::string& base, const std::string& mapKey);

TEST(AlertEndToEnd, StoppedInstanceFiresOnceAndResolvesOnceAtEveryTarget) {
  const fs::path dir = tempDir("e2e");
  setExeDirForTest(dir);
  Receivers rx(dir);
  ASSERT_TRUE(rx.ready()) << slurp(dir / "am" / "log.txt") << slurp(dir / "smtp-log.txt");
  HttpSink hook;

  // Three instances are polled but only the middle one is stopped, so the exact counts below also
  // show that the other two cause no notification.
  std::vector<std::unique_ptr<simsql::testing::TestInstance>> sql;
  ServerList list;
  for (int i = 0; i < 3; i++) {
    sql.push_back(std::make_unique<simsql::testing::TestInstance>());
    auto w = std::make_shared<SqlServerWrapper>();
    // For i = 1 this gives 00000001-0000-4000-8000-000000000000, the key that the checks below
    // look for.
    w->MapKey = "0000000" + std::to_string(i) + "-0000-4000-8000-000000000000";
    w->ConnectionType = "odbc";
    w->ConnectionString = sql.back()->connectionString();
    list.Servers[w->MapKey] = w;
  }
  auto pollAll = [&] {
    for (const auto& w : list.Pointers()) newpoll(*w, true);
  };

  Config cfg;
  Rule r;
  r.Name = "unreachable";
  r.kind = Kind::Unreachable;
  r.Severity = "critical";
  r.For = seconds(60);
  r.Threshold = 600;
  cfg.Rules = {r};
  cfg.Alertmanager = {true, rx.amURL()};
  cfg.Webhook = {true, hook.url(), "e2e-secret"};
  cfg.Smtp.Enabled = true;
  cfg.Smtp.URL = rx.smtpURL();
  cfg.Smtp.InsecureTLS = true;  // the sink's certificate is made for this test
  cfg.Smtp.From = "tolvane@example.org";
  cfg.Smtp.To = {"dba@example.org"};

  // A simulated clock that runs a few minutes behind the real one (the
  // polls stamp real times; Alertmanager judges resolve times by its own).
  Time clock = Time::now().add(-seconds(300));
  ServiceOptions o;
  o.statePath = dir / "alerts.state.json";
  o.clock = [&] { return clock; };
  o.config = [&] { return Result<Config>(cfg); };
  o.list = &list;
  o.delivery = {milliseconds(50), milliseconds(200), 5, seconds(5)};
  Service svc(o);
  // The service is never started here, so evaluations happen only in this function. Polling comes
  // first so that the evaluation sees fresh results, and waitIdle() comes last so that the
  // receivers have been served when the step returns.
  auto step = [&](int advanceSeconds) {
    pollAll();
    clock = clock.add(seconds(advanceSeconds));
    svc.evaluateOnce();
    svc.dispatcher().waitIdle();
  };

  // Counted from the start of the simulated clock, the evaluations fall at 1 s (all up), 11 s
  // (failure first seen), 41 s (30 s pending), 71 s (60 s, which meets For: firing) and 101 s (no
  // repeat), then at 111 s and 121 s after the recovery.
  step(1);
  sql[1]->instance().setDown(true);
  step(10);  // pending
  step(30);
  EXPECT_TRUE(hook.requests().empty());
  step(30);  // 60 s after the failure was first seen: firing
  step(30);  // no repeat
  const std::string key = "00000001-0000-4000-8000-000000000000";
  ASSERT_EQ(hook.requests().size(), 1u);
  EXPECT_EQ(amAlerts(rx.amURL(), key).size(), 1u);
  // The mail is waited for because it shows up as a file that another process writes.
  ASSERT_TRUE(eventually([&] { return rx.mails().size() == 1; }));

  ASSERT_TRUE(sql[1]->instance().setDown(false));
  step(10);  // resolved
  step(10);

  auto reqs = hook.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> statuses;
  for (const auto& q : reqs) {
    EXPECT_EQ(headerOf(q.head, std::string(kSignatureHeader)),
              "sha256=" + hmacSha256Hex("e2e-secret", q.body));
    Json b = Json::parse(q.body);
    ASSERT_EQ(b["alerts"].size(), 1u);
    EXPECT_EQ(b["alerts"][0]["serverKey"], key);
    statuses.push_back(b["alerts"][0]["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"firing", "resolved"}));
  ASSERT_TRUE(eventually([&] { return rx.mails().size() == 2; }));
  auto mails = rx.mails();
  EXPECT_NE(mails[0].find("Subject: [Tolvane] SIMSQL01: 1 firing"), std::string::npos) << mails[0];
  EXPECT_NE(mails[1].find("Subject: [Tolvane] SIMSQL01: 1 resolved"), std::string::npos)
      << mails[1];
  EXPECT_NE(mails[0].find("to dba@example.org"), std::string::npos);
  // The alert resolves at 111 s on a clock that began 300 s behind, which is at least 189 s in
  // Alertmanager's past, so it no longer lists the alert as active.
  EXPECT_TRUE(amAlerts(rx.amURL(), key).empty());
  for (const auto& s : svc.dispatcher().status()) {
    SCOPED_TRACE(s.Target);
    EXPECT_EQ(s.Sent, 2u);
    EXPECT_EQ(s.Failed, 0u);
  }
  // The service stops before its directory goes, so that it does not write its state there
  // afterwards.
  svc.stop();
  fs::remove_all(dir);
}

// One server whose polls fail, and the unreachable rule.
struct DownServer {
  // No poll runs: the error is set by hand. The rule sets no For, and the tests expect it to fire
  // at the first evaluation.
  ServerList list;
  std::shared_ptr<SqlServerWrapper> w = std::make_shared<SqlServerWrapper>();
  Config cfg;
  DownServer() {
    w->MapKey = "k1";
    w->ServerName = "DOWN01";
    w->LastPollError = "login timeout";
    list.Servers[w->MapKey] = w;
    Rule r;
    r.Name = "unreachable";
    r.kind = Kind::Unreachable;
    cfg.Rules = {r};
  }
};

TEST(AlertService, KeptStateSurvivesARestartAndADamagedFileIsSetAside) {
  const fs::path dir = tempDir("state");
  HttpSink hook;
  DownServer down;
  down.cfg.Webhook = {true, hook.url(), "s"};
  ServiceOptions o;
  o.statePath = dir / "alerts.state.json";
  o.config = [&] { return Result<Config>(down.cfg); };
  o.list = &down.list;
  o.delivery = {milliseconds(20), milliseconds(50), 2, seconds(5)};
  {
    // The scope ends the first service before the second one reads the same state file, as a
    // restart would.
    Service first(o);
    first.start();
    first.evaluateOnce();
    first.dispatcher().waitIdle();
    EXPECT_EQ(first.firingCount(), 1u);
  }
  ASSERT_EQ(hook.requests().size(), 1u);
  ASSERT_TRUE(fs::exists(o.statePath));
  {
    Service second(o);
    second.start();
    second.evaluateOnce();
    second.dispatcher().waitIdle();
    // The alert counts as firing again from the kept state, while the sink still holds a single
    // request.
    EXPECT_EQ(second.firingCount(), 1u);
  }
  EXPECT_EQ(hook.requests().size(), 1u) << "nothing is sent twice after a restart";

  // This is valid JSON with a wrong type: a number where a saved state is text such as "resolved".
  // So damage means more than a syntax error.
  std::ofstream(o.statePath) << "{\"alerts\": [{\"state\": 7}]}";
  {
    Service third(o);
    third.start();
    // Checked directly after start(), so the file must be set aside during loading and not by a
    // later evaluation.
    EXPECT_TRUE(fs::exists(o.statePath.string() + ".damaged"));
    third.stop();
  }
  fs::remove_all(dir);
}

// What the rules learn of a server: the part of its error line that made
// the poll fail (a failing step of a poll that went on is not unreachable),
// its instance and whether its databases' backup alerts are held.
TEST(AlertService, FactsOfAServer) {
  // `line` and `steps` go in as the poll left them; `pollError` is what must remain of the line
  // once the step errors are taken out, and `held` is expected when the backups were not polled.
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::pair<std::string, std::string>> steps;
    bool backupsPolled;
    std::string pollError;
    bool held;
  };
  const std::vector<Case> cases = {
      {"a poll that failed", "getName: login failed", {}, true, "getName: login failed", false},
      {"failing steps only",
       "getDiskIO: denied; pollwaits: gone",
       {{"getDiskIO", "getDiskIO: denied"}, {"pollwaits", "pollwaits: gone"}},
       true,
       "",
       false},
      {"a failed poll and a failing step",
       "poll timeout after one minute; getDiskIO: denied",
       {{"getDiskIO", "getDiskIO: denied"}},
       false,
       "poll timeout after one minute",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerList list;
    auto w = std::make_shared<SqlServerWrapper>();
    w->MapKey = "k1";
    w->ServerName = "SQL01";
    w->Domain = "CORP";
    w->LastPollError = c.line;
    w->StepErrors = c.steps;
    w->BackupsPolled = c.backupsPolled;
    Database d;
    d.Name = "Sales";
    d.Host = "SQL01";
    d.BackupAlert = true;
    w->Databases["Sales"] = d;
    list.Servers[w->MapKey] = w;
    // In the last case the line "poll timeout after one minute; getDiskIO: denied" loses the step
    // "getDiskIO: denied" and its separator, and "poll timeout after one minute" stays. In the
    // second case both parts are steps, so nothing stays and the server is not unreachable.
    const FleetFacts f = gatherFacts(list, Time::now(), Time::now());
    ASSERT_EQ(f.Servers.size(), 1u);
    EXPECT_EQ(f.Servers[0].LastPollError, c.pollError);
    EXPECT_EQ(f.Servers[0].Instance, "CORP\\SQL01");
    ASSERT_EQ(f.Servers[0].Databases.size(), 1u);
    EXPECT_EQ(f.Servers[0].Databases[0].Held, c.held);
  }
}

// A notification still being retried when the service stops is kept beside
// the state and sent by the next process; the file then holds nothing.
TEST(AlertService, NotificationRetryingAtStopIsSentAfterARestart) {
  const fs::path dir = tempDir("pending");
  HttpSink hook(1);
  DownServer down;
  down.cfg.Webhook = {true, hook.url(), "s"};
  ServiceOptions o;
  o.statePath = dir / "alerts.state.json";
  o.config = [&] { return Result<Config>(down.cfg); };
  o.list = &down.list;
  // With an hour of back-off the first service cannot retry within the test, so the second request
  // can come only from the restarted one.
  o.delivery = {std::chrono::hours(1), std::chrono::hours(1), 8, seconds(5)};
  const fs::path kept = pendingPathOf(o.statePath);
  auto keptMessages = [&] { return Json::parse(slurp(kept))["messages"].size(); };
  {
    Service first(o);
    first.start();
    first.evaluateOnce();
    // Waits for the request and not with waitIdle(), which would sit through the hour until the
    // retry.
    ASSERT_TRUE(eventually([&] { return hook.requests().size() == 1; }));
    EXPECT_EQ(keptMessages(), 1u);
  }
  {
    Service second(o);
    second.start();
    // Restored messages are queued at once and do not wait out the back-off of the earlier
    // process, so this arrives within the 20 s limit.
    ASSERT_TRUE(eventually([&] { return hook.requests().size() == 2; }));
    second.dispatcher().waitIdle();
    // The restored alert is evaluated once more, and its deliveries are awaited, to show that it
    // raises no second notification of its own.
    second.evaluateOnce();
    second.dispatcher().waitIdle();
    EXPECT_EQ(keptMessages(), 0u);
  }
  const auto reqs = hook.requests();
  ASSERT_EQ(reqs.size(), 2u) << "the restored message only; the alert is not sent again";
  // The body comes back byte for byte, while the signature is made again with the secret of the
  // current configuration, since the file holds none.
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(headerOf(reqs[1].head, std::string(kSignatureHeader)),
            "sha256=" + hmacSha256Hex("s", reqs[1].body));
  fs::remove_all(dir);
}

// A change of state is saved at once; a change of description alone (the
// summary carries the poll error) waits until the saved one is a minute old.
TEST(AlertService, DescriptionsAloneAreSavedAtMostOnceAMinute) {
  const fs::path dir = tempDir("state-pace");
  DownServer down;
  auto& w = down.w;
  Time clock = Time::now();
  ServiceOptions o;
  o.statePath = dir / "alerts.state.json";
  o.clock = [&] { return clock; };
  o.config = [&] { return Result<Config>(down.cfg); };
  o.list = &down.list;
  auto saved = [&] {
    std::ifstream in(o.statePath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  Service svc(o);
  // Sets the error without the lock that OneServer::failPolls() takes: this service is not
  // started, so evaluations run on the test's own thread.
  auto step = [&](int advanceSeconds, std::string error) {
    w->LastPollError = std::move(error);
    clock = clock.add(seconds(advanceSeconds));
    w->LastPollTime = clock;
    svc.evaluateOnce();
  };
  step(0, "login timeout");
  EXPECT_NE(saved().find("polls failing: login timeout"), std::string::npos) << saved();
  // The first step saved at 0 s. The new text is seen at 10 s and at 59 s, when the saved file is
  // still under a minute old, and is written at 60 s.
  step(10, "network gone");
  EXPECT_NE(saved().find("polls failing: login timeout"), std::string::npos) << saved();
  step(49, "network gone");
  EXPECT_NE(saved().find("polls failing: login timeout"), std::string::npos) << saved();
  step(1, "network gone");  // a minute after the last save
  EXPECT_NE(saved().find("polls failing: network gone"), std::string::npos) << saved();
  // Only 5 s after the last save, but the state itself changes, so the wait does not apply.
  step(5, "");  // resolved: saved at once
  EXPECT_NE(saved().find("\"state\": \"resolved\""), std::string::npos) << saved();
  fs::remove_all(dir);
}

// One server polled just now, and the unreachable rule evaluated on a
// timer of `interval`.
struct OneServer {
  ServerList list;
  std::shared_ptr<SqlServerWrapper> w = std::make_shared<SqlServerWrapper>();
  Config cfg;
  explicit OneServer(Duration interval) {
    w->MapKey = "k1";
    w->ServerName = "SRV01";
    w->LastPollTime = Time::now();
    list.Servers[w->MapKey] = w;
    Rule r;
    r.Name = "unreachable";
    r.kind = Kind::Unreachable;
    r.Threshold = 3600;
    cfg.Rules = {r};
    cfg.EvaluationInterval = interval;
  }
  // Its polls start failing.
  void failPolls() {
    // The service's own thread may be reading this server at the same moment, so the write takes
    // the server's lock.
    std::unique_lock lock(w->RWMutex);
    w->LastPollError = "poll timeout after one minute";
  }
};

TEST(AlertService, EvaluatesOnItsTimerAndWhenPoked) {
  // A server whose poll starts failing after the first evaluation: with a
  // short interval the timer notices without a poke; with a long one the
  // poke that follows a poll does.
  struct Case {
    std::string name;
    Duration interval;
    bool poke;
  };
  // In the "poke" case the next timed evaluation is an hour away, far beyond the 20 s that
  // eventually() allows, so only the poke can make the alert fire in time.
  for (const Case& c :
       {Case{"timer", seconds(1), false}, Case{"poke", std::chrono::hours(1), true}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tempDir("timer_" + c.name);
    OneServer one(c.interval);
    ServiceOptions o;
    o.statePath = dir / "alerts.state.json";
    // The lambda holds its own copy of the configuration, so the service's thread shares none with
    // the test.
    o.config = [cfg = one.cfg] { return Result<Config>(cfg); };
    o.list = &one.list;
    o.minGap = milliseconds(10);
    Service svc(o);
    svc.start();
    // Waiting for the first evaluation makes the zero below a result for a healthy server, and
    // places the failure surely after it.
    ASSERT_TRUE(eventually([&] { return !svc.view().LastEvaluation.isZero(); }));
    EXPECT_EQ(svc.firingCount(), 0u);
    one.failPolls();
    if (c.poke) svc.poke();
    EXPECT_TRUE(eventually([&] { return svc.firingCount() == 1; }));
    svc.stop();
    fs::remove_all(dir);
  }
}

// A poke after a costly evaluation waits for the gap that cost asks, but
// never past the timer's next evaluation.
TEST(AlertService, PokeAfterACostlyEvaluationWaitsNoLongerThanTheTimer) {
  const fs::path dir = tempDir("costly");
  OneServer one(seconds(1));
  ServiceOptions o;
  o.statePath = dir / "alerts.state.json";
  // The first evaluation costs 400 ms of processor: a poke gap of 20 s.
  auto first = std::make_shared<std::atomic<bool>>(true);
  // exchange() returns true only on the first call, so only the first evaluation is costly. The
  // flag sits behind a shared_ptr because the lambda may be copied, and all copies must see the
  // same one.
  o.config = [cfg = one.cfg, first] {
    if (first->exchange(false)) {
      // Measures this thread's processor time, not elapsed time: the loop below has to burn it, as
      // a sleep would cost nothing.
      auto cpu = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      };
      const auto until = cpu() + milliseconds(400);
      while (cpu() < until) {
      }
    }
    return Result<Config>(cfg);
  };
  o.list = &one.list;
  o.minGap = milliseconds(10);
  Service svc(o);
  svc.start();
  ASSERT_TRUE(eventually([&] { return !svc.view().LastEvaluation.isZero(); }));
  one.failPolls();
  svc.poke();
  // The limit of 10 s is shorter than the gap the poke would have to wait, so this passes only if
  // the one-second timer is not held back by it.
  EXPECT_TRUE(eventually([&] { return svc.firingCount() == 1; }, seconds(10)));
  svc.stop();
  fs::remove_all(dir);
}

TEST(AlertService, PokedEvaluationsKeepToAHundredthOfACore) {
  using std::chrono::milliseconds;
  struct Case {
    Duration minGap, cost, want;
  };
  // The gap is the larger of minGap and 100 times the cost: 10 ms gives 1 s, equal to the minimum,
  // 80 ms gives 8 s, and 2 ms gives 200 ms, above a minimum of 10 ms. A cost of zero leaves the
  // minimum.
  for (const Case& c : {Case{seconds(1), milliseconds(0), seconds(1)},
                        Case{seconds(1), milliseconds(10), seconds(1)},
                        Case{seconds(1), milliseconds(80), seconds(8)},
                        Case{milliseconds(10), milliseconds(2), milliseconds(200)}}) {
    EXPECT_EQ(pokeGap(c.minGap, c.cost), c.want) << c.minGap.count() << " " << c.cost.count();
  }
}

// GET through a throwaway curl process keeps this test free of a second
// HTTP client implementation.
Json amAlerts(const std::string& base, const std::string& mapKey) {
  // The filter decodes to map_key="<key>". The single quotes keep the shell from interpreting the
  // question mark in the address.
  const std::string cmd =
      "curl -s '" + base + "/api/v2/alerts?filter=map_key%3D%22" + mapKey + "%22'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  // Parsing without exceptions turns bad or empty output into a discarded value, which is no
  // array, so a failed query reads as no alerts. The earlier check for exactly one alert shows
  // that the query works.
  Json j = Json::parse(out, nullptr, false);
  return j.is_array() ? j : Json::array();
}

}  // namespace
}  // namespace tolvane::alert
