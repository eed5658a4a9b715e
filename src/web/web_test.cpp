/*
 * Drives the web layer over real loopback sockets and by direct calls, checking statuses, headers,
 * bodies and log lines. A small hand-written HTTP client talks to servers that listen on port 0
 * and report the port they got. The WebServerTest fixture shares one router and one server among
 * its tests, which also share the process-wide servers and globalConfig objects with the handlers.
 * Fleet records therefore go in through addServer, then servers.mapTags(), then the request, and
 * TearDown empties them. Tests of limits build a LimitServer, and the two that would end or starve
 * the process run in a child.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include "collect/hadr/hadr.h"
#include "fleet/server_list.h"
#include "fleet/tags.h"
#include "util/app_config.h"
#include "util/failure.h"
#include "util/log.h"
#include "util/paths.h"
#include "web/embedded_files.h"
#include "web/pages.h"
#include "web/render.h"
#include "web/router.h"
#include "web/server.h"
#include "web/static_files.h"
#include "web/template_funcs.h"
#include "web/tmpl/template.h"
#include "web/webserver.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// A minimal HTTP/1.1 client over a plain socket.

struct Reply {
  // Stays 0 when the connection ends before a whole head has arrived, so a comparison with a real
  // status code fails.
  int status = 0;
  // A field sent twice keeps its last value, since readReply assigns by name. Tests read it with
  // [], which yields an empty string for a missing field, so "absent" and "empty" look alike to
  // them.
  std::map<std::string, std::string> headers;  // lower-case names
  // Filled by Content-Length alone: a reply without that field leaves this empty, and one cut off
  // early leaves it shorter than announced.
  std::string body;
  // Set when recv reports end of stream, an error or a receive timeout before the blank line that
  // ends the head.
  bool closedWithoutAnswer = false;
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the data. It gives up silently on an error: a server
// may refuse a request and close before the whole body is sent, and the test then judges the reply
// it reads.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one response; the connection may stay open.
Reply readReply(int fd, std::string& buf, bool headRequest = false) {
  // The caller keeps buf between calls on one connection. A recv may bring more than one reply,
  // and whatever follows this one stays in buf for the next call.
  Reply r;
  // Appends what one recv delivers and returns false when nothing more can come, so both loops
  // below end on a closed connection.
  auto fill = [&]() {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      r.closedWithoutAnswer = true;
      return r;
    }
  }
  std::string head = buf.substr(0, end);
  // Drops the head together with the four bytes of its blank line, leaving buf at the first body
  // byte.
  buf.erase(0, end + 4);
  // "HTTP/1.1 " is nine characters long, so the code sits at offsets 9 to 11: "HTTP/1.1 404 Not
  // Found" gives 404.
  r.status = std::stoi(head.substr(9, 3));
  // Here pos stands on the line break before a field, so the status line is skipped. In each round
  // the field runs from pos + 2 to the next break, or to the end of the head for the last field,
  // which has no break after it.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    // Splits at the first colon only, so a value that holds colons itself, such as a time of day
    // in Last-Modified, stays whole.
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
    pos = next;
  }
  // A missing Content-Length counts as 0; chunked replies are not decoded by this client.
  size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  // An answer to HEAD may announce the length of the GET body without sending it. Waiting for
  // those bytes would block until the server closed the connection.
  if (headRequest) length = 0;
  // The work is done in the condition: it reads until the announced length is there or the
  // connection ends.
  while (buf.size() < length && fill()) {
  }
  r.body = buf.substr(0, length);
  buf.erase(0, length);
  return r;
}

// Makes one request on a connection of its own and throws if it cannot connect. The target is sent
// exactly as given, which lets tests send "//log" or "%00" unchanged, and redirects are not
// followed. Each line in extraHeaders must bring its own "\r\n".
Reply request(uint16_t port, std::string_view method, std::string_view target,
              std::string_view extraHeaders = "", std::string_view body = "") {
  int fd = connectTo(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  // "Connection: close" tells the server that no second request follows, so it need not hold the
  // connection open.
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                    std::string(extraHeaders);
  // Sent only with a body, so that plain requests carry no framing field at all.
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  sendAll(fd, req);
  std::string buf;
  Reply r = readReply(fd, buf, method == "HEAD");
  ::close(fd);
  return r;
}

// ---------------------------------------------------------------------------
// The program's router on an ephemeral port, with its own executable folder.

class WebServerTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The executable folder and the configuration are set before the
  // router is built and before the server thread can call a handler.
  static void SetUpTestSuite() {
    registerTemplateRecords();
    // The process id keeps test programs that run at the same time out of each other's folder.
    exeDir_ = fs::temp_directory_path() / ("tolvane_web_test_" + std::to_string(::getpid()));
    fs::create_directories(exeDir_);
    setExeDirForTest(exeDir_);
    {
      // The braces end the lock before the server starts. UseLocalStatic is off so that templates
      // and static files come from the embedded set; RenderFailuresAreLoggedWithTheirPrefix turns
      // it on for a while.
      std::unique_lock lock(globalConfig.mu);
      globalConfig.config.HomePageURL = "/";
      globalConfig.config.UseLocalStatic = false;
    }
    // Released into a raw static pointer that TearDownTestSuite deletes. The handler below reads
    // router_ at each request, so the router has to outlive the server.
    router_ = newRouter(exeDir_, false).release();
    server_ =
        new HttpServer([](ResponseWriter& w, const HttpRequest& r) { router_->ServeHTTP(w, r); },
                       HttpServerOptions{.port = 0, .loopbackOnly = true});
    ASSERT_TRUE(server_->listen());
    server_->start();
    // Port 0 lets the system choose, so the number can be read only after listen() has succeeded.
    port_ = server_->port();
  }
  // The server goes first because its handler still calls router_; the folder goes last, when
  // nothing serves files from it any more.
  static void TearDownTestSuite() {
    delete server_;
    delete router_;
    fs::remove_all(exeDir_);
  }
  // Gives the next test an empty fleet. The map and the key list are cleared together under the
  // lock, because they must name the same servers.
  void TearDown() override {
    std::unique_lock lock(servers.RWMutex);
    servers.Servers.clear();
    servers.SortedKeys.clear();
    // Unlocked by hand, so that mapTags runs without the lock, just as it does in the tests that
    // fill the fleet. Running it on the emptied fleet clears out the tags of the last test.
    lock.unlock();
    servers.mapTags();
    forgetSharedPages();
  }

  // These are static because SetUpTestSuite is, while a new fixture object is made for each test.
  // Inline lets them be defined inside the class.
  static inline fs::path exeDir_;
  static inline Router* router_ = nullptr;
  static inline HttpServer* server_ = nullptr;
  static inline uint16_t port_ = 0;
};

// Each row is a single exchange and checks the first answer, so a redirect shows up as its own
// status and Location.
TEST_F(WebServerTest, RouteTableEdgeCases) {
  struct Case {
    std::string method, target;
    int status;
    // An empty location or allow demands that the field be absent or empty, whereas an empty
    // bodyHas skips the body check.
    std::string location, allow, bodyHas;
  };
  // Paths that differ from a route in case, a doubled slash or a trailing slash are redirected,
  // GET and HEAD with 301 and POST with 307, which keeps method and body. The query survives:
  // "/log/?x=1" leads to "/log?x=1". An escaped slash stays escaped in a Location but is shown
  // decoded in a page, so "/server/a%2Fb" speaks of server "a/b".
  const Case cases[] = {
      {"GET", "/dashboard", 301, "/dashboard/", "", ""},
      {"GET", "/LOG", 301, "/log", "", ""},
      {"GET", "//log", 301, "/log", "", ""},
      {"GET", "/Settings/Servers/", 301, "/settings/servers", "", ""},
      {"GET", "/log/?x=1", 301, "/log?x=1", "", ""},
      {"POST", "/log", 405, "", "GET, OPTIONS", "Method Not Allowed"},
      {"HEAD", "/", 200, "", "", ""},
      {"HEAD", "/LOG", 301, "/log", "", ""},
      {"HEAD", "/login", 200, "", "", ""},
      {"OPTIONS", "/settings", 200, "", "GET, OPTIONS, POST", ""},
      {"POST", "/login/", 307, "/login", "", ""},
      {"POST", "/LOGIN", 307, "/login", "", ""},
      {"GET", "/no/such/page", 404, "", "", "404 page not found"},
      {"OPTIONS", "/no/such/page", 404, "", "", "404 page not found"},
      {"GET", "/server/abc", 200, "", "", "Server Not Found: abc"},
      {"GET", "/dashboard/", 200, "", "", "<title>Dashboard</title>"},
      {"GET", "/static/templates", 301, "templates/", "", ""},
      {"GET", "/static/css/nope.css", 404, "", "", "404 page not found"},
      {"GET", "/static/nope/", 404, "", "", "404 page not found"},
      {"GET", "/highcharts/highcharts.js", 404, "", "", "404 page not found"},
      {"GET", "/static/../config/settings.json", 404, "", "", ""},
      {"GET", "/server/a%2Fb", 200, "", "", "Server Not Found: a/b"},
      {"GET", "/tag/a%2Fb%3F/", 301, "/tag/a%2Fb%3F", "", ""},
      {"GET", "/TAG/a%2Fb%20c", 301, "/tag/a%2Fb%20c", "", ""},
      {"GET", "/tag/a%2F..%2F..%2Fb", 200, "", "", "Tag Not Found: a/../../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["location"], c.location);
    EXPECT_EQ(r.headers["allow"], c.allow);
    if (!c.bodyHas.empty()) {
      EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << r.body;
    }
  }
}

// HEAD is answered as GET would be, with the head alone: the same status,
// type and length, and no body bytes before the connection closes.
TEST_F(WebServerTest, HeadIsAnsweredAsGetWithoutABody) {
  // The target is used for both methods, GET first to learn what HEAD must match.
  struct Case {
    std::string target;
    bool sameBody;  // the GET body does not change between two requests
  };
  const Case cases[] = {{"/static/css/tolvane.css", true},
                        {"/versions/csv", true},
                        {"/", false},
                        {"/server/abc", false},
                        {"/no/such/page", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply get = request(port_, "GET", c.target);
    // Read by hand up to the end of the connection, because request() would throw away bytes after
    // the head without noticing them.
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, "HEAD " + c.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string raw;
    char tmp[4096];
    for (ssize_t n; (n = ::recv(fd, tmp, sizeof tmp, 0)) > 0;)
      raw.append(tmp, static_cast<size_t>(n));
    ::close(fd);
    std::string rest = raw;
    // The whole answer is already in rest, so no socket is needed: with -1 a recv would simply
    // fail. Whatever readReply leaves in rest is a body that should not have been sent.
    const Reply head = readReply(-1, rest, true);
    EXPECT_EQ(head.status, get.status);
    // The at() calls throw on a missing field and so fail the test, where [] would compare two
    // empty strings and pass.
    EXPECT_EQ(head.headers.at("content-type"), get.headers.at("content-type"));
    EXPECT_EQ(rest, "") << "a body followed the head";
    ASSERT_FALSE(head.headers.at("content-length").empty());
    // For pages whose text may differ between two renderings only the presence of a length is
    // checked, not its value.
    if (c.sameBody) {
      EXPECT_EQ(head.headers.at("content-length"), std::to_string(get.body.size()));
    }
  }
}

TEST_F(WebServerTest, StaticFilesFromTheEmbeddedSet) {
  Reply css = request(port_, "GET", "/static/css/tolvane.css");
  ASSERT_EQ(css.status, 200);
  EXPECT_EQ(css.headers["content-type"], "text/css; charset=utf-8");
  EXPECT_FALSE(css.headers["last-modified"].empty());
  EXPECT_NE(css.body.find("padding-top: 70px"), std::string::npos);

  // Sends back the very date the server gave, so the file counts as unchanged and 304 comes
  // without a body.
  Reply cond = request(port_, "GET", "/static/css/tolvane.css",
                       "If-Modified-Since: " + css.headers["last-modified"] + "\r\n");
  EXPECT_EQ(cond.status, 304);
  EXPECT_TRUE(cond.body.empty());

  // Both ends of a byte range are included, so 0-9 is ten bytes, which is why the comparison takes
  // substr(0, 10).
  Reply part = request(port_, "GET", "/static/css/tolvane.css", "Range: bytes=0-9\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, css.body.substr(0, 10));
  EXPECT_EQ(part.headers["content-range"], "bytes 0-9/" + std::to_string(css.body.size()));

  // The range begins beyond the end of the file and cannot be satisfied. This row holds as long as
  // the style sheet stays below a million bytes.
  Reply bad = request(port_, "GET", "/static/css/tolvane.css", "Range: bytes=999999-\r\n");
  EXPECT_EQ(bad.status, 416);

  Reply list = request(port_, "GET", "/static/templates/");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(list.body.find("<a href=\"base.html\">base.html</a>"), std::string::npos);
  EXPECT_NE(list.body.find("<a href=\"index.html\">index.html</a>"), std::string::npos);

  Reply root = request(port_, "GET", "/static/");
  EXPECT_NE(root.body.find("<a href=\"css/\">css/</a>"), std::string::npos);

  // Under /static/ a template is delivered as its source text, with the template actions still in
  // it, and is not rendered.
  Reply tmplText = request(port_, "GET", "/static/templates/error.html");
  EXPECT_EQ(tmplText.status, 200);
  EXPECT_NE(tmplText.body.find("{{define \"content\"}}"), std::string::npos);

  Reply png = request(port_, "GET", "/static/img/favicon-16x16.png");
  EXPECT_EQ(png.headers["content-type"], "image/png");
}

// Every script and style sheet the layout and the home page name is shipped.
TEST_F(WebServerTest, LayoutReferencesExistingFiles) {
  for (const char* page : {"/templates/base.html", "/templates/index.html",
                           "/templates/tagsummary.html", "/templates/dashboard.html"}) {
    auto text = FSByte(false, page);
    ASSERT_TRUE(text) << page;
    size_t pos = 0;
    int found = 0;
    // Searches with the opening quote included, so that only whole attribute values match, not the
    // same path in running text.
    while ((pos = text->find("\"/static/", pos)) != std::string::npos) {
      // pos is on the opening quote and end on the closing one, so the URL is the end - pos - 1
      // characters between them. The search goes on from the closing quote.
      size_t end = text->find('"', pos + 1);
      std::string url = text->substr(pos + 1, end - pos - 1);
      SCOPED_TRACE(url);
      EXPECT_EQ(request(port_, "GET", url).status, 200);
      pos = end;
      ++found;
    }
    // Guards against a test that passes because it found nothing, for example after the templates
    // changed their quoting.
    EXPECT_GT(found, 0);
  }
}

// Follows one lookup through both states. Without the folder getHighchartsURL gives the fallback
// URL, which the server must then be able to serve; once the file exists the same call gives the
// local URL, without a restart.
TEST_F(WebServerTest, HighchartsFolderBesideTheExecutable) {
  auto missing = getHighchartsURL(kChartCoreFile, kChartCoreFallback);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, kChartCoreFallback);
  EXPECT_EQ(request(port_, "GET", std::string(kChartCoreFallback)).status, 200);
  EXPECT_EQ(request(port_, "GET", std::string(kChartAdapterFallback)).status, 200);

  fs::create_directories(exeDir_ / "highcharts");
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the request asks for it.
  std::ofstream(exeDir_ / "highcharts" / "chart.umd.js") << "/* charts */";
  Reply r = request(port_, "GET", "/highcharts/chart.umd.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/* charts */");
  EXPECT_EQ(r.headers["content-type"], "text/javascript; charset=utf-8");
  auto present = getHighchartsURL(kChartCoreFile, kChartCoreFallback);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, "/highcharts/chart.umd.js");
  // Removed so that the folder is missing again, as the first half of this test expects when it is
  // repeated in the same process.
  fs::remove_all(exeDir_ / "highcharts");
}

