#pragma once
// Escaping contexts, escaped templates and the set's shared state (internal).

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/tmpl/internal/ast.h"
#include "web/tmpl/template.h"
#include "web/tmpl/value.h"

namespace tolvane::tmpl::internal {

// Where in an HTML document the output currently is.
enum class St : uint8_t {
  Text,
  TagName,  // right after "<" or "</": the tag name is being written
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  HTMLCmt,
  RCDATA,
  Attr,
  URL,
  JS,
  JSDqStr,
  JSSqStr,
  JSBqStr,
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  Dead,  // after {{break}}/{{continue}}
  Error,
};
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class AttrT : uint8_t { None, Script, Style, URL };
enum class Elem : uint8_t { None, Script, Style, Textarea, Title };

struct Ctx {
  St state = St::Text;
  Delim delim = Delim::None;
  UrlPart url = UrlPart::None;
  JsCtx js = JsCtx::Regexp;
  AttrT attr = AttrT::None;
  Elem el = Elem::None;
  std::string err;       // set when state == Error
  bool located = false;  // err already names the template and position

  bool operator==(const Ctx& o) const {
    return state == o.state && delim == o.delim && url == o.url && js == o.js && attr == o.attr &&
           el == o.el;
  }
  uint32_t key() const {
    return static_cast<uint32_t>(state) | static_cast<uint32_t>(delim) << 8 |
           static_cast<uint32_t>(url) << 12 | static_cast<uint32_t>(js) << 16 |
           static_cast<uint32_t>(attr) << 20 | static_cast<uint32_t>(el) << 24;
  }
  std::string describe() const;
};

// Escaping functions applied to an action's value, in order.
enum class Esc : uint8_t {
  HTML,
  HTMLNorm,  // after the html built-in: keep its entities
  RCDATA,
  NameFilter,
  Attr,
  NoSpace,
  URLFilter,
  URLNormalizer,
  URLEscaper,
  JSVal,
  JSStr,
  JSRegexp,
  CSSValueFilter,
  CSSEscaper,
  Comment,
};

// Applies one escaper. The value's safe-content type is honoured by the first
// escaper only (later ones see plain text).
void applyEscaper(Esc e, std::string_view in, Safe safe, std::string& out);
// JavaScript literal for a value (JSON with <, >, & and line separators escaped).
std::string jsValue(const Value& v);

// One template specialised for the context it starts in: escaper chains per
// action, call targets per {{template}}, rewritten text per text node.
struct EscTemplate {
  const Tree* tree = nullptr;
  std::vector<std::vector<Esc>> escapers;           // by node id
  std::vector<const EscTemplate*> calls;            // by node id
  std::vector<std::unique_ptr<std::string>> texts;  // by node id; null = unchanged
};

struct Escaped {
  std::map<std::pair<std::string, uint32_t>, std::unique_ptr<EscTemplate>> byCtx;
};

}  // namespace tolvane::tmpl::internal

namespace tolvane::tmpl::internal {

struct SetState {
  std::string mainName;
  FuncMap funcs;
  std::vector<std::shared_ptr<const File>> files;
  std::map<std::string, const Tree*, std::less<>> trees;

  mutable std::shared_mutex mu;
  mutable std::map<std::string, const EscTemplate*, std::less<>> entries;  // escaped entry points
  mutable std::map<std::string, Error, std::less<>> entryErrors;
  mutable Escaped escaped;
  mutable bool executed = false;
};

// Escapes template `name` for execution starting in HTML text (result cached
// in the set). Returns the entry point or the escaping error.
Result<const EscTemplate*> escapeEntry(const SetState& s, std::string_view name);

// Runs an escaped template.
Status executeEscaped(const SetState& s, const EscTemplate& t, const Value& data, Sink& out,
                      const Limits& limits);

}  // namespace tolvane::tmpl::internal
