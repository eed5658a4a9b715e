#pragma once
// A request to the admin pages through the router, as the web server would
// pass it: from `remote`, for `host`, a form body on POST and
// an Origin header when given. A POST carries a form cookie and its token,
// as a form of one of the pages would. Every answer's body is kept in
// `seen`, so a test can check afterwards that no secret left the program.

#include <string>
#include <string_view>
#include <vector>

#include "admin/access.h"
#include "config/settings.h"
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
                              std::string_view origin, std::string_view host = "localhost:8143") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.remoteAddr = std::string(remote);
  r.headers.add("Host", std::string(host));
  if (r.method == "POST") {
    (void)settings::ReadConfig();  // the session key the token is made with
    const std::string formCookie(32, 'f');
    r.headers.add("Content-Type", "application/x-www-form-urlencoded");
    r.headers.add("Cookie", std::string(settings::CookieForm) + "=" + formCookie);
    r.body += std::string(r.body.empty() ? "" : "&") + std::string(settings::FormTokenField) + "=" +
              settings::formTokenFor(formCookie).value_or("");
  }
  if (!origin.empty()) r.headers.add("Origin", std::string(origin));
  ResponseWriter w;
  router.ServeHTTP(w, r);
  PageAnswer a{w.status(), w.body(), w.header().get("Location")};
  seen.push_back(a.body);
  return a;
}

}  // namespace tolvane::testing