// Sends no "Connection: close" and keeps one buffer for the three replies. A Content-Length that
// did not match the body would shift the next reply and break its status line.
TEST_F(WebServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  std::string buf;
  for (int i = 0; i < 3; ++i) {
    sendAll(fd, "GET /static/img/favicon-16x16.png HTTP/1.1\r\nHost: x\r\n\r\n");
    Reply r = readReply(fd, buf);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body.empty());
  }
  ::close(fd);
}

// The handler has already written "partial" when it throws, yet the client must see no answer at
// all rather than half of one. The second request shows that the server itself goes on.
TEST(HttpServer, AFaultEndsOnlyItsOwnRequest) {
  Router router;
  router.GET("/boom", [](ResponseWriter& w, const HttpRequest&, const Params&) {
    w.write("partial");
    throw std::runtime_error("handler fault");
  });
  router.GET("/ok", [](ResponseWriter& w, const HttpRequest&, const Params&) { w.write("fine"); });
  // Declared after the router its handler refers to, so it is destroyed first.
  HttpServer server([&](ResponseWriter& w, const HttpRequest& r) { router.ServeHTTP(w, r); },
                    HttpServerOptions{.port = 0, .loopbackOnly = true});
  ASSERT_TRUE(server.listen());
  server.start();
  Reply boom = request(server.port(), "GET", "/boom");
  EXPECT_TRUE(boom.closedWithoutAnswer);
  Reply ok = request(server.port(), "GET", "/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "fine");
}

// A handler that asks for its body back gets the very buffer it wrote, once,
// whether the answer went out plain, compressed (then the plain body comes
// back as soon as it is replaced) or as the head of a HEAD request.
TEST(HttpServer, AHandlersBodyComesBackOnceWhateverWasSent) {
  const std::string text(64 * 1024, 'x');
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> returned;
  // Address of the handler's buffer. Moving a string this long hands over its heap block, so an
  // equal address later proves that no copy was made.
  const char* written = nullptr;
  auto handler = [&](ResponseWriter& w, const HttpRequest&) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write(text);
    // The handler runs on a thread of the server while the test thread reads returned, hence the
    // mutex. The callback locks the same mutex, so onBodyDone must not call it before this handler
    // has returned.
    std::lock_guard lock(mu);
    written = w.body().data();
    w.onBodyDone([&](std::string&& b) {
      std::lock_guard lock(mu);
      EXPECT_EQ(b.data(), written) << "a copy came back, not the handler's buffer";
      returned.push_back(std::move(b));
      cv.notify_all();
    });
  };
  HttpServer server(handler, HttpServerOptions{.port = 0, .loopbackOnly = true});
  ASSERT_TRUE(server.listen());
  server.start();
  struct Case {
    std::string_view method, headers, encoding;
    // 0 means that the body is not compared: a compressed body is not unpacked here, and HEAD has
    // none.
    size_t bodySize;
  };
  for (const Case& c :
       {Case{"GET", "", "", text.size()}, Case{"GET", "Accept-Encoding: gzip\r\n", "gzip", 0},
        Case{"HEAD", "", "", 0}}) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.encoding));
    Reply r = request(server.port(), c.method, "/big", c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-encoding"], c.encoding);
    if (c.bodySize) {
      EXPECT_EQ(r.body, text);
    }
    std::unique_lock lock(mu);
    // The client can have the whole answer before the server hands the buffer back, so the test
    // has to wait. The ten seconds only bound a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !returned.empty(); }));
    EXPECT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned.front(), text);
    // Emptied under the lock for the next case, whose wait would otherwise succeed at once on the
    // old entry.
    returned.clear();
  }
}

// The second server asks for the port the first one was given, so the clash is certain without a
// fixed port number.
TEST(HttpServer, SecondListenerOnTheSamePortFails) {
  HttpServer first([](ResponseWriter&, const HttpRequest&) {},
                   HttpServerOptions{.port = 0, .loopbackOnly = true});
  ASSERT_TRUE(first.listen());
  HttpServer second([](ResponseWriter&, const HttpRequest&) {},
                    HttpServerOptions{.port = first.port(), .loopbackOnly = true});
  auto st = second.listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("listen tcp"), std::string::npos);
}

