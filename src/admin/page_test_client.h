#pragma once
// A request to the admin pages through the router, as the web server would
// pass it: from `remote`, for host mon:8143, a form body on POST and an
// Origin header when given. Every answer's body is kept in `seen`, so a test
// can check afterwards that no secret left the program.

#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"
#include "web/router.h"

namespace tolvane::testing {

struct PageAnswer {
  int status;
  std::string body;
  std::string location;
};

inline PageAnswer sendToPages(Router& router, std::vector<std::string>& seen, std::string method,
                              std::string path, std::string body, std::string_view remote,
                              std::string_view origin) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.remoteAddr = std::string(remote);
  r.headers.add("Host", "mon:8143");
  if (r.method == "POST") r.headers.add("Content-Type", "application/x-www-form-urlencoded");
  if (!origin.empty()) r.headers.add("Origin", std::string(origin));
  ResponseWriter w;
  router.ServeHTTP(w, r);
  PageAnswer a{w.status(), w.body(), w.header().get("Location")};
  seen.push_back(a.body);
  return a;
}

}  // namespace tolvane::testing
