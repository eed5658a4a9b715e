/*
 * Turns template values into truth, length, text and C++ argument types, and numbers the names
 * that templates use. Most functions switch on the value's kind, which decides which stored member
 * is read; lists, maps and records are reached through the operation table or descriptor stored
 * beside the data pointer. Printing recurses through nested values into one output string. The
 * conversion helpers report a mismatch as an error built from the type name, and they serve both
 * call arguments and map keys.
 */
#include "web/tmpl/value.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <unordered_map>

#include "web/tmpl/internal/names.h"
#include "web/tmpl/internal/util.h"

namespace tolvane::tmpl {

// Built-in names are added first, when the static table is constructed, so they get the lowest
// numbers in the order of their array. Other names follow in order of first use, and no number is
// ever released.
uint32_t internName(std::string_view name) {
  struct Names {
    std::mutex mu;
    std::deque<std::string> texts;  // stable storage for the keys
    // The keys are views into texts. A deque keeps its elements in place when it grows at the end;
    // a vector would move them, leaving the views of short strings dangling.
    std::unordered_map<std::string_view, uint32_t> ids;
    Names() {
      for (std::string_view b : internal::kBuiltinNames) add(b);
    }
    uint32_t add(std::string_view n) {
      const auto id = static_cast<uint32_t>(texts.size());
      // The key must view the stored copy, not n, because the caller's text may be gone after the
      // call.
      ids.emplace(texts.emplace_back(n), id);
      return id;
    }
  };
  static Names names;
  std::lock_guard lock(names.mu);
  if (auto it = names.ids.find(name); it != names.ids.end()) return it->second;
  return names.add(name);
}

namespace {
using OwnedList = std::vector<Value>;
using OwnedMap = std::map<std::string, Value>;
}  // namespace

Value Value::text(std::string s, Safe safe) {
  auto p = std::make_shared<const std::string>(std::move(s));
  // The view is taken after the string has reached its shared storage, since moving a short string
  // changes the address of its characters, and before p is moved away in the next line.
  std::string_view view = *p;
  return textRef(view, Owner(std::move(p)), safe);
}

Value Value::list(std::vector<Value> items) { return own(std::move(items)); }

Value Value::map(std::map<std::string, Value> items) { return own(std::move(items)); }

std::optional<size_t> Value::length() const {
  switch (kind_) {
    case Kind::Text:
      // Counts bytes, not characters.
      return s_.size();
    case Kind::List:
      return listOps()->size(p_);
    case Kind::Map:
      return mapOps()->size(p_);
    default:
      return std::nullopt;
  }
}

bool Value::truthy() const {
  switch (kind_) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return n_.b;
    case Kind::Int:
    case Kind::Duration:
      return n_.i != 0;
    case Kind::Uint:
      return n_.u != 0;
    case Kind::Float:
      // Negative zero is false, while NaN compares unequal to 0 and is therefore true.
      return n_.d != 0;
    case Kind::Time:
      return !asTime().isZero();
    case Kind::Text:
    case Kind::List:
    case Kind::Map:
      // The dereference is sound because length() returns a number for exactly these three kinds.
      return *length() != 0;
    case Kind::Record:
      return true;
  }
  return false;
}