// Calls the router directly with a hand-made request. The handlers note their name and parameters
// in got, so one string shows both which route won and how the path was split.
TEST(Router, ParamsCatchAllAndPrecedence) {
  Router router;
  std::string got;
  auto record = [&](std::string name) {
    // got is captured by reference, because the test reads it, but name by value, because the
    // returned handler outlives the call to record.
    return [&got, name](ResponseWriter&, const HttpRequest&, const Params& ps) {
      got = name;
      for (const auto& p : ps.list()) got += " " + p.Key + "=" + p.Value;
    };
  };
  router.GET("/server/:server", record("one"));
  router.GET("/server/:server/databasesx/:dbid", record("db"));
  // Registered after "/server/:server" and yet expected to win for "/server/list": a fixed segment
  // goes before a parameter whatever the order of registration.
  router.GET("/server/list", record("static"));
  router.GET("/dashboard/*servers", record("dash"));
  struct Case {
    std::string path, want;
  };
  // A catch-all value keeps its leading slash, so "/dashboard/a/b/c" gives servers=/a/b/c and
  // "/dashboard/" gives just "/". An empty want means that no handler may run, as for "%zz", which
  // is not a valid escape.
  const Case cases[] = {
      {"/server/abc", "one server=abc"},
      {"/server/list", "static"},
      {"/server/a/databasesx/7", "db server=a dbid=7"},
      {"/dashboard/", "dash servers=/"},
      {"/dashboard/a/b/c", "dash servers=/a/b/c"},
      // Split first, decoded after: an escaped "/" stays in its segment.
      {"/server/a%2Fb", "one server=a/b"},
      {"/server/a%2fb/databasesx/%3F%23%20", "db server=a/b dbid=?# "},
      {"/server/l%69st", "static"},
      {"/dashboard/a%2Fb/c", "dash servers=/a/b/c"},
      {"/server/%zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    got.clear();
    ResponseWriter w;
    HttpRequest r;
    r.method = "GET";
    r.rawPath = c.path;
    router.ServeHTTP(w, r);
    EXPECT_EQ(got, c.want);
  }
  // One position in a path can have only one parameter name, and a path can be registered only
  // once for a method; both mistakes throw while the routes are being set up.
  EXPECT_THROW(router.GET("/server/:other", record("x")), std::invalid_argument);
  EXPECT_THROW(router.GET("/server/list", record("x")), std::invalid_argument);
}

// HEAD takes the GET routes unless HEAD has routes of its own.
TEST(Router, HeadTakesTheGetRoutes) {
  std::string got;
  auto record = [&](std::string name) {
    return [&got, name](ResponseWriter&, const HttpRequest&, const Params& ps) {
      got = name;
      for (const auto& p : ps.list()) got += " " + p.Key + "=" + p.Value;
    };
  };
  Router getOnly;
  getOnly.GET("/server/:server", record("get"));
  getOnly.POST("/save", record("post"));
  Router withHead;
  withHead.GET("/server/:server", record("get"));
  withHead.Handle("HEAD", "/server/:server", record("head"));
  struct Case {
    // Each row picks its router: one with GET and POST routes only, one with a HEAD route beside
    // the GET route.
    const Router* router;
    std::string path, want;
    int status;
    std::string location;
  };
  // HEAD borrows the redirects of GET as well as its handlers. "/save" exists for POST alone, so
  // HEAD has nothing to borrow there and gets 405.
  const Case cases[] = {
      {&getOnly, "/server/a", "get server=a", 200, ""},
      {&getOnly, "/server/a/", "", 301, "/server/a"},
      {&getOnly, "/SERVER/a", "", 301, "/server/a"},
      {&getOnly, "/save", "", 405, ""},
      {&withHead, "/server/a", "head server=a", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    got.clear();
    ResponseWriter w;
    HttpRequest r;
    r.method = "HEAD";
    r.rawPath = c.path;
    c.router->ServeHTTP(w, r);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header().get("Location"), c.location);
  }
}

// A second instance on a port already in use logs where the site would be
// and ends with the fatal "LaunchWebServer => " line.
TEST(LaunchWebServerDeathTest, PortInUseEndsTheProcess) {
  // In this style the child starts the test program anew and runs this test again from its top,
  // instead of going on from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir =
      fs::temp_directory_path() / ("tolvane_web_launch_" + std::to_string(::getpid()));
  fs::create_directories(dir / "config");
  setExeDirForTest(dir);
  HttpServer holder([](ResponseWriter&, const HttpRequest&) {}, HttpServerOptions{.port = 0});
  ASSERT_TRUE(holder.listen());
  const int port = holder.port();
  std::ofstream(dir / "config" / "settings.json")
      << "{\"port\": " << port << ", \"sessionKey\": \"not-used-here\"}";
  // Only the child's stderr is compared with the pattern, so the default logger is first pointed
  // there. The exit code and the text must both match.
  EXPECT_EXIT(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_mt("death"));
        launchWebServer();
      },
      ::testing::ExitedWithCode(1),
      // The death test runs in a fresh process that holds a port of its own.
      "Launching Web Server\\.\\.\\..*View the site on http://localhost:[0-9]+ "
      ".*LaunchWebServer => listen tcp :[0-9]+: bind: ");
  fs::remove_all(dir);
}

// A count of 0 asks for the whole listing, a smaller count cuts it, and one beyond the end is no
// error and gives what there is. Listing a file fails, and an unknown folder fails with the "not
// exist" error.
TEST(StaticFiles, EmbeddedDirectoryListingWithCount) {
  auto all = readEmbeddedDir("/templates", 0);
  ASSERT_TRUE(all);
  ASSERT_GE(all->size(), 3u);
  auto two = readEmbeddedDir("/templates", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto more = readEmbeddedDir("/templates", static_cast<int>(all->size()) + 5);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->size(), all->size());
  EXPECT_FALSE(readEmbeddedDir("/templates/base.html", 0));
  auto none = readEmbeddedDir("/nothing", 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNotExist()));
}

// Port 80 is the default for http and is left out of the address. The two texts differ in "at" and
// "on" as well, and both end in a blank.
TEST(WebServer, ViewSiteLine) {
  EXPECT_EQ(viewSiteLine(80), "View the site at http://localhost ");
  EXPECT_EQ(viewSiteLine(8143), "View the site on http://localhost:8143 ");
}

TEST(WebServer, JSONErrorWritesTheValueAndStatus) {
  ResponseWriter w;
  JSONError(w, R"({"error":"\u003cx\u003e"})", 404);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body(), "{\"error\":\"\\u003cx\\u003e\"}\n");
}

// ---------------------------------------------------------------------------
// Template functions.

