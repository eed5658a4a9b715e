// The general-purpose template functions: length, pluralize, intcomma.

#include <string>

#include "web/tmpl/template.h"

namespace tolvane::tmpl {

namespace {
// Formats values for templates, returning an error that names the type when an argument is of a
// kind the function does not handle.
std::string withCommas(uint64_t u, bool negative) {
  std::string digits = std::to_string(u);
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes before a digit when the number of digits left is a multiple of three: 1234567
    // gets one at i = 1 and i = 4.
    if (i != 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}
}  // namespace

FuncMap generalFuncs() {
  FuncMap f;
  f.add("length", [](const Value& v) -> Result<int64_t> {
    auto n = v.length();
    if (!n) return fail("length of " + v.typeName());
    return static_cast<int64_t>(*n);
  });
  // A piped value arrives as the last argument, so the suffix comes first.
  f.add("pluralize", [](std::string suffix, const Value& n) -> Result<std::string> {
    bool one = false;
    switch (n.kind()) {
      case Kind::Int:
        one = n.asInt() == 1;
        break;
      case Kind::Uint:
        one = n.asUint() == 1;
        break;
      case Kind::Float:
        one = n.asFloat() == 1.0;
        break;
      default:
        return fail("pluralize of " + n.typeName());
    }
    return one ? std::string() : suffix;
  });
  f.add("intcomma", [](const Value& n) -> Result<std::string> {
    if (n.kind() == Kind::Uint) return withCommas(n.asUint(), false);
    if (n.kind() == Kind::Int) {
      int64_t i = n.asInt();
      // Negating after the cast to unsigned keeps the smallest int64_t from overflowing.
      uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return withCommas(u, i < 0);
    }
    return fail("intcomma of " + n.typeName());
  });
  return f;
}

}  // namespace tolvane::tmpl
