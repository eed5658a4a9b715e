// libFuzzer target: the request path of the web server. URL unescaping,
// path cleaning, the redirect helpers, the router (with its redirect
// behaviours) and the file server's conditional and range handling over an
// in-memory folder. Built and run by scripts/fuzz.
//
// Input layout: path bytes (as sent, escaped), "\x01", Range header value, "\x01", method.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/embedded_files.h"
#include "web/http.h"
#include "web/router.h"
#include "web/static_files.h"

// The file server's embedded table, which the build generates for the
// program: one small file is enough here.
namespace tolvane::embedded {
const EmbeddedFile kFiles[] = {{"/css/a.css", "body{color:red}\n0123456789", 26, 1700000000}};
const size_t kFileCount = 1;
}  // namespace tolvane::embedded

namespace {

using namespace tolvane;

void check(bool ok) {
  if (!ok) std::abort();
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

const Router& router() {
  static Router* r = [] {
    auto* rt = new Router();
    auto ok = [](ResponseWriter& w, const HttpRequest&, const Params& ps) {
      for (const auto& p : ps.list()) w.write(p.Value);
    };
    rt->GET("/", ok);
    rt->GET("/log", ok);
    rt->GET("/server/:server", ok);
    rt->GET("/server/:server/waits", ok);
    rt->GET("/dashboard/*servers", ok);
    rt->POST("/settings", ok);
    rt->GET("/static/*filepath", fileServer(embeddedFS()));
    return rt;
  }();
  return *r;
}

std::string_view part(std::string_view& in) {
  size_t cut = in.find('\x01');
  std::string_view p = in.substr(0, cut);
  in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view rawPath = part(in);
  const std::string_view range = part(in);
  const std::string_view methodIn = part(in);

  std::string path;
  if (!pathUnescape(rawPath, path)) return 0;
  queryUnescape(rawPath);

  const std::string clean = cleanURLPath(path);
  check(!clean.empty() && clean[0] == '/');
  check(cleanURLPath(clean) == clean);
  check(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));

  const std::string loc = redirectPath(path);
  check(!hasControl(loc) && !loc.starts_with("//"));
  check(!hasControl(queryEscape(rawPath)));
  std::string back;
  check(pathUnescape(pathEscape(path), back) && back == path);
  if (safeFileName(path)) check(path.find('\0') == std::string::npos);

  // Any bytes, escaped as one segment, come back whole as the parameter.
  if (!path.empty()) {
    HttpRequest one;
    one.method = "GET";
    one.rawPath = "/server/" + pathSegmentEscape(path);
    ResponseWriter w;
    router().ServeHTTP(w, one);
    check(w.body() == path);
  }

  // What the listener hands to the router: a decoded path without control
  // characters, beginning with "/".
  if (path.empty() || path[0] != '/' || hasControl(path)) return 0;
  HttpRequest r;
  r.method = methodIn == "P" ? "POST" : methodIn == "O" ? "OPTIONS" : "GET";
  r.path = path;
  r.rawPath = rawPath;
  r.rawQuery = "a=1";
  if (!range.empty()) r.headers.set("Range", std::string(range));
  ResponseWriter w;
  router().ServeHTTP(w, r);
  const std::string location = w.header().get("Location");
  check(!hasControl(location) && !location.starts_with("//"));
  // A partial answer names its range: in the header for one range, in every
  // part of a multipart/byteranges body for several.
  if (w.status() == 206) {
    if (w.header().get("Content-Type").starts_with("multipart/byteranges")) {
      check(w.body().find("\r\nContent-Range: bytes ") != std::string::npos);
    } else {
      check(!w.header().get("Content-Range").empty());
    }
  }
  return 0;
}