void Value::appendTo(std::string& out) const {
  switch (kind_) {
    // A null prints nothing only at the top level. Containers test for it themselves, so a list of
    // 1, null and 2 prints as [1 <nil> 2].
    case Kind::Null:
      return;
    case Kind::Bool:
      out += n_.b ? "true" : "false";
      return;
    case Kind::Int:
      out += fmt::format_int(n_.i).str();
      return;
    case Kind::Uint:
      out += fmt::format_int(n_.u).str();
      return;
    case Kind::Float:
      out += internal::formatFloatV(n_.d);
      return;
    case Kind::Text:
      out.append(s_);
      return;
    case Kind::Time:
      out += internal::formatTimeDefault(asTime());
      return;
    case Kind::Duration:
      out += internal::formatDuration(asDuration());
      return;
    case Kind::List: {
      out += '[';
      const size_t n = listOps()->size(p_);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        Value e = at(i);
        if (e.isNull())
          out += "<nil>";
        else
          e.appendTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      mapOps()->each(p_, owner_, [&](const Value& k, const Value& v) {
        if (!first) out += ' ';
        first = false;
        k.appendTo(out);
        out += ':';
        if (v.isNull())
          out += "<nil>";
        else
          v.appendTo(out);
        // Returning true keeps the visit going to the last entry.
        return true;
      });
      out += ']';
      return;
    }
    case Kind::Record: {
      out += '{';
      const RecordDesc* d = record();
      bool first = true;
      for (const auto& name : d->order) {
        const auto* g = d->field(name);
        // Names without a getter are skipped before the separator is written, so they leave no
        // double space.
        if (!g) continue;
        if (!first) out += ' ';
        first = false;
        Value v = (*g)(p_, owner_);
        if (v.isNull())
          out += "<nil>";
        else
          v.appendTo(out);
      }
      out += '}';
      return;
    }
  }
}

std::string Value::str() const {
  if (kind_ == Kind::Text) return std::string(s_);
  std::string out;
  appendTo(out);
  return out;
}

std::string Value::typeName() const {
  switch (kind_) {
    case Kind::Null:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint";
    case Kind::Float:
      return "float64";
    case Kind::Text:
      switch (safe_) {
        case Safe::HTML:
          return "template.HTML";
        case Safe::URL:
          return "template.URL";
        case Safe::JS:
          return "template.JS";
        case Safe::CSS:
          return "template.CSS";
        case Safe::HTMLAttr:
          return "template.HTMLAttr";
        case Safe::None:
          break;
      }
      return "string";
    case Kind::Time:
      return "time.Time";
    case Kind::Duration:
      return "time.Duration";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::Record:
      // Until a name is registered, this is the compiler's typeid name.
      return record()->name();
  }
  return "?";
}

namespace detail {

std::string argError(const Value& v, const char* want) {
  return fmt::format("wrong type for value; expected {}; got {}", want, v.typeName());
}

Result<int64_t> toInt64(const Value& v) {
  if (v.kind() == Kind::Int) return v.asInt();
  if (v.kind() == Kind::Uint) {
    // The comparison is made unsigned, before the cast: 9223372036854775807 passes and
    // 9223372036854775808 fails instead of turning negative.
    if (v.asUint() > static_cast<uint64_t>(INT64_MAX)) return fail("integer overflow");
    return static_cast<int64_t>(v.asUint());
  }
  // A duration counts as an integer here, by its raw tick count, but toUint64 refuses it.
  if (v.kind() == Kind::Duration) return v.asDuration().count();
  return fail(argError(v, "integer"));
}

Result<uint64_t> toUint64(const Value& v) {
  if (v.kind() == Kind::Uint) return v.asUint();
  if (v.kind() == Kind::Int) {
    // Without this test -1 would become 18446744073709551615.
    if (v.asInt() < 0) return fail("negative value for an unsigned integer");
    return static_cast<uint64_t>(v.asInt());
  }
  return fail(argError(v, "unsigned integer"));
}

Result<double> toDouble(const Value& v) {
  if (v.kind() == Kind::Float) return v.asFloat();
  // Integers beyond 2^53 in magnitude may be rounded.
  if (v.kind() == Kind::Int) return static_cast<double>(v.asInt());
  if (v.kind() == Kind::Uint) return static_cast<double>(v.asUint());
  return fail(argError(v, "float64"));
}

Result<std::string> keyAsText(const Value& key) {
  // Only the kind is tested, so safe-content text also works as a key.
  if (key.kind() != Kind::Text) return fail(argError(key, "string"));
  return std::string(key.asText());
}
Result<int64_t> keyAsInt(const Value& key) { return toInt64(key); }
Result<uint64_t> keyAsUint(const Value& key) { return toUint64(key); }

}  // namespace detail
}  // namespace tolvane::tmpl
