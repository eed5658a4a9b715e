#pragma once
// The template engine: a Go-template-style dialect with contextual escaping.
//
// Usage (a layout plus one page, the way every page is rendered):
//
//   tmpl::Set set("index", funcs);                  // funcs: a tmpl::FuncMap
//   if (auto st = set.parse("base", baseText); !st) ...   // st.error().text()
//   tmpl::Set page = set.clone();
//   if (auto st = page.parse("index", pageText); !st) ...
//   std::string out;
//   tmpl::StringSink sink(out);
//   auto st = page.execute("base", tmpl::ref(record), sink);
//   // on failure `out` keeps everything written before the failing action
//
// Each parse(name, text) adds the file's top-level text as template `name`
// (unless that text is only blanks and comments and `name` already exists)
// and every {{define "x"}}/{{block "x" ...}} in it as template "x"; a later
// definition replaces an earlier one, which is how a page overrides the
// layout's blocks. Parse trees are cached process-wide by (name, text), so an
// unchanged file is not parsed again.
//
// Escaping is decided once per set, before its first execution, from the
// HTML around each action: HTML text, attribute names and values, URL
// attributes (href, src, action, ... : scheme check, then percent-encoding),
// <script> bodies and on* attributes (values become JavaScript literals),
// <style> and style attributes (values filtered to a safe subset). HTML
// comments are dropped from the output. An action in a place that cannot be
// escaped safely is an error from execute() (or from escape(), which runs
// the same check eagerly). Safe-content wrappers (tmpl::HTML, URL, JS, CSS,
// HTMLAttr) pass trusted text through in their own context.
//
// Language: {{.}} {{.Field.Sub}} {{$x := pipeline}} {{$x = pipeline}} {{$}}
// {{if p}}..{{else if q}}..{{else}}..{{end}} {{range p}} / {{range $i, $v := p}}
// ..{{break}}..{{continue}}..{{else}}..{{end}} {{with p}}..{{else}}..{{end}}
// {{define "n"}}..{{end}} {{template "n" p}} {{block "n" p}}..{{end}}
// {{/* comment */}} trim markers {{- and -}}, pipelines a | f b, (sub pipes),
// method calls .Rec.Method arg..., literals "s" `raw` 'c' 12 0x1f 1.5 true nil.
// Built-ins: and or not eq ne lt le gt ge index len print printf println
// html urlquery js, plus the set's FuncMap.
//
// A Set is not safe for concurrent parse() but, once parsed, any number of
// threads may execute() it at once.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "util/error.h"
#include "web/tmpl/value.h"

namespace tolvane::tmpl {

// Where executed output goes, piece by piece as it is produced.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view s) = 0;
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(std::string_view s) override { out_.append(s); }

 private:
  std::string& out_;
};

class StreamSink final : public Sink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void write(std::string_view s) override {
    out_.write(s.data(), static_cast<std::streamsize>(s.size()));
  }

 private:
  std::ostream& out_;
};

// Limits for untrusted templates (the fuzz target); zero means no limit.
struct Limits {
  size_t maxOutputBytes = 0;
  size_t maxSteps = 0;  // actions and loop iterations
};

namespace internal {
struct SetState;
}

class Set {
 public:
  explicit Set(std::string mainName, FuncMap funcs = {});
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  const std::string& name() const;
  // Adds more functions; only before the first execution.
  Status addFuncs(const FuncMap& funcs);
  // Parses one file's text under `name` (see the header comment).
  Status parse(std::string_view name, std::string_view text);
  // An independent copy that can be parsed into further.
  Set clone() const;
  // True when a template of that name is defined.
  bool has(std::string_view name) const;
  // Checks escaping and function names of every template now; execute()
  // does this on first use.
  Status escape() const;

  // Runs template `name` with `data` as dot, writing to `out` as it goes.
  Status execute(std::string_view name, const Value& data, Sink& out,
                 const Limits& limits = {}) const;
  Status execute(const Value& data, Sink& out) const { return execute(name(), data, out); }
  // Convenience: renders to a string (what was written before a failure is
  // kept in `out`).
  Status executeToString(std::string_view name, const Value& data, std::string& out) const {
    StringSink s(out);
    return execute(name, data, s);
  }

 private:
  explicit Set(std::shared_ptr<internal::SetState> s);
  std::shared_ptr<internal::SetState> s_;
};

// The general template functions: `length` (entries of a list, map or text),
// `pluralize` ({{.N | pluralize "s"}}: "s" unless the value is 1) and
// `intcomma` (1234567 -> "1,234,567"). Merge them into a set's FuncMap.
FuncMap generalFuncs();

// The built-in escapers, usable by program code as well.
std::string htmlEscape(std::string_view s);      // <>&'" and NUL
std::string urlQueryEscape(std::string_view s);  // percent-encodes all but unreserved
std::string jsStringEscape(std::string_view s);  // body of a quoted JS string

}  // namespace tolvane::tmpl
