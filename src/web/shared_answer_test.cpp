// One rendering shared by the requests for a page within its window.

#include "web/shared_answer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "web/compress.h"

namespace tolvane {
namespace {

HttpRequest get(bool takesGzip) {
  HttpRequest r;
  r.method = "GET";
  r.path = "/";
  if (takesGzip) r.headers.set("Accept-Encoding", "gzip, deflate");
  return r;
}

// A page of `n`: large enough to be compressed, different for every n.
std::string pageOf(int n) {
  std::string s = "<p>rendering " + std::to_string(n) + "</p>\n";
  while (s.size() < 4 * kMinCompressSize) s += "<tr><td>row</td></tr>\n";
  return s;
}

// Counts renderings; each writes pageOf(its number) with `status`.
struct Renderer {
  std::atomic<int> count{0};
  int status = 200;
  void operator()(ResponseWriter& w) {
    const int n = ++count;
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(status);
    w.write(pageOf(n));
  }
};

ResponseWriter serve(SharedAnswers& shared, Renderer& render, bool takesGzip,
                     const std::string& key = "/") {
  ResponseWriter w;
  shared.serve(key, get(takesGzip), w, [&](ResponseWriter& out) { render(out); });
  return w;
}

TEST(SharedAnswers, OneRenderingServesBothFormsWithinItsWindow) {
  SharedAnswers shared(std::chrono::hours(1));
  Renderer render;
  const ResponseWriter plain = serve(shared, render, false);
  const ResponseWriter packed = serve(shared, render, true);
  EXPECT_EQ(render.count, 1);
  EXPECT_EQ(plain.status(), 200);
  EXPECT_EQ(plain.body(), pageOf(1));
  EXPECT_EQ(plain.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(plain.header().get("Content-Encoding"), "");
  EXPECT_EQ(plain.header().get("Vary"), "Accept-Encoding");
  // The gzip form is the compressed plain page, named as such.
  std::string want;
  ASSERT_TRUE(gzipCompress(pageOf(1), want));
  EXPECT_EQ(packed.body(), want);
  EXPECT_EQ(packed.header().get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.header().get("Vary"), "Accept-Encoding");
  EXPECT_EQ(packed.header().get("Content-Type"), "text/html; charset=utf-8");

  // Another key is another page; forget() makes the next request render.
  EXPECT_EQ(serve(shared, render, false, "/other").body(), pageOf(2));
  shared.forget();
  EXPECT_EQ(serve(shared, render, false).body(), pageOf(3));
  EXPECT_EQ(serve(shared, render, true, "/other").header().get("Content-Encoding"), "gzip");
  EXPECT_EQ(render.count, 4);
}

TEST(SharedAnswers, WhatIsNotKept) {
  struct Case {
    const char* name;
    std::chrono::milliseconds maxAge;
    int status;
    bool forgetWhileMaking;
  };
  const Case cases[] = {
      {"an answer past its window", std::chrono::milliseconds(0), 200, false},
      {"a failed answer", std::chrono::hours(1), 500, false},
      {"an answer made across a forget", std::chrono::hours(1), 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedAnswers shared(c.maxAge);
    Renderer render;
    render.status = c.status;
    for (int i = 1; i <= 2; ++i) {
      ResponseWriter w;
      shared.serve("/", get(false), w, [&](ResponseWriter& out) {
        if (c.forgetWhileMaking) shared.forget();
        render(out);
      });
      EXPECT_EQ(w.status(), c.status);
      EXPECT_EQ(w.body(), pageOf(i));
    }
  }
  // A rendering that throws leaves nothing half made: the next one renders.
  SharedAnswers shared(std::chrono::hours(1));
  Renderer render;
  ResponseWriter w;
  EXPECT_THROW(
      shared.serve("/", get(false), w, [](ResponseWriter&) { throw std::runtime_error("fault"); }),
      std::runtime_error);
  EXPECT_EQ(serve(shared, render, false).body(), pageOf(1));
}

// Requests that arrive while the page is being made wait for it and take
// it, even with a window of zero.
TEST(SharedAnswers, RequestsDuringARenderingTakeItsAnswer) {
  SharedAnswers shared(std::chrono::milliseconds(0));
  constexpr int kRequests = 8;
  std::atomic<int> renderings{0};
  auto render = [&](ResponseWriter& w) {
    ++renderings;
    while (shared.waiting("/") < kRequests - 1) std::this_thread::yield();
    w.header().set("Content-Type", "text/html");
    w.write(pageOf(1));
  };
  std::vector<std::string> bodies(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      ResponseWriter w;
      shared.serve("/", get(i % 2 == 0), w, render);
      bodies[i] = w.header().get("Content-Encoding") == "gzip" ? "gzip" : w.body();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(renderings, 1);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[i], i % 2 == 0 ? "gzip" : pageOf(1)) << i;
}

}  // namespace
}  // namespace tolvane
