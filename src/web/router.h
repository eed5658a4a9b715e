#pragma once
// The request router: one segment tree per HTTP method.
//
// A pattern is a "/"-separated list of segments. A segment ":name" matches
// exactly one non-empty path segment and captures it; a final segment
// "*name" matches the whole rest of the path including its leading "/".
// Static segments win over parameters, parameters over catch-alls.
//
// When nothing matches, four behaviours apply in this order (each can be
// switched off): a trailing-slash redirect, a fixed-path redirect (cleaned
// path, case-insensitive match), an automatic OPTIONS answer carrying the
// Allow header, and a 405 answer with the Allow header. Redirects use 301 for
// GET and 307 for every other method; anything else is "404 page not found".
// A HEAD request without HEAD routes of its own is routed as GET (the server
// sends the head of the answer without its body).
//
// Paths are matched as sent: split at "/" first, then each segment decoded,
// so an escaped "/" ("%2F"), "?" or "#" stays inside its segment and a
// parameter captures it decoded. Every `path` argument below is such a path,
// still escaped; a catch-all captures the rest decoded.
//
// Routes are registered before serving starts; after that the router is only
// read and may serve any number of requests at once.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace tolvane {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  bool RedirectTrailingSlash = true;
  bool RedirectFixedPath = true;
  bool HandleMethodNotAllowed = true;
  bool HandleOPTIONS = true;

  // Registers `handler` for method and pattern. A malformed pattern or one
  // that is already registered is a programming error and throws
  // std::invalid_argument.
  // A slow route (a page that waits on a monitored instance) runs on the
  // server's pool for slow handlers (see isSlow).
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              bool slow = false);
  void GET(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void POST(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }

  // The handler for method and path (as sent) with its captured parameters, or
  // nullptr. `tsr` tells whether the path with a final "/" added or removed
  // would match.
  const Handler* Lookup(std::string_view method, std::string_view path, Params& params,
                        bool& tsr) const;

  // The value of the Allow header for a path: the methods (besides `method`
  // and OPTIONS) that have a route for it, plus OPTIONS, sorted and joined
  // by ", "; "" when there are none.
  std::string allowed(std::string_view path, std::string_view method) const;

  // True when the request's route was registered as slow.
  bool isSlow(std::string_view method, std::string_view path) const;
  // True when the request's route takes a form body (a POST route).
  bool takesBody(std::string_view method, std::string_view path) const;

  // Routes one request.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;

  struct Node;

 private:
  // The path as registered for a case-insensitive match of `path`, or "".
  // `segs`: the decoded path segments. The answer is escaped.
  std::string findCaseInsensitivePath(std::string_view method, const std::vector<std::string>& segs,
                                      bool fixTrailingSlash) const;
  // The tree that routes `method`: its own, or GET's for a HEAD without one.
  const Node* treeOf(std::string_view method) const;

  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

}  // namespace tolvane
