/*
 * Keeps a named collection of parse trees and functions and turns them into output. parse() adds a
 * file's trees to the state; execute() first has the requested template escaped, then marks the
 * set executed and runs the escaped result into the sink. From then on parse() and addFuncs()
 * fail, while a clone() accepts both again, because it starts with the mark unset.
 */
#include "web/tmpl/template.h"

#include <fmt/format.h>

#include "web/tmpl/internal/engine.h"

namespace tolvane::tmpl {

using internal::SetState;

Set::Set(std::string mainName, FuncMap funcs) : s_(std::make_shared<SetState>()) {
  s_->mainName = std::move(mainName);
  s_->funcs = std::move(funcs);
}
Set::Set(std::shared_ptr<SetState> s) : s_(std::move(s)) {}
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

const std::string& Set::name() const { return s_->mainName; }

Status Set::addFuncs(const FuncMap& funcs) {
  std::unique_lock lock(s_->mu);
  if (s_->executed) return fail("template: cannot add functions after execution");
  s_->funcs.merge(funcs);
  return {};
}

Status Set::parse(std::string_view name, std::string_view text) {
  std::unique_lock lock(s_->mu);
  if (s_->executed) {
    return fail(fmt::format("template: {}: cannot parse after the set has been executed", name));
  }
  auto file = internal::parseFile(name, text);
  if (!file) return std::unexpected(file.error());
  // Earlier escaping results (from escape()) no longer hold.
  s_->entries.clear();
  s_->entryErrors.clear();
  s_->escaped.byCtx.clear();
  const internal::File& f = **file;
  s_->files.push_back(*file);
  for (size_t i = 0; i < f.trees.size(); ++i) {
    const internal::Tree* t = f.trees[i].get();
    // A top level of only blanks and comments does not replace an existing
    // template of the same name (a page file only defines blocks).
    if (i == 0 && f.topEmpty && s_->trees.count(t->name)) continue;
    // The map holds bare pointers, so the file pushed onto `files` above must stay there to keep
    // its trees alive.
    s_->trees[t->name] = t;
  }
  return {};
}

Set Set::clone() const {
  std::shared_lock lock(s_->mu);
  auto n = std::make_shared<SetState>();
  n->mainName = s_->mainName;
  n->funcs = s_->funcs;
  // Copying `files` shares ownership of the trees that the copied pointers refer to.
  n->files = s_->files;
  n->trees = s_->trees;
  return Set(std::move(n));
}

bool Set::has(std::string_view name) const {
  std::shared_lock lock(s_->mu);
  return s_->trees.find(name) != s_->trees.end();
}

Status Set::escape() const {
  auto r = internal::escapeEntry(*s_, s_->mainName);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Set::execute(std::string_view name, const Value& data, Sink& out,
                    const Limits& limits) const {
  auto r = internal::escapeEntry(*s_, name);
  if (!r) return std::unexpected(r.error());
  {
    std::shared_lock lock(s_->mu);
    if (!s_->executed) {
      // A shared lock cannot be upgraded in place: asking for the exclusive one while still
      // holding it would deadlock.
      lock.unlock();
      std::unique_lock w(s_->mu);
      s_->executed = true;
    }
  }
  return internal::executeEscaped(*s_, **r, data, out, limits);
}

}  // namespace tolvane::tmpl
