#include "web/router.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tolvane {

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

std::string restOf(const std::vector<std::string_view>& segs, size_t i) {
  std::string out;
  for (size_t k = i; k < segs.size(); ++k) {
    out.push_back('/');
    out.append(segs[k]);
  }
  return out;
}

const Node* match(const Node* n, const std::vector<std::string_view>& segs, size_t i,
                  Params& params) {
  if (i == segs.size()) return n->handler ? n : nullptr;
  const std::string_view seg = segs[i];
  if (auto it = n->statics.find(seg); it != n->statics.end()) {
    if (const Node* m = match(it->second.get(), segs, i + 1, params)) return m;
  }
  if (n->param && !seg.empty()) {
    const size_t mark = params.size();
    params.push(n->paramName, std::string(seg));
    if (const Node* m = match(n->param.get(), segs, i + 1, params)) return m;
    params.truncate(mark);
  }
  if (n->catchAll) {
    params.push(n->catchAllName, restOf(segs, i));
    return n->catchAll.get();
  }
  return nullptr;
}

// Case-insensitive match; appends the registered spelling to `out`.
bool matchFold(const Node* n, const std::vector<std::string_view>& segs, size_t i,
               std::string& out) {
  if (i == segs.size()) return n->handler.has_value();
  const std::string_view seg = segs[i];
  const size_t mark = out.size();
  if (auto it = n->statics.find(seg); it != n->statics.end()) {
    out += "/" + it->first;
    if (matchFold(it->second.get(), segs, i + 1, out)) return true;
    out.resize(mark);
  }
  for (const auto& [text, child] : n->statics) {
    if (text == seg || !equalFold(text, seg)) continue;
    out += "/" + text;
    if (matchFold(child.get(), segs, i + 1, out)) return true;
    out.resize(mark);
  }
  if (n->param && !seg.empty()) {
    out += "/" + std::string(seg);
    if (matchFold(n->param.get(), segs, i + 1, out)) return true;
    out.resize(mark);
  }
  if (n->catchAll) {
    out += restOf(segs, i);
    return true;
  }
  return false;
}

std::string toggleSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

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

bool Router::isSlow(std::string_view method, std::string_view path) const {
  auto it = trees_.find(method);
  if (it == trees_.end() || path.empty() || path[0] != '/') return false;
  Params ignored;
  const Node* n = match(it->second.get(), splitPath(path), 0, ignored);
  return n != nullptr && n->slow;
}

bool Router::takesBody(std::string_view method, std::string_view path) const {
  if (method != "POST" || path.empty() || path[0] != '/') return false;
  Params ignored;
  bool tsr = false;
  if (Lookup(method, path, ignored, tsr) != nullptr || tsr) return true;
  // A form posted to a spelling that is redirected (307) keeps its body.
  return !findCaseInsensitivePath(method, cleanURLPath(path), true).empty();
}

const Handler* Router::Lookup(std::string_view method, std::string_view path, Params& params,
                              bool& tsr) const {
  tsr = false;
  auto it = trees_.find(method);
  if (it == trees_.end() || path.empty() || path[0] != '/') return nullptr;
  if (const Node* n = match(it->second.get(), splitPath(path), 0, params)) return &*n->handler;
  if (path != "/") {
    Params ignored;
    tsr = match(it->second.get(), splitPath(toggleSlash(path)), 0, ignored) != nullptr;
  }
  return nullptr;
}

std::string Router::findCaseInsensitivePath(std::string_view method, std::string_view path,
                                            bool fixTrailingSlash) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return {};
  std::string fixed;
  if (matchFold(it->second.get(), splitPath(path), 0, fixed)) return fixed.empty() ? "/" : fixed;
  if (fixTrailingSlash && path != "/") {
    fixed.clear();
    if (matchFold(it->second.get(), splitPath(toggleSlash(path)), 0, fixed))
      return fixed.empty() ? "/" : fixed;
  }
  return {};
}

std::string Router::allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string> methods;
  if (path == "*") {
    for (const auto& [m, root] : trees_)
      if (m != "OPTIONS") methods.push_back(m);
  } else {
    for (const auto& [m, root] : trees_) {
      if (m == method || m == "OPTIONS") continue;
      Params ignored;
      if (match(root.get(), splitPath(path), 0, ignored)) methods.push_back(m);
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
  const std::string& path = r.path;
  if (auto it = trees_.find(r.method); it != trees_.end() && !path.empty() && path[0] == '/') {
    Params params;
    bool tsr = false;
    if (const Handler* h = Lookup(r.method, path, params, tsr)) {
      (*h)(w, r, params);
      return;
    }
    if (r.method != "CONNECT" && path != "/") {
      const int code = r.method == "GET" ? 301 : 307;
      const std::string query = r.rawQuery.empty() ? "" : "?" + queryEscape(r.rawQuery);
      if (tsr && RedirectTrailingSlash) {
        httpRedirect(w, r, redirectPath(toggleSlash(path)) + query, code);
        return;
      }
      if (RedirectFixedPath) {
        std::string fixed =
            findCaseInsensitivePath(r.method, cleanURLPath(path), RedirectTrailingSlash);
        if (!fixed.empty()) {
          httpRedirect(w, r, redirectPath(fixed) + query, code);
          return;
        }
      }
    }
  }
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
