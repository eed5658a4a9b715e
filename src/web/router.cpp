/*
 * Builds a tree of path segments for each HTTP method at registration and walks it for each
 * request. Request paths are split and decoded into segments, and match descends one node per
 * segment, backtracking when a branch ends without a handler. ServeHTTP tries that exact walk
 * first, then falls back to redirects, an OPTIONS or 405 answer built from the other methods'
 * trees, and finally a 404. Slow-route and body checks reuse the same walk, so they agree with the
 * route that will be served. Lookups change nothing in the trees.
 */
#include "web/router.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tolvane {

// One position in a pattern. The names of the parameter and the catch-all sit on the parent,
// beside the child they lead to, so all routes through that child share one name. A node that is
// only a prefix of longer routes has no handler and matches nothing itself. A final "/" is a
// static child with the key "".
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::unique_ptr<Node> catchAll;
  std::string catchAllName;
  std::optional<Handler> handler;
  bool slow = false;
};

namespace {

using Node = Router::Node;
using Segments = std::vector<std::string>;

// Needs a path that begins with "/": an empty one makes substr(1) throw. The result has at least
// one element ("/" gives {""}, "/a/" gives {"a", ""}), and its views point into `path`, which must
// outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

// The decoded segments of a path as sent ("/a/b%2Fc/" -> "a", "b/c", ""):
// split at its "/" first and each segment decoded after, so that an escaped
// "/", "?" or "#" stays part of its segment. False when the path does not
// begin with "/" or holds a malformed escape.
bool segmentsOf(std::string_view rawPath, Segments& out) {
  // When false is returned, `out` may hold the segments decoded so far and must not be used.
  out.clear();
  if (rawPath.empty() || rawPath[0] != '/') return false;
  for (std::string_view seg : splitPath(rawPath)) {
    if (!pathUnescape(seg, out.emplace_back())) return false;
  }
  return true;
}

// Joins decoded text, so an escaped "/" can no longer be told from a separator: from i = 1, both
// {"f", "a", "b"} and {"f", "a/b"} give "/a/b".
std::string restOf(const Segments& segs, size_t i) {
  std::string out;
  for (size_t k = i; k < segs.size(); ++k) {
    out.push_back('/');
    out.append(segs[k]);
  }
  return out;
}

// The segments from i on escaped again, each with a leading "/".
std::string escapedRestOf(const Segments& segs, size_t i) {
  std::string out;
  for (size_t k = i; k < segs.size(); ++k) {
    out.push_back('/');
    out.append(pathSegmentEscape(segs[k]));
  }
  return out;
}

// Depth-first walk, where segs[i] is the next segment to consume. A failed call leaves `params` as
// it found it, which lets the caller try its next branch.
const Node* match(const Node* n, const Segments& segs, size_t i, Params& params) {
  if (i == segs.size()) return n->handler ? n : nullptr;
  const std::string& seg = segs[i];
  if (auto it = n->statics.find(seg); it != n->statics.end()) {
    if (const Node* m = match(it->second.get(), segs, i + 1, params)) return m;
  }
  if (n->param && !seg.empty()) {
    const size_t mark = params.size();
    params.push(n->paramName, seg);
    if (const Node* m = match(n->param.get(), segs, i + 1, params)) return m;
    // Drops the capture of the failed branch, or it would reach the handler of a later one.
    params.truncate(mark);
  }
  if (n->catchAll) {
    params.push(n->catchAllName, restOf(segs, i));
    return n->catchAll.get();
  }
  return nullptr;
}

// Case-insensitive match; appends the registered spelling, escaped, to `out`.
bool matchFold(const Node* n, const Segments& segs, size_t i, std::string& out) {
  if (i == segs.size()) return n->handler.has_value();
  const std::string& seg = segs[i];
  const size_t mark = out.size();
  if (auto it = n->statics.find(seg); it != n->statics.end()) {
    out += "/" + pathSegmentEscape(it->first);
    if (matchFold(it->second.get(), segs, i + 1, out)) return true;
    out.resize(mark);
  }
  for (const auto& [text, child] : n->statics) {
    // The exact spelling was tried above; the others follow in map order, so the first one that
    // leads to a handler wins.
    if (text == seg || !equalFold(text, seg)) continue;
    out += "/" + pathSegmentEscape(text);
    if (matchFold(child.get(), segs, i + 1, out)) return true;
    out.resize(mark);
  }
  if (n->param && !seg.empty()) {
    // A parameter has no registered spelling, so the request's own text is kept, case included.
    out += "/" + pathSegmentEscape(seg);
    if (matchFold(n->param.get(), segs, i + 1, out)) return true;
    out.resize(mark);
  }
  if (n->catchAll) {
    out += escapedRestOf(segs, i);
    return true;
  }
  return false;
}

// The segments with a final "/" added or removed.
Segments toggleSlash(Segments segs) {
  // The size check keeps the root {""} from becoming an empty list; callers rule the root out with
  // isRoot.
  if (segs.size() > 1 && segs.back().empty()) {
    segs.pop_back();
  } else {
    segs.emplace_back();
  }
  return segs;
}

bool isRoot(const Segments& segs) { return segs.size() == 1 && segs[0].empty(); }

// Segment-wise cleaning, as cleanURLPath does for a whole path: empty and
// "." segments dropped, ".." removing the one before, a final "/" kept.
Segments cleanSegments(const Segments& segs) {
  Segments out;
  for (const auto& seg : segs) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
  }
  // Read from the input because the loop drops these segments: "/a/b/.." leaves {"a"} and becomes
  // {"a", ""}, that is "/a/". `segs` must not be empty.
  const std::string& last = segs.back();
  const bool trailing = last.empty() || last == "." || last == "..";
  if (out.empty() || trailing) out.emplace_back();
  return out;
}