TEST(TemplateFuncs, ExamplesOfTheTable) {
  // versiontostring pads each of four parts to eight digits, so that comparing the texts orders
  // the versions: 15.0.2000.5 becomes 00000015, 00000000, 00002000, 00000005. A missing part, or
  // one that is not a number such as "RTM", counts as zero.
  struct Case {
    std::string got, want;
  };
  const std::string s200(200, 'a');
  // This is 201 characters long. With "x" added, leftstring200 first cuts to 200, which leaves
  // "a,b" and 197 times "c", and then puts a blank after the comma. The expected text is therefore
  // longer than 200 even before the dots.
  std::string commas200 = "a,b" + std::string(198, 'c');
  // Sizes step by 1024, with one decimal below ten units: 1536 KB is 1.5 MB, but 15 MB has none.
  // Durations are cut, not rounded: 400000 ms is 400 s or 6.67 minutes and shows as 6m. Division
  // by zero gives 0, and -7 by 2 gives -3, toward zero. In pluralize a comma separates the
  // singular ending from the plural one.
  const Case cases[] = {
      {KBToString(1), "1.0 KB"},
      {KBToString(1536), "1.5 MB"},
      {KBToString(0), "0 B"},
      {bytesToString(9), "9 B"},
      {bytesToString(10), "10 B"},
      {bytesToString(1023), "1023 B"},
      {bytesToString(1024), "1.0 KB"},
      {bytesToString(512), "512 B"},
      {bytesToString(15 * 1024 * 1024), "15 MB"},
      {commaString(1234567), "1,234,567"},
      {commaString(-1234), "-1,234"},
      {commaString(999), "999"},
      {commaString(0), "0"},
      {mstoshortstring(999), "999ms"},
      {mstoshortstring(1000), "1s"},
      {mstoshortstring(400000), "6m"},
      {mstoshortstring(-5), "-5ms"},
      {std::to_string(divide(10, 0)), "0"},
      {std::to_string(divide(-7, 2)), "-3"},
      {versiontostring("15.0.2000.5"), "00000015000000000000200000000005"},
      {versiontostring("12"), "00000012" + std::string(24, '0')},
      {versiontostring("11.0.RTM.1"),
       "000000110000000000000000"
       "00000001"},
      {leftstring200(s200), s200},
      {leftstring200(s200 + "b"), s200 + "..."},
      {leftstring200(commas200 + "x"), "a, b" + std::string(197, 'c') + "..."},
      {arrayToCSV({"a", "b", "c"}), "a, b, c"},
      {arrayToCSV({}), ""},
      {pluralize("s", 1), ""},
      {pluralize("s", 2), "s"},
      {pluralize("s", 0), "s"},
      {pluralize("y,ies", 1), "y"},
      {pluralize("y,ies", 3), "ies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(TemplateFuncs, TimeTexts) {
  // A local wall-clock time of 2021-06-30 14:05:09.
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so 121 and 5 stand for June 2021.
  tm.tm_year = 121;
  tm.tm_mon = 5;
  tm.tm_mday = 30;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  // -1 lets mktime find out whether daylight saving time applies. With that the local time comes
  // back unchanged in whatever time zone the test runs.
  tm.tm_isdst = -1;
  const Time t = Time::fromUnix(static_cast<int64_t>(mktime(&tm)));
  EXPECT_EQ(xeSessionTime(t), "2021-06-30 14:05:09");
  // timetoYMDT writes the hour without a leading zero and adds AM or PM; clock12 below pads the
  // hour and leaves the half of the day out.
  EXPECT_EQ(timetoYMDT(t), "2021-06-30 2:05:09 PM");
  EXPECT_EQ(timetoYMD(t), "2021-06-30");
  EXPECT_EQ(clock12(t), "02:05:09");
  // Midnight and noon on the 12-hour clock; single-digit date parts padded.
  struct Clock {
    int year, mon, day, hour, min, sec;
    const char* ymdt;
  };
  // Hour 0 must show as 12 AM and hour 12 as 12 PM; a plain remainder by 12 would print 0 for
  // both. 23 minus 12 gives 11 PM.
  for (const Clock& c : {Clock{2024, 1, 2, 0, 0, 0, "2024-01-02 12:00:00 AM"},
                         Clock{2024, 12, 31, 12, 59, 59, "2024-12-31 12:59:59 PM"},
                         Clock{1999, 7, 4, 23, 1, 2, "1999-07-04 11:01:02 PM"},
                         Clock{2030, 10, 10, 9, 10, 11, "2030-10-10 9:10:11 AM"}}) {
    struct tm parts {};
    parts.tm_year = c.year - 1900;
    parts.tm_mon = c.mon - 1;
    parts.tm_mday = c.day;
    parts.tm_hour = c.hour;
    parts.tm_min = c.min;
    parts.tm_sec = c.sec;
    parts.tm_isdst = -1;
    EXPECT_EQ(timetoYMDT(Time::fromUnix(static_cast<int64_t>(mktime(&parts)))), c.ymdt);
  }
  // An unset time is empty text.
  for (const auto& shown :
       {xeSessionTime(Time()), timetoYMDT(Time()), timetoYMD(Time()), clock12(Time())}) {
    EXPECT_EQ(shown, "");
  }
}

TEST(TemplateFuncs, ThroughTheTemplateEngine) {
  tmpl::FuncMap funcs;
  // The functions come from two tables and are merged into one map, as the cases below use names
  // from both.
  funcs.merge(generalTemplateFuncs()).merge(templateFuncs());
  const Time now = Time::now();
  struct Case {
    std::string text, want;
  };
  // Checks the functions under the names templates use, with arguments converted by the engine. In
  // a pipe the value becomes the last argument, so {{2 | pluralize "s"}} is pluralize("s", 2). A
  // time two minutes ahead still counts as "now", which allows for clocks that differ a little,
  // while ten minutes ahead is "invalid".
  const Case cases[] = {
      {"{{kbtostring 1536}}", "1.5 MB"},
      {"{{bytes 1024}}", "1.0 KB"},
      {"{{bytesint 9}}", "9 B"},
      {"{{comma 1234567}}", "1,234,567"},
      {"{{commaint -1234}}", "-1,234"},
      {"{{intcomma 1234567}}", "1,234,567"},
      {"{{divide 10 0}}", "0"},
      {"{{divideint 9 2}}", "4"},
      {"{{mstoshortstring 400000}}", "6m"},
      {"{{versiontostring \"15.0.2000.5\"}}", "00000015000000000000200000000005"},
      {"{{length .List}}", "3"},
      {"{{1 | pluralize \"s\"}}|{{2 | pluralize \"s\"}}", "|s"},
      {"{{shortDuration .Zero}}", "never"},
      {"{{shortDuration .Past30}}", "30s"},
      {"{{shortDuration .Future2m}}", "now"},
      {"{{shortDuration .Future10m}}", "invalid"},
      {"{{durationDifference .Past30 .Now}}", "30s"},
      {"{{hasTimeValue .Zero}} {{hasTimeValue .Now}}", "false true"},
      {"{{arrayToCSV .List}}", "a, b, c"},
      {"{{if hasTimeValue now}}set{{end}}", "set"},
      {"{{timetoYMD (utctolocal .Now)}}", timetoYMD(now)},
      {"{{timetoYMD (localToUTC .Now)}}", timetoYMD(now)},
      {"{{datetime .Zero}}|{{datetime .Now}}", "|" + formatDateTime(now)},
      {"{{datetimezone .Now}}", formatDateTime(now, Zone::Local, true)},
  };
  std::map<std::string, tmpl::Value> data{
      {"List", tmpl::own(std::vector<std::string>{"a", "b", "c"})},
      {"Zero", tmpl::Value::time(Time())},
      {"Now", tmpl::Value::time(now)},
      {"Past30", tmpl::Value::time(now.add(-std::chrono::seconds(30)))},
      {"Future2m", tmpl::Value::time(now.add(std::chrono::minutes(2)))},
      {"Future10m", tmpl::Value::time(now.add(std::chrono::minutes(10)))},
  };
  const tmpl::Value dot = tmpl::Value::map(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new set for each case, so no definition of "t" is left over from the case before.
    tmpl::Set set("t", funcs);
    ASSERT_TRUE(set.parse("t", c.text));
    std::string out;
    auto st = set.executeToString("t", dot, out);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(out, c.want);
  }
}

// ---------------------------------------------------------------------------
// Fleet totals.

SqlServer polled(std::string key, std::string domain, std::string name, std::string machine) {
  // In the totals below, a record with the same domain and server name under another MapKey is the
  // same instance, and records that share a machine name are one machine.
  SqlServer s;
  s.MapKey = std::move(key);
  s.Domain = std::move(domain);
  s.ServerName = std::move(name);
  s.PhysicalName = std::move(machine);
  return s;
}

TEST(GetTotal, CountsInstancesAndMachinesOnce) {
  SqlServer a = polled("k1", "D", "SQL1", "M1");
  a.DataSizeKB = 100;
  a.CpuCount = 4;
  a.PhysicalMemoryKB = 1000;
  // Stands for "no limit set", so the total has to fall back on the physical memory of the
  // machine.
  a.MaxMemoryKB = kNoMaxMemoryKB;
  a.SqlServerMemoryKB = 500;
  // Disk figures are divided by the length of the sample: 4000 bytes in 2000 ms are 2000 a second,
  // and 10 reads are 5 a second.
  a.DiskIODelta.SampleMS = 2000;
  a.DiskIODelta.ReadBytes = 4000;
  a.DiskIODelta.Reads = 10;
  SqlServer aAgain = a;  // another entry reaching the same instance
  aAgain.MapKey = "k2";
  SqlServer b = polled("k3", "D", "SQL1\\NAMED", "M1");  // same machine
  b.DataSizeKB = 50;
  b.CpuCount = 4;
  b.MaxMemoryKB = 300;
  b.PhysicalMemoryKB = 1000;
  b.DiskIODelta.SampleMS = 999;  // under a second: no disk totals
  b.DiskIODelta.ReadBytes = 999999;
  // Has no server name, which a poll would have supplied. It is left out of the totals altogether,
  // its 7 KB of data included.
  SqlServer never;  // never polled
  never.MapKey = "k4";
  never.FQDN = "host";
  never.DataSizeKB = 7;

  // Data adds up over instances, 100 + 50 = 150, with the second entry for the same instance
  // ignored. Processors and physical memory belong to the machine, so they stay at 4 and 1000
  // although both instances report them.
  TotalLine t = getTotal({a, aAgain, b, never});
  EXPECT_EQ(t.Count, 2);
  EXPECT_EQ(t.MachineCount, 1);
  EXPECT_EQ(t.DataSizeKB, 150);
  EXPECT_EQ(t.CPUCount, 4);
  EXPECT_EQ(t.PhysicalMemoryKB, 1000);
  EXPECT_EQ(t.MemoryCapKB, 1000);  // the machine's first record: no limit, physical counts
  EXPECT_EQ(t.SQLServerMemoryKB, 500);
  EXPECT_EQ(t.DiskIO.ReadBytes, 2000);
  EXPECT_EQ(t.DiskIO.Reads, 5);

  // Alone, this instance is its machine's first record, and its own limit of 300 counts instead of
  // the 1000 that are physically there.
  TotalLine capped = getTotal({b});
  EXPECT_EQ(capped.MemoryCapKB, 300);
  EXPECT_EQ(getTotal({never}).Count, 0);
}

// ---------------------------------------------------------------------------
// The home page and the tag page against a fleet of records.

void addServer(SqlServer s) {
  // Puts a record into the map and the key list in one locked step, since the two must agree. Tags
  // are not built here: call servers.mapTags() after the last record and before asking for a page.
  auto w = std::make_shared<SqlServerWrapper>(std::move(s));
  std::unique_lock lock(servers.RWMutex);
  servers.Servers[w->MapKey] = w;
  // Appended in the order of the calls; nothing is sorted here.
  servers.SortedKeys.push_back(w->MapKey);
}

TEST_F(WebServerTest, HomePageListsTheFleetWithTotalsAndBanner) {
  SqlServer a = polled("key-a", "CORP", "SQL01", "HOST1");
  a.FriendlyName = "Payroll";
  a.Tags = {"Production"};
  a.CpuCount = 8;
  a.LastCpu = 42;
  SqlServer b = polled("key-b", "CORP", "SQL02", "HOST2");
  b.FriendlyName = "<script>alert('name')</script>";
  b.Tags = {"<b>bold</b>"};
  b.LastPollError = "login failed <img src=x onerror=alert(1)>";
  SqlServer c;  // never connected: listed under its FQDN
  c.MapKey = "key-c";
  c.FQDN = "db3.corp.example";
  c.LastPollError = "connection refused";
  addServer(a);
  addServer(b);
  addServer(c);
  servers.mapTags();

  // Keyed by MapKey. Only the two records with a LastPollError are in it; the third server was
  // polled without an error.
  auto errors = getServerErrorList();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors["key-c"].FriendlyName, "db3.corp.example");
  // A server that was never reached has no known instance name, so the entry carries its FQDN
  // alone.
  EXPECT_EQ(errors["key-c"].InstanceName, "");
  EXPECT_EQ(errors["key-b"].InstanceName, "SQL02");

  Reply home = request(port_, "GET", "/");
  ASSERT_EQ(home.status, 200);
  const std::string& body = home.body;
  EXPECT_EQ(home.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(body.find("<title>Tolvane</title>"), std::string::npos);
  EXPECT_NE(body.find(">Payroll</a>"), std::string::npos);
  EXPECT_NE(body.find("href=\"/server/key-a\""), std::string::npos);
  EXPECT_NE(body.find("42%"), std::string::npos);
  EXPECT_NE(body.find("8 cores"), std::string::npos);
  // Three servers are listed but two are counted, because the one that was never reached has no
  // instance to count.
  EXPECT_NE(body.find("(2 unique instances)"), std::string::npos);
  EXPECT_NE(body.find("id=\"serverlist\""), std::string::npos);
  EXPECT_NE(body.find("db3.corp.example =&gt; </b>"), std::string::npos);
  EXPECT_NE(body.find("href=\"/settings/servers/edit/key-a\""), std::string::npos);
  // Markup in names, tags and errors is shown as text, never run.
  EXPECT_EQ(body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(body.find("<b>bold</b>"), std::string::npos);
  EXPECT_NE(body.find("&lt;script&gt;alert("), std::string::npos);
  EXPECT_NE(body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(body.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  // The tag menu lists user and generated tags.
  EXPECT_NE(body.find("href=\"/tag/production\""), std::string::npos);
  // A generated tag: the domain "CORP" in lower case behind "domain-".
  EXPECT_NE(body.find(">domain-corp</a>"), std::string::npos);
}

// A group in alert (unhealthy, reported too long ago, or a queue above the
// alert size) joins the banner as "AG: <name> (<primary>)"; a healthy one,
// or one only above the warning size, does not.
TEST_F(WebServerTest, BannerShowsAvailabilityGroupsInAlert) {
  {
    std::unique_lock lock(globalConfig.mu);
    // The thresholds are in MB while the queues below are in KB, so each comparison involves a
    // factor of 1024.
    globalConfig.config.AGAlertMB = 100;
    globalConfig.config.AGWarnMB = 10;
  }
  struct Case {
    std::string name;
    bool healthy;
    Duration age;
    int64_t sendKB;
    bool shown;
  };
  // Queue sizes are chosen around the thresholds: 50 * 1024 KB is 50 MB, above the warning at 10
  // but below the alert at 100, and 101 * 1024 + 512 KB is 101.5 MB, above both. A report five
  // seconds old is fresh, one of six minutes is too old even with an empty queue.
  const Case cases[] = {
      {"BannerFine", true, std::chrono::seconds(5), 1024, false},
      {"BannerWarn", true, std::chrono::seconds(5), 50 * 1024, false},
      {"BannerSick", false, std::chrono::seconds(5), 0, true},
      {"BannerStale", true, std::chrono::minutes(6), 0, true},
      {"BannerQueue", true, std::chrono::seconds(5), 101 * 1024 + 512, true},
  };
  std::map<std::string, hadr::AG> groups;
  for (const auto& c : cases) {
    hadr::AG ag;
    ag.Name = c.name;
    ag.GUID = "guid-" + c.name;
    ag.PrimaryReplica = "SQL01";
    ag.State = "ONLINE";
    ag.Health = c.healthy ? "HEALTHY" : "NOT_HEALTHY";
    ag.isHealthy = c.healthy;
    // Each age is turned into a poll time in the past, so the test needs no waiting.
    ag.PollTime = Time::now().add(-c.age);
    hadr::Replica primary, secondary;
    primary.Name = "SQL01";
    secondary.Name = "SQL02";
    secondary.SendQueue = c.sendKB;
    // The same 2048 KB for each group, which is why "redo: 2.0 MB" can stand as fixed text in the
    // expected message.
    secondary.RedoQueue = 2048;
    ag.Replicas = {primary, secondary};
    groups[ag.GUID] = ag;
  }
  hadr::availabilityGroups().store(groups);
  const auto banner = getServerErrorList();
  const std::string home = request(port_, "GET", "/").body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key in the list is "AG:" and the name without a blank; the page shows the blank. The
    // prefix keeps a group apart from servers, which are keyed by MapKey.
    const auto it = banner.find("AG:" + c.name);
    ASSERT_EQ(it != banner.end(), c.shown);
    EXPECT_EQ(home.find("<b>AG: " + c.name + " (SQL01)</b>") != std::string::npos, c.shown);
    if (!c.shown) continue;
    EXPECT_EQ(it->second.FriendlyName, "");
    EXPECT_EQ(it->second.Error, std::string("ONLINE: ") + (c.healthy ? "HEALTHY" : "NOT_HEALTHY") +
                                    "  (send: " + KBToString(c.sendKB) + ";  redo: 2.0 MB)");
  }
  // Sets the thresholds back for the tests that follow. The lock is taken only now, after the page
  // was fetched, since a handler that reads the configuration on another thread would wait for it.
  std::unique_lock lock(globalConfig.mu);
  globalConfig.config.AGAlertMB = 0;
  globalConfig.config.AGWarnMB = 0;
}

TEST_F(WebServerTest, TagPageFiltersTheFleet) {
  SqlServer a = polled("key-a", "CORP", "SQL01", "HOST1");
  a.FriendlyName = "Payroll";
  a.Tags = {"Production"};
  SqlServer b = polled("key-b", "CORP", "SQL02", "HOST2");
  b.FriendlyName = "Reporting";
  addServer(a);
  addServer(b);
  servers.mapTags();

  // Tags are compared without regard to case, and the page shows the lower-case form either way.
  // "/tag/Production" is answered directly, not redirected, since the case of a parameter is left
  // alone.
  for (const char* path : {"/tag/Production", "/tag/production"}) {
    SCOPED_TRACE(path);
    Reply r = request(port_, "GET", path);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>production - Tolvane</title>"), std::string::npos);
    EXPECT_NE(r.body.find(">Payroll</a>"), std::string::npos);
    EXPECT_EQ(r.body.find(">Reporting</a>"), std::string::npos);
    EXPECT_NE(r.body.find("<b>(production)</b>"), std::string::npos);
    EXPECT_EQ(r.body.find("unique instances"), std::string::npos);  // one server: no footer
  }
  // The server without a tag of its own is found here, because the domain tag is made for it
  // automatically.
  Reply generated = request(port_, "GET", "/tag/domain-corp");
  EXPECT_NE(generated.body.find(">Reporting</a>"), std::string::npos);

  // An unknown tag is answered with 200 and an error page, and the tag from the address appears
  // there as escaped text.
  Reply missing = request(port_, "GET", "/tag/%3Cscript%3Ex");
  ASSERT_EQ(missing.status, 200);
  EXPECT_NE(missing.body.find("<title>Invalid Tag</title>"), std::string::npos);
  EXPECT_NE(missing.body.find("Tag Not Found: &lt;script&gt;x"), std::string::npos);
}

// A tag holding "/", "?", "#", "&", "%" or a blank is escaped in every link
// to it, and the link leads to its page.
TEST_F(WebServerTest, TagLinksWithReservedCharactersReachTheirPage) {
  struct Case {
    std::string tag, link, title;
  };
  // Links are given as they stand in the HTML. "&" may stay unescaped in a path but not in an
  // attribute, so "r&d 100%" becomes "r&amp;d%20100%25": the blank and "%" are escaped for the
  // URL, and "&" for the HTML.
  const Case cases[] = {
      {"A/B", "/tag/a%2Fb", "a/b"},
      {"why?", "/tag/why%3F", "why?"},
      {"c#1", "/tag/c%231", "c#1"},
      {"two words", "/tag/two%20words", "two words"},
      {"r&d 100%", "/tag/r&amp;d%20100%25", "r&amp;d 100%"},
  };
  SqlServer a = polled("key-a", "CORP", "SQL01", "HOST1");
  a.FriendlyName = "Payroll";
  for (const auto& c : cases) a.Tags.push_back(c.tag);
  addServer(a);
  servers.mapTags();

  const std::string home = request(port_, "GET", "/").body;
  const std::string summary = request(port_, "GET", "/user-tags").body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string href = "href=\"" + c.link + "\"";
    EXPECT_NE(home.find(href), std::string::npos) << "menu link";
    EXPECT_NE(summary.find(href), std::string::npos) << "summary link";
    std::string target = c.link;
    // Does what a browser does before it follows the link: "&amp;" in the attribute is "&" in the
    // address. One replacement is enough, as no row has a second one.
    if (size_t amp = target.find("&amp;"); amp != std::string::npos) target.replace(amp, 5, "&");
    Reply r = request(port_, "GET", target);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>" + c.title + " - Tolvane</title>"), std::string::npos);
    EXPECT_NE(r.body.find(">Payroll</a>"), std::string::npos);
  }
}

// With the local switch on, templates come from static/ in the working
// folder; each failure is logged with its prefix and answered with a 500
// and the built-in error page, never with part of the page.
TEST_F(WebServerTest, RenderFailuresAreLoggedWithTheirPrefix) {
  // In a working folder of the test's own: run from the source tree, the
  // test must not touch the real static/ folder.
  struct PrivateWorkingFolder {
    // Initialised before the constructor body runs, so it holds the folder from before the change.
    fs::path before = fs::current_path();
    fs::path dir =
        fs::temp_directory_path() / ("tolvane-local-static-" + std::to_string(::getpid()));
    PrivateWorkingFolder() {
      fs::create_directories(dir);
      fs::current_path(dir);
    }
    // Also runs when an ASSERT leaves the test early. The process steps out of the folder before
    // it is removed, and the error_code overload keeps a failed removal from throwing out of a
    // destructor.
    ~PrivateWorkingFolder() {
      fs::current_path(before);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } folder;
  fs::create_directories("static/templates");
  // A sound base template is put in place first, so that the first failures below come from the
  // page template alone.
  auto base = FSByte(false, "/templates/base.html");
  ASSERT_TRUE(base);
  std::ofstream("static/templates/base.html") << *base;
  // Only EXPECT checks stand between the two uses of this switch, so a failed check cannot skip
  // turning it off again. The fixture sets it just once for the suite, and later tests rely on it
  // being off.
  auto setLocal = [](bool on) {
    std::unique_lock lock(globalConfig.mu);
    globalConfig.config.UseLocalStatic = on;
  };
  setLocal(true);
  // Takes the first of the newest values, so it must be called right after the rendering whose log
  // line is wanted.
  auto newestLog = [] {
    auto events = GLOBAL_RINGLOG.NewestValues();
    return events.empty() ? std::string() : events.front().Message;
  };
  // Renders without a server and reads the files anew on each call, which is what lets the test
  // exchange a template between two renderings.
  auto render = [](std::string_view name) {
    ResponseWriter w;
    renderFS(w, name, getContext("Local"));
    return w;
  };

  // Every failure sends none of the page: a 500 with the built-in error page.
  auto isErrorPage = [](const ResponseWriter& w) {
    return w.status() == 500 &&
           w.body().find("This page could not be shown; the log has the details.") !=
               std::string::npos;
  };
  // This template parses but fails while it runs, after "before" has been produced. It shows that
  // output is held back until the page is complete.
  std::ofstream("static/templates/index.html")
      << "{{define \"content\"}}<p>before</p>{{.Title | kbtostring}}<p>after</p>{{end}}";
  ResponseWriter partial = render("index");
  EXPECT_TRUE(isErrorPage(partial)) << partial.status() << partial.body();
  EXPECT_EQ(partial.body().find("<p>before</p>"), std::string::npos);

  // An {{if}} without a condition is a syntax error, so this one fails in parsing and never begins
  // to run.
  std::ofstream("static/templates/index.html") << "{{define \"content\"}}{{if}}{{end}}";
  ResponseWriter parse = render("index");
  EXPECT_TRUE(isErrorPage(parse));
  EXPECT_TRUE(newestLog().starts_with("template-template: index ")) << newestLog();

  // There is no file of this name, so the failure comes from reading, and the log prefix changes
  // with the step that failed.
  ResponseWriter unknown = render("nosuch");
  EXPECT_TRUE(isErrorPage(unknown));
  EXPECT_TRUE(newestLog().starts_with("FSString-template: nosuch ")) << newestLog();

  // A stray {{end}} makes the base itself unreadable to the parser. index.html is still broken
  // from above, yet the newest log line names the base.
  std::ofstream("static/templates/base.html") << "{{end}}";
  EXPECT_TRUE(isErrorPage(render("index")));
  EXPECT_TRUE(newestLog().starts_with("template-base: ")) << newestLog();

  // With the file gone, reading the base fails instead of parsing it, hence the other prefix.
  fs::remove("static/templates/base.html");
  EXPECT_TRUE(isErrorPage(render("index")));
  EXPECT_TRUE(newestLog().starts_with("FSString-base: ")) << newestLog();

  setLocal(false);
}

// Adds no server and relies on TearDown having emptied the fleet after each earlier test.
TEST_F(WebServerTest, EmptyFleetInvitesToAddAServer) {
  Reply r = request(port_, "GET", "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("There aren't any servers to poll.  Let's "), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/settings/servers/add\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// The security fields of every answer, and the pages' script nonces.

// The directives of a Content-Security-Policy by name ("script-src" ->
// "'self' 'nonce-...'").
std::map<std::string, std::string> policyDirectives(std::string_view policy) {
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(policy)};
  std::string part;
  // Cuts the policy at each semicolon. The blank after it is trimmed below, and a part of blanks
  // only, as after a trailing semicolon, is skipped.
  while (std::getline(in, part, ';')) {
    const size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    part.erase(0, start);
    const size_t blank = part.find(' ');
    // Without a blank the whole part is the name and its value is empty; otherwise the first blank
    // separates the two, so the list of sources stays together. A directive given twice keeps the
    // last value.
    out[part.substr(0, blank)] = blank == std::string::npos ? "" : part.substr(blank + 1);
  }
  return out;
}

// The opening tags of the inline scripts (those without src) in `html`.
std::vector<std::string> inlineScriptTags(std::string_view html) {
  std::vector<std::string> out;
  // A lower-case copy is used for the search only. Changing case byte by byte keeps the length, so
  // offsets found in it are valid in html, from which the tags are copied with the case of their
  // nonces intact.
  std::string lower(html);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t at = lower.find("<script"); at != std::string::npos;
       at = lower.find("<script", at + 1)) {
    // Runs up to and including the ">" that closes the opening tag; the script text itself is not
    // part of it.
    const std::string tag = lower.substr(at, lower.find('>', at) - at + 1);
    if (tag.find(" src=") == std::string::npos)
      out.push_back(std::string(html.substr(at, tag.size())));
  }
  return out;
}

TEST_F(WebServerTest, EveryAnswerCarriesTheSecurityFieldsAndPagesTheirNonce) {
  SqlServer a = polled("key-a", "CORP", "SQL01", "HOST1");
  a.Tags = {"Production"};
  addServer(a);
  servers.mapTags();

  // ScriptedPage must contain at least one inline script, Page is rendered with a nonce but need
  // not have one, and Other must have neither nonce nor inline script.
  enum Kind { ScriptedPage, Page, Other };
  struct Case {
    std::string method, target;
    int status;
    Kind kind;
    std::string body = "";  // sent with the request
  };
  // Covers answers made at different levels: pages and data from handlers, the router's own 301,
  // 404 and 405, and refusals with 400 and 413. The fields have to be there whoever wrote the
  // answer.
  const Case cases[] = {
      {"GET", "/", 200, ScriptedPage},
      {"GET", "/tag/production", 200, ScriptedPage},
      {"GET", "/user-tags", 200, ScriptedPage},
      {"GET", "/dashboard/", 200, ScriptedPage},
      {"GET", "/versions", 200, ScriptedPage},
      {"GET", "/usage", 200, ScriptedPage},
      {"GET", "/snapshots", 200, ScriptedPage},
      {"GET", "/ag", 200, ScriptedPage},
      {"GET", "/mirroring", 200, ScriptedPage},
      {"GET", "/backups", 200, ScriptedPage},
      {"GET", "/server/key-a/waits", 200, ScriptedPage},
      {"GET", "/server/key-a/databases", 200, ScriptedPage},
      {"GET", "/infographic", 200, Page},
      {"GET", "/server/key-a/raw", 200, Page},
      {"GET", "/server/missing/databases", 200, Page},  // the error page
      {"GET", "/static/css/tolvane.css", 200, Other},
      {"GET", "/static/js/tolvane-pages.js", 200, Other},
      {"GET", "/static/templates/", 200, Other},  // a listing, in HTML
      {"GET", "/snapshots/json", 200, Other},
      {"GET", "/api/cpu/key-a", 200, Other},
      {"GET", "/versions/csv", 200, Other},
      {"GET", "/metrics", 200, Other},
      {"GET", "/server/missing/json", 404, Other},
      {"GET", "/no-such-page", 404, Other},
      {"POST", "/versions", 405, Other},
      {"HEAD", "/metrics", 200, Other},
      {"OPTIONS", "/versions", 200, Other},
      {"GET", "/Versions", 301, Other},
      {"GET", "/a%zz", 400, Other},             // refused by the listener
      {"GET", "/versions", 413, Other, "abc"},  // a body where none is taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = request(port_, c.method, c.target, "", c.body);
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["referrer-policy"], "same-origin");
    auto policy = policyDirectives(r.headers["content-security-policy"]);
    EXPECT_EQ(policy["default-src"], "'self'");
    EXPECT_EQ(policy["frame-ancestors"], "'none'");
    EXPECT_EQ(policy["base-uri"], "'self'");
    EXPECT_EQ(policy["form-action"], "'self'");
    EXPECT_EQ(policy["object-src"], "'none'");
    EXPECT_EQ(r.headers["content-security-policy"].find("unsafe-eval"), std::string::npos);
    const std::string scripts = policy["script-src"];
    std::string nonce;
    // "'self' 'nonce-" is 14 characters long and one quote follows the nonce, so size - 15 is its
    // length: 39 characters in all leave 24. If the form is different nonce stays empty, and the
    // size check below reports it.
    if (scripts.starts_with("'self' 'nonce-") && scripts.ends_with("'"))
      nonce = scripts.substr(14, scripts.size() - 15);
    const std::vector<std::string> inlineTags = inlineScriptTags(r.body);
    if (c.kind == Other) {
      EXPECT_EQ(scripts, "'self'");
      EXPECT_EQ(inlineTags, std::vector<std::string>{});
      // The checks from here on are for rendered pages only.
      continue;
    }
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    // Fatal, because with a wrong nonce each comparison of a tag below would fail too and hide the
    // cause.
    ASSERT_EQ(nonce.size(), 24u) << scripts;
    EXPECT_EQ(
        nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << nonce;
    if (c.kind == ScriptedPage) {
      EXPECT_FALSE(inlineTags.empty());
    }
    for (const std::string& tag : inlineTags)
      EXPECT_NE(tag.find("nonce=\"" + nonce + "\""), std::string::npos) << tag;
  }

  // Each rendering makes its own nonce.
  const std::string first = request(port_, "GET", "/versions").headers["content-security-policy"];
  const std::string second = request(port_, "GET", "/versions").headers["content-security-policy"];
  // Makes sure that the policies contain a nonce at all, so that the inequality below is about two
  // real values.
  EXPECT_NE(first.find("'nonce-"), std::string::npos);
  EXPECT_NE(first, second);
}

TEST(PageTemplates, EveryInlineScriptCarriesTheRendersNonce) {
  int templates = 0;
  // Looks at the template sources rather than at rendered pages, so scripts in branches that no
  // test renders are covered as well.
  for (size_t i = 0; i < embedded::kFileCount; ++i) {
    const std::string_view key = embedded::kFiles[i].key;
    if (!key.starts_with("/templates/") || !key.ends_with(".html")) continue;
    ++templates;
    SCOPED_TRACE(key);
    for (const std::string& tag :
         inlineScriptTags(std::string_view(embedded::kFiles[i].data, embedded::kFiles[i].size)))
      EXPECT_EQ(tag, "<script nonce=\"{{cspNonce}}\">");
  }
  // Fails if the key pattern above stops matching, in which case the loop would have checked
  // nothing.
  EXPECT_GT(templates, 0);
}

// ---------------------------------------------------------------------------
// Hostile paths and headers.

// Sends raw bytes and reads one answer.
Reply rawRequest(uint16_t port, std::string_view bytes) {
  // Unlike request(), adds no field of its own, so a test can leave out Host, repeat it or send
  // contradicting lengths. It throws if it cannot connect and reads a single reply.
  int fd = connectTo(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  sendAll(fd, bytes);
  std::string buf;
  Reply r = readReply(fd, buf);
  ::close(fd);
  return r;
}

// True if no name or value holds a control character and if neither "set-cookie" nor "x" is
// present. Those are the two names that the targets in these tests would create if an encoded line
// break were passed into a header.
bool headerSafe(const Reply& r) {
  for (const auto& [k, v] : r.headers)
    for (unsigned char c : k + v)
      if (c < 0x20 || c == 0x7f) return false;
  return !r.headers.contains("set-cookie") && !r.headers.contains("x");
}

TEST_F(WebServerTest, ControlCharactersContainmentAndSafeLocations) {
  const fs::path charts = exeDir_ / "highcharts";
  fs::create_directories(charts / "sub dir");
  // The colon makes this name look like a URL with a scheme once it is used as a relative address.
  fs::create_directories(charts / "javascript:alert(1)");
  std::ofstream(charts / "chart.js") << "chart";
  std::ofstream(exeDir_ / "secret.txt") << "secret beside the executable";
  // Both links lie inside the served folder but lead out of it, one to a folder and one to a file,
  // so checking the text of the path alone would not notice them.
  fs::create_directory_symlink(exeDir_, charts / "out");
  fs::create_symlink(exeDir_ / "secret.txt", charts / "link.txt");

  struct Case {
    std::string target;
    int status;
    std::string location;  // expected Location ("" = none)
  };
  // Encoded control characters get 400 wherever they stand, and whatever leads out of the folder
  // gets 404. The Location for the name with a colon starts with "./", since a browser would
  // otherwise take "javascript:" as a scheme. "//dashboard" leads to "/dashboard/" with one slash,
  // because two would be read as the name of a host.
  const Case cases[] = {
      {"/highcharts/%00/x%0d%0aSet-Cookie:%20a=b", 400, ""},
      {"/highcharts/..%00/", 400, ""},
      {"/highcharts/x%0aX:%20y", 400, ""},
      {"/static/%0d%0aX:%20y/", 400, ""},
      {"/log%09", 400, ""},
      {"/dash%7fboard", 400, ""},
      {"/highcharts/%2e%2e/secret.txt", 404, ""},
      {"/highcharts/out/secret.txt", 404, ""},
      {"/highcharts/out/", 404, ""},
      {"/highcharts/link.txt", 404, ""},
      {"/highcharts/chart.js", 200, ""},
      {"/highcharts/sub%20dir", 301, "sub%20dir/"},
      {"/highcharts/javascript:alert(1)", 301, "./javascript:alert(1)/"},
      {"/highcharts/chart.js/", 301, "../chart.js"},
      {"//dashboard", 301, "/dashboard/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = request(port_, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["location"], c.location);
    EXPECT_TRUE(headerSafe(r));
    EXPECT_EQ(r.body.find("secret beside"), std::string::npos);
    EXPECT_EQ(r.body.find("secret.txt"), std::string::npos)
        << "a listing of the executable's folder";
  }
  // Removing the tree deletes the links themselves and does not follow them, so the executable's
  // folder stays and the file beside it is removed separately.
  fs::remove_all(charts);
  fs::remove(exeDir_ / "secret.txt");
}

// The redirect target holds a real line break, as if a handler had passed on unchecked text. The
// whole answer is replaced by a 500 rather than sent with a split header.
TEST(HttpServer, HandlerHeaderWithALineBreakIsRefused) {
  Router router;
  router.GET("/go", [](ResponseWriter& w, const HttpRequest& r, const Params&) {
    httpRedirect(w, r, "/x\r\nSet-Cookie: a=b", 302);
  });
  HttpServer server([&](ResponseWriter& w, const HttpRequest& r) { router.ServeHTTP(w, r); },
                    HttpServerOptions{.port = 0, .loopbackOnly = true});
  ASSERT_TRUE(server.listen());
  server.start();
  Reply r = request(server.port(), "GET", "/go");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(headerSafe(r));
}

// ---------------------------------------------------------------------------
// Resource limits.

// A server with a form route, a page, a big answer and a slow route.
struct LimitServer {
  // Takes limits from the caller but sets port, loopbackOnly, isSlow and takesBody itself,
  // whatever was passed in. The routes are registered before the server starts, because its
  // threads read the router from then on.
  explicit LimitServer(HttpServerOptions o) {
    router.POST("/form", [](ResponseWriter& w, const HttpRequest& r, const Params&) {
      w.write("got " + std::to_string(r.body.size()));
    });
    router.GET("/page", [this](ResponseWriter& w, const HttpRequest&, const Params&) {
      // Records a handler that runs on a thread without its own alternate signal stack; a test
      // reads the flag at the end.
      if (!failure::hasOwnAltSignalStack()) withoutAltStack = true;
      w.write("page");
    });
    router.GET("/big", [](ResponseWriter& w, const HttpRequest&, const Params&) {
      // 64 MiB, far more than the socket buffers between the two ends take in these tests, so a
      // client that does not read makes the write stall.
      w.write(std::string(64 << 20, 'b'));
    });
    router.Handle(
        "GET", "/slow",
        [this](ResponseWriter& w, const HttpRequest&, const Params&) {
          if (!failure::hasOwnAltSignalStack()) withoutAltStack = true;
          // Counted before the wait, so a test can tell that a handler is really running and
          // blocked, not just queued.
          ++slowEntered;
          released.wait();
          w.write("slow");
        },
        true);
    // Set before the server starts, so that no handler can wait on an empty future. It is shared
    // because several handlers wait for the one release.
    released = release.get_future().share();
    o.port = 0;
    o.loopbackOnly = true;
    // Lets the server ask, from method and path alone, which pool a request belongs to and whether
    // it may have a body, before a handler is called.
    o.isSlow = [this](std::string_view m, std::string_view p) { return router.isSlow(m, p); };
    o.takesBody = [this](std::string_view m, std::string_view p) { return router.takesBody(m, p); };
    server = std::make_unique<HttpServer>(
        [this](ResponseWriter& w, const HttpRequest& r) { router.ServeHTTP(w, r); }, o);
    EXPECT_TRUE(server->listen());
    server->start();
  }
  ~LimitServer() {
    // Blocked slow handlers must be let go before the server is stopped. If the test has already
    // released them, set_value throws, and that is fine here.
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
    server.reset();
  }
  uint16_t port() const { return server->port(); }
  // Waits up to 30 s for a condition (a guard against a hang, not a speed check).
  template <typename F>
  static bool eventually(F f) {
    // Tries f at once and then about every 10 ms, so it returns soon after the condition becomes
    // true.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (f()) return true;
    return false;
  }

  Router router;
  std::promise<void> release;
  std::shared_future<void> released;
  std::atomic<int> slowEntered{0};
  std::atomic<bool> withoutAltStack{false};
  // Declared last and so destroyed first, before the router and the future that its handlers use.
  std::unique_ptr<HttpServer> server;
};

TEST(HttpServer, BodiesOnlyForFormsWithinTheLimitAndOneFraming) {
  LimitServer s(HttpServerOptions{});
  const std::string host = "Host: x\r\nConnection: close\r\n";
  struct Case {
    std::string name, bytes;
    int status;
    // Left empty where only the status matters.
    std::string body;
  };
  // 2000000 is refused on the announced length, as no body is sent at all. The chunked row
  // announces nothing, and its chunk of 0x200000, or 2,097,152 bytes, has to be counted on
  // arrival. Content-Length together with Transfer-Encoding gets 400 in either order, because the
  // two could put the end of the body in different places. A body on an unknown path gets 413, not
  // 404.
  const Case cases[] = {
      {"form with a body", "POST /form HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nabcde", 200,
       "got 5"},
      {"form over the limit", "POST /form HTTP/1.1\r\n" + host + "Content-Length: 2000000\r\n\r\n",
       413, ""},
      {"chunked form over the limit",
       "POST /form HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n200000\r\n" +
           std::string(0x200000, 'a') + "\r\n0\r\n\r\n",
       413, ""},
      {"body on a page", "GET /page HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx", 413, ""},
      {"form redirected with its body",
       "POST /form/ HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx", 307, ""},
      {"body on an unknown path",
       "POST /nowhere HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx", 413, ""},
      {"length then chunked",
       "POST /form HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       400, ""},
      {"chunked then length",
       "POST /form HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       400, ""},
      {"other coding and length",
       "POST /form HTTP/1.1\r\n" + host +
           "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde",
       400, ""},
      {"page without a body", "GET /page HTTP/1.1\r\n" + host + "\r\n", 200, "page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = rawRequest(s.port(), c.bytes);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST(HttpServer, AClientThatNeverReadsIsDropped) {
  LimitServer s(HttpServerOptions{.writeTimeout = std::chrono::seconds(1)});
  int fd = connectTo(s.port());
  ASSERT_GE(fd, 0);
  // A small receive buffer leaves more of the big answer waiting on the server's side, so its
  // write stalls sooner.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection has to be seen open first; otherwise the count of 0 below could be the one from
  // before it was accepted.
  ASSERT_TRUE(LimitServer::eventually([&] { return s.server->openConnections() == 1; }));
  EXPECT_TRUE(LimitServer::eventually([&] { return s.server->openConnections() == 0; }))
      << "the stalled write was never given up";
  ::close(fd);
}

TEST(HttpServer, ConnectionsBeyondTheLimitAreRefused) {
  LimitServer s(HttpServerOptions{.maxConnections = 2});
  int a = connectTo(s.port()), b = connectTo(s.port());
  // connect can succeed before the server has accepted, so the test waits until both places are
  // taken.
  ASSERT_TRUE(LimitServer::eventually([&] { return s.server->openConnections() == 2; }));
  Reply over = request(s.port(), "GET", "/page");
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.headers["retry-after"], "5");
  ::close(a);
  // The place is free only when the server has noticed the close, and the refused connection must
  // be gone as well.
  ASSERT_TRUE(LimitServer::eventually([&] { return s.server->openConnections() == 1; }));
  EXPECT_EQ(request(s.port(), "GET", "/page").status, 200);
  ::close(b);
}

// A connection from 127.0.0.2 (any 127/8 source works on loopback).
int connectFromSecondLoopback(uint16_t port) {
  // Returns a connected socket that the caller closes, or -1. Binding the source address before
  // connect is what makes the server see another client address.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);
  // Local ports below the ephemeral range (32768 and up): a thousand client
  // ports taken from that range would be ports the tests running beside
  // this one just probed free for a program that listens on all addresses.
  static std::atomic<int> next{20000 + ::getpid() % 8000};
  bool bound = false;
  for (int tries = 0; tries < 12000 && !bound; ++tries) {
    const int p = next++;
    // Keeps the port within 20000 to 31999 however far the counter has run: 32005 is 12005 above
    // the start, which leaves 5 and gives port 20005.
    from.sin_port = htons(static_cast<uint16_t>(20000 + (p - 20000) % 12000));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    // Only a port that is taken is worth another try; other errors would come back for each port.
    if (!bound && errno != EADDRINUSE) break;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!bound || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one answer, giving up after 30 s (a guard against a hang).
Reply readReplyWithin30s(int fd) {
  // The receive timeout makes a blocked recv fail, and readReply then reports what it has. It
  // applies to each recv, not to the reply as a whole.
  timeval guard{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  std::string buf;
  return readReply(fd, buf);
}

// 1,024 idle or trickling connections from one address: that address keeps
// its 64, the rest get the busy page, a request from another address is
// answered within a second, and the held connections end within seconds
// although their client never closes them.
TEST(HttpServer, IdleConnectionsOfOneAddressLeaveTheSiteToOthers) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Client and server ends live in the same process, so 1,024 connections need 2,048 descriptors.
  // The soft limit is raised to the hard one, and the check below asks for 256 more for everything
  // else.
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_cur, 2048u + 256u) << "too few descriptors for this test";

  LimitServer s(HttpServerOptions{});
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  std::vector<int> held;
  for (int i = 0; i < 1024; ++i) {
    const int fd = connectFromSecondLoopback(s.port());
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    held.push_back(fd);
    // Every other one trickles: a header begun and never ended.
    if (i % 2 == 1) sendAll(fd, "GET /page HTTP/1.1\r\nHo");
  }

  // The clock starts only when the 1,024 connections are there, so it measures the wait of a
  // newcomer beside them.
  const auto asked = Clock::now();
  const int fd = connectTo(s.port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /page HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const Reply r = readReplyWithin30s(fd);
  const double answeredMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  ::close(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "page");
  EXPECT_LT(answeredMs, 1000) << "the request from 127.0.0.1 waited too long";

  // The last connection of 127.0.0.2 is beyond its 64: the busy page.
  Reply busy = readReplyWithin30s(held.back());
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers["retry-after"], "5");
  EXPECT_EQ(busy.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(busy.body.find("<title>Busy - Tolvane</title>"), std::string::npos) << busy.body;

  // Once the shed ones are gone, at most the address's own 64 remain; then
  // the idle and trickling ones end too.
  EXPECT_TRUE(LimitServer::eventually([&] { return s.server->openConnections() <= 64; }))
      << s.server->openConnections() << " connections open";
  EXPECT_TRUE(LimitServer::eventually([&] { return s.server->openConnections() == 0; }))
      << s.server->openConnections() << " connections still open";
  // Counted from before the first connection was opened, so it includes the time it took to open
  // them. It is printed and not checked.
  const double endedS = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf(
      "answered from 127.0.0.1 in %.1f ms beside 1,024 from 127.0.0.2; all of those "
      "ended after %.1f s\n",
      answeredMs, endedS);
  // Closed only here, so the drop to 0 above was the server's doing and not the client's.
  for (int h : held) ::close(h);
}

// RFC 9112: an HTTP/1.1 request names its host once; HTTP/1.0 need not.
TEST(HttpServer, HostIsRequiredOnHttp11) {
  // With HTTP/1.1 both a missing Host and a second one are refused, while the same request in
  // HTTP/1.0 passes without it.
  LimitServer s(HttpServerOptions{});
  EXPECT_EQ(rawRequest(s.port(), "GET /page HTTP/1.1\r\nConnection: close\r\n\r\n").status, 400);
  EXPECT_EQ(rawRequest(s.port(),
                       "GET /page HTTP/1.1\r\nHost: a\r\nHost: b\r\n"
                       "Connection: close\r\n\r\n")
                .status,
            400);
  EXPECT_EQ(rawRequest(s.port(), "GET /page HTTP/1.0\r\n\r\n").status, 200);
  EXPECT_EQ(
      rawRequest(s.port(), "GET /page HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").status,
      200);
}

// Slow handlers have a bounded pool of their own: blocked slow pages never
// hold up the others, and beyond the bound a slow request gets 503.
TEST(HttpServer, SlowHandlersNeverHoldUpTheOthers) {
  // The numbers are small so that two requests fill the slow pool, and the two ordinary workers
  // have to be enough for the rest.
  LimitServer s(HttpServerOptions{.workerThreads = 2, .slowWorkerThreads = 2, .slowQueueLimit = 2});
  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < 2; ++i)
    slow.push_back(
        std::async(std::launch::async, [&] { return request(s.port(), "GET", "/slow"); }));
  // The pages below prove something only when both slow handlers are running, so their start is
  // awaited.
  ASSERT_TRUE(LimitServer::eventually([&] { return s.slowEntered.load() == 2; }));
  // Both slow handlers block: the other pages are still answered.
  for (int i = 0; i < 3; ++i) {
    // Asked from another thread, so that a page that is held up ends in a failed wait with a
    // message.
    auto fast = std::async(std::launch::async, [&] { return request(s.port(), "GET", "/page"); });
    ASSERT_EQ(fast.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a blocked slow handler held up a page";
    EXPECT_EQ(fast.get().status, 200);
  }
  // The two running handlers already use up the bound, so a third slow request is refused at once
  // instead of blocking this thread.
  EXPECT_EQ(request(s.port(), "GET", "/slow").status, 503);
  // Both waiting handlers go on, and their requests must still end with 200. LimitServer's
  // destructor then finds the promise already used.
  s.release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  EXPECT_FALSE(s.withoutAltStack) << "a handler ran without its own alternate signal stack";
}

// Collects the text of every log line (thread-safe to read while logging).
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy, so the caller can search it while other threads go on logging. mutex_ is the
  // one that the base class holds around sink_it_, which for this reason must not lock it again.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    // The payload is the bare message, without time or level, so tests can look for exact text.
    text_.append(m.payload.data(), m.payload.size());
    text_ += '\n';
  }
  void flush_() override {}

 private:
  std::string text_;
};

size_t countOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  // Goes on one character after each match, so overlapping matches would count as well.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One episode of running out of descriptors, in a process of its own (the
// limit is the whole process's). While the table is full only the accept
// loop may run: the sanitizers' first check of a type needs descriptors of
// its own, so every type the episode meets is used once before, and the
// warm-up's connections are gone before the limit drops. Returns what went
// wrong, empty when all held.
std::string acceptBackOffEpisode() {
  // The sink is added before the server's threads exist and removed after they are gone, because
  // the logger's list of sinks is not locked.
  auto sink = std::make_shared<LineSink>();
  spdlog::default_logger()->sinks().push_back(sink);
  std::string problems;
  // Collects faults instead of stopping at the first, so that one run reports whatever went wrong.
  auto fail = [&](std::string what) { problems += what + "\n"; };
  {
    LimitServer s(HttpServerOptions{});
    spdlog::error("warm-up {}; {}", std::strerror(EMFILE), int64_t{1});
    spdlog::info("warm-up {} {}", std::string("text"), int64_t{1});
    for (int i = 0; i < 2; ++i) {
      if (request(s.port(), "GET", "/page").status != 200) fail("warm-up request failed");
      if (!LimitServer::eventually([&] { return s.server->openConnections() == 0; }))
        fail("warm-up connection never ended");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Its length marks the end of the warm-up's text; the searches below begin there and do not
    // find the warm-up lines.
    const std::string before = sink->text();

    // Descriptors are given out from the lowest free number, and the limit bounds the number, not
    // the count. It must therefore lie just above the highest one in use: with 20 as the highest,
    // the limit of 36 allows numbers up to 35.
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
    const auto began = std::chrono::steady_clock::now();
    std::vector<int> fillers;
    // Opens files until open fails, filling the gaps below the limit as well. The check after it
    // makes sure that the reason was a full table, and reads errno before another call can change
    // it.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    if (fillers.empty() || errno != EMFILE) {
      ::setrlimit(RLIMIT_NOFILE, &saved);
      return "the descriptor table did not fill";
    }
    // The last free descriptor goes to a client: it waits in the listen
    // backlog, where every accept fails for want of a descriptor.
    ::close(fillers.back());
    fillers.pop_back();
    // Connecting works without an accept, because the kernel completes the handshake for
    // connections in the listen backlog. The request can be sent for the same reason.
    const int client = connectTo(s.port());
    if (client >= 0) sendAll(client, "GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const bool failing = LimitServer::eventually(
        [&] { return sink->text().find("Accept error", before.size()) != std::string::npos; });
    // Long enough for several retries at the back-off's first steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // Gives the descriptors back before the results are looked at, so that reading, logging and
    // reporting can open what they need.
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    if (client < 0) return problems + "no descriptor left for the client";
    timeval guard{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    std::string buf;
    // This client has been waiting since the table was full; its answer shows that the connection
    // was kept and served after the episode.
    const Reply r = readReply(client, buf);
    ::close(client);
    const bool recovered = LimitServer::eventually(
        [&] { return sink->text().find("accepting again", before.size()) != std::string::npos; });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Just the log text of the episode itself, used for the counts below and for the messages.
    const std::string during = sink->text().substr(before.size());

    if (!failing) fail("accept never failed:\n" + during.substr(0, 2000));
    if (r.status != 200 || r.body != "page")
      fail("the waiting client was not served once descriptors were back: status " +
           std::to_string(r.status));
    if (!recovered) fail("no \"accepting again\" line:\n" + during.substr(0, 2000));
    if (size_t n = countOf(during, "Accept error"); n != 1)
      fail("\"Accept error\" logged " + std::to_string(n) + " times, not once per episode");
    // 50 ms doubling to 1 s: about five attempts in the first 1.5 s, then
    // one a second. A loop without back-off makes many thousands.
    constexpr std::string_view again = "accepting again after ";
    const size_t at = during.find(again);
    // Reads the number that directly follows the phrase; -1 stands for a line that was not found,
    // which has been reported above.
    const long attempts =
        at == std::string::npos ? -1 : std::atol(during.c_str() + at + again.size());
    // The bound grows with the time measured, so a slow machine does not fail: an episode of 3.4 s
    // allows 10 + 2 * 3 = 16 attempts.
    if (recovered && (attempts < 1 || attempts > 10 + 2 * static_cast<long>(seconds)))
      fail(std::to_string(attempts) + " accept attempts in an episode of " +
           std::to_string(seconds) + " s");
  }
  std::erase(spdlog::default_logger()->sinks(), sink);
  return problems;
}

// Out of descriptors, the listener backs off instead of spinning, logs once
// per episode, and serves the waiting client once descriptors are back.
TEST(HttpServerDeathTest, AcceptBacksOffWhenDescriptorsRunOut) {
  // A child started anew has few descriptors and no threads from earlier tests, and lowering its
  // limit cannot disturb this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The outcome travels in the exit code. The list of problems goes to stderr, which the test
  // framework prints when the code is not 0.
  EXPECT_EXIT(
      {
        const std::string problems = acceptBackOffEpisode();
        std::fputs(problems.c_str(), stderr);
        std::exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane
