#pragma once
// The built-in functions' names take the first numbers of internName, in
// this order, so that the executor can tell them by number (internal).

#include <array>
#include <cstdint>
#include <string_view>

namespace tolvane::tmpl::internal {

enum class Builtin : uint32_t {
  And,
  Or,
  Not,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Len,
  Index,
  Slice,
  Print,
  Println,
  Printf,
  Html,
  Js,
  Urlquery,
  Count,
};

inline constexpr std::array<std::string_view, static_cast<size_t>(Builtin::Count)> kBuiltinNames{
    "and", "or",    "not",   "eq",    "ne",      "lt",     "le",   "gt", "ge",
    "len", "index", "slice", "print", "println", "printf", "html", "js", "urlquery"};

}  // namespace tolvane::tmpl::internal