// The escaped path of a list of segments, with one leading "/" only.
std::string escapedPath(const Segments& segs) {
  std::string out = escapedRestOf(segs, 0);
  size_t slashes = 0;
  while (slashes < out.size() && out[slashes] == '/') ++slashes;
  // A Location that begins with "//" is read as a host name, not a path. {"", "a"} gives "//a",
  // which is cut to "/a".
  if (slashes > 1) out.erase(0, slashes - 1);
  return out;
}

}  // namespace

// Defined here because destroying the unique_ptrs in trees_ needs the complete Node.
Router::Router() = default;
Router::~Router() = default;

// Walks the pattern and creates missing nodes on the way. Segments are stored as written, not
// decoded, while requests are compared decoded. A throw can leave new nodes behind, but without a
// handler they match nothing.
void Router::Handle(std::string_view method, std::string_view pattern, Handler handler, bool slow) {
  if (pattern.empty() || pattern[0] != '/')
    throw std::invalid_argument("path must begin with '/' in path '" + std::string(pattern) + "'");
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  const auto segs = splitPath(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string_view seg = segs[i];
    if (!seg.empty() && seg[0] == ':') {
      if (seg.size() == 1)
        throw std::invalid_argument("unnamed parameter in " + std::string(pattern));
      // One node holds one parameter name, so "/a/:id" and "/a/:name/x" cannot both be registered
      // for a method.
      if (n->param && n->paramName != seg.substr(1))
        throw std::invalid_argument("conflicting parameter names in " + std::string(pattern));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->paramName = seg.substr(1);
      }
      n = n->param.get();
    } else if (!seg.empty() && seg[0] == '*') {
      if (i + 1 != segs.size() || seg.size() == 1)
        throw std::invalid_argument("catch-all must be named and last in " + std::string(pattern));
      if (n->catchAll)
        throw std::invalid_argument("catch-all already registered for " + std::string(pattern));
      n->catchAll = std::make_unique<Node>();
      n->catchAllName = seg.substr(1);
      n = n->catchAll.get();
    } else {
      auto& child = n->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (n->handler)
    throw std::invalid_argument("a handle is already registered for path '" + std::string(pattern) +
                                "'");
  n->handler = std::move(handler);
  n->slow = slow;
}

const Router::Node* Router::treeOf(std::string_view method) const {
  auto it = trees_.find(method);
  // The fallback depends on the whole tree, not the path: once one HEAD route is registered, HEAD
  // requests no longer reach any GET route.
  if (it == trees_.end() && method == "HEAD") it = trees_.find(std::string_view("GET"));
  return it == trees_.end() ? nullptr : it->second.get();
}

bool Router::isSlow(std::string_view method, std::string_view path) const {
  const Node* root = treeOf(method);
  Segments segs;
  if (root == nullptr || !segmentsOf(path, segs)) return false;
  Params ignored;
  const Node* n = match(root, segs, 0, ignored);
  return n != nullptr && n->slow;
}

bool Router::takesBody(std::string_view method, std::string_view path) const {
  Segments segs;
  if (method != "POST" || !segmentsOf(path, segs)) return false;
  Params ignored;
  bool tsr = false;
  // A path that is one final "/" away from a route counts too, since its redirect also keeps the
  // method and body.
  if (Lookup(method, path, ignored, tsr) != nullptr || tsr) return true;
  // A form posted to a spelling that is redirected (307) keeps its body.
  return !findCaseInsensitivePath(method, cleanSegments(segs), true).empty();
}

const Handler* Router::Lookup(std::string_view method, std::string_view path, Params& params,
                              bool& tsr) const {
  tsr = false;
  const Node* root = treeOf(method);
  Segments segs;
  if (root == nullptr || !segmentsOf(path, segs)) return nullptr;
  // match returns only nodes that have a handler, so the dereference holds. The pointer refers
  // into the tree and lives as long as the router.
  if (const Node* n = match(root, segs, 0, params)) return &*n->handler;
  if (!isRoot(segs)) {
    Params ignored;
    tsr = match(root, toggleSlash(segs), 0, ignored) != nullptr;
  }
  return nullptr;
}

// Tries the segments as given, then with the final "/" toggled. With the route "/Users/:id",
// "/users/Bob/" fails first and then gives "/Users/Bob".
std::string Router::findCaseInsensitivePath(std::string_view method,
                                            const std::vector<std::string>& segs,
                                            bool fixTrailingSlash) const {
  const Node* root = treeOf(method);
  if (root == nullptr) return {};
  std::string fixed;
  if (matchFold(root, segs, 0, fixed)) return fixed.empty() ? "/" : fixed;
  if (fixTrailingSlash && !isRoot(segs)) {
    fixed.clear();
    if (matchFold(root, toggleSlash(segs), 0, fixed)) return fixed.empty() ? "/" : fixed;
  }
  return {};
}

std::string Router::allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string> methods;
  Segments segs;
  if (path == "*") {
    for (const auto& [m, root] : trees_)
      if (m != "OPTIONS") methods.push_back(m);
  } else if (segmentsOf(path, segs)) {
    for (const auto& [m, root] : trees_) {
      // OPTIONS is skipped here and added once below, so a path with only an OPTIONS route yields
      // "". For a PUT to a path with GET and POST routes the result is "GET, OPTIONS, POST".
      if (m == method || m == "OPTIONS") continue;
      Params ignored;
      if (match(root.get(), segs, 0, ignored)) methods.push_back(m);
    }
  }
  if (methods.empty()) return {};
  methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

void Router::ServeHTTP(ResponseWriter& w, const HttpRequest& r) const {
  // Routes match the path as sent, segment by segment; a request built
  // without it (r.path only) is routed as if its path had been escaped.
  const std::string path = !r.rawPath.empty() ? r.rawPath
                           : r.path == "*"    ? r.path
                                              : pathEscape(r.path);
  Segments segs;
  // "*" has no leading "/", so segmentsOf refuses it and the request goes straight to the OPTIONS
  // and 405 step.
  if (treeOf(r.method) != nullptr && segmentsOf(path, segs)) {
    Params params;
    bool tsr = false;
    if (const Handler* h = Lookup(r.method, path, params, tsr)) {
      (*h)(w, r, params);
      return;
    }
    if (r.method != "CONNECT" && !isRoot(segs)) {
      // 307 makes the client repeat the same method and body, where after a 301 many clients turn
      // a POST into a GET.
      const int code = r.method == "GET" || r.method == "HEAD" ? 301 : 307;
      const std::string query = r.rawQuery.empty() ? "" : "?" + queryEscape(r.rawQuery);
      if (tsr && RedirectTrailingSlash) {
        httpRedirect(w, r, escapedPath(toggleSlash(segs)) + query, code);
        return;
      }
      // Also reached when `tsr` is set but RedirectTrailingSlash is off; passing that switch on
      // keeps the search from toggling the "/" after all.
      if (RedirectFixedPath) {
        std::string fixed =
            findCaseInsensitivePath(r.method, cleanSegments(segs), RedirectTrailingSlash);
        if (!fixed.empty()) {
          httpRedirect(w, r, fixed + query, code);
          return;
        }
      }
    }
  }
  // With HandleOPTIONS on, an OPTIONS request that finds no methods ends as a 404 and never as a
  // 405; with it off, it is treated like any other method.
  if (r.method == "OPTIONS" && HandleOPTIONS) {
    if (std::string allow = allowed(path, "OPTIONS"); !allow.empty()) {
      w.header().set("Allow", std::move(allow));
      w.writeHeader(200);
      return;
    }
  } else if (HandleMethodNotAllowed) {
    if (std::string allow = allowed(path, r.method); !allow.empty()) {
      w.header().set("Allow", std::move(allow));
      httpError(w, statusText(405), 405);
      return;
    }
  }
  httpNotFound(w);
}

}  // namespace tolvane
