/*
 * Writes JSON text and reads typed fields out of parsed JSON. JsonWriter appends to out_ while
 * stack_ holds an entry for each open object or array, whose empty flag decides commas and line
 * breaks; its strings go through appendJsonString and its floating-point numbers through
 * formatFloat. For reading, parse builds the document, and the get overloads look a field up with
 * find, check its type and fill out. A missing or null field counts as success and leaves out as
 * it was, so defaults can be set beforehand; a failed get leaves it unchanged too.
 */
#include "util/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace tolvane {
namespace {

// Gives the shortest digits that read back as the same number at the chosen width: 0.1f prints as
// 0.1 with bits 32, but as 0.10000000149011612 with bits 64. JSON has no NaN or infinity, so those
// become 0.
std::string formatFloat(double v, int bits) {
  if (!std::isfinite(v)) return "0";
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  std::to_chars_result r;
  const auto fmtKind = exp ? std::chars_format::scientific : std::chars_format::fixed;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmtKind);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, fmtKind);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7": the exponent carries no leading zeros.
    const size_t e = s.find('e');
    // The tail "e-07" is 4 long and "e-10" has no zero to drop. Positive exponents start at 21, so
    // they need no trimming.
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

// isPlainJsonByte as a table, for the loops over every byte.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < t.size(); ++c) t[c] = isPlainJsonByte(static_cast<unsigned char>(c));
  return t;
}();

// The quoted text in one step when nothing in it needs an escape (nearly
// every key and value); false otherwise.
bool appendPlain(std::string& out, std::string_view s) {
  // The whole text is checked before out is touched, so after false the caller can start over with
  // nothing to undo.
  for (char c : s) {
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  }
  const size_t at = out.size();
  // Two more for the quotes: with 3 bytes in out and "ab" to add, end is 7 and the quotes land at
  // 3 and 6.
  const size_t end = at + s.size() + 2;
  // The callback's size may exceed the one asked for (the string's grown
  // capacity): the answer is the written length.
  out.resize_and_overwrite(end, [&](char* p, size_t) {
    p[at] = '"';
    std::copy(s.begin(), s.end(), p + at + 1);
    p[end - 1] = '"';
    return end;
  });
  return true;
}

}  // namespace

// Past the quick attempt, plain runs are copied whole, other ASCII is escaped where needed, and
// longer sequences are decoded to check them. JSON does not require escapes for <, > and &; with
// them, the text cannot be read as markup when embedded in HTML.
void appendJsonString(std::string& out, std::string_view s) {
  if (appendPlain(out, s)) return;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain ASCII (nearly all text) are copied at once.
    size_t j = i;
    while (j < s.size() && kPlain[static_cast<unsigned char>(s[j])]) ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Both are legal in JSON strings but ended the line in older JavaScript, breaking a string
    // literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string formatJsonFloat64(double v) { return formatFloat(v, 64); }
std::string formatJsonFloat32(float v) { return formatFloat(v, 32); }

// An empty indent_ means compact output. Otherwise the depth is stack_.size(): two open containers
// and a two-space indent give four spaces.
void JsonWriter::newline() {
  if (indent_.empty()) return;
  out_.push_back('\n');
  for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

// Needs an open container. Clearing the flag here gives later items their comma and tells close()
// that there is content.
void JsonWriter::separate() {
  if (!stack_.back().empty) out_.push_back(',');
  stack_.back().empty = false;
  newline();
}

JsonWriter& JsonWriter::beginObject() {
  // Comes before the push, while the top of stack_ is still the enclosing container, of which this
  // object is an item.
  beforeValue();
  out_.push_back('{');
  stack_.push_back({});
  return *this;
}

// Popping before newline() puts the bracket one level left of the items. An empty container skips
// the line break and stays {} or [].
void JsonWriter::close(char bracket) {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back(bracket);
}

JsonWriter& JsonWriter::endObject() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::keyText(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  return afterKey();
}

JsonWriter& JsonWriter::value(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

void JsonWriter::writeInt(int64_t v) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::writeUint(uint64_t v) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

JsonWriter& JsonWriter::value(long v) {
  writeInt(v);
  return *this;
}

JsonWriter& JsonWriter::value(unsigned long v) {
  writeUint(v);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  beforeValue();
  out_ += formatJsonFloat64(v);
  return *this;
}

JsonWriter& JsonWriter::value(float v) {
  beforeValue();
  out_ += formatJsonFloat32(v);
  return *this;
}

JsonWriter& JsonWriter::value(Time t) {
  // The text is digits and "-:.TZ+" only: nothing to escape.
  beforeValue();
  out_.push_back('"');
  appendRFC3339Nano(out_, t, zone_);
  out_.push_back('"');
  return *this;
}

// Written as a bare count, which the Duration overload of get reads back in the same unit.
JsonWriter& JsonWriter::value(Duration d) { return value(static_cast<long>(d.count())); }

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// In compact mode the text goes in unchecked, so it must already be one valid JSON value. With an
// indent it is parsed and written anew, which sorts object keys and merges repeated ones, as
// nlohmann::json keeps objects in a std::map.
JsonWriter& JsonWriter::raw(std::string_view text) {
  beforeValue();
  if (indent_.empty()) {
    out_.append(text);
    return *this;
  }
  // Re-indent a compact document so it nests at the current depth.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    out_.append(text);
    return *this;
  }
  JsonWriter inner(indent_);
  std::function<void(const nlohmann::json&)> emit = [&](const nlohmann::json& j) {
    if (j.is_object()) {
      inner.beginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        inner.key(it.key());
        emit(it.value());
      }
      inner.endObject();
    } else if (j.is_array()) {
      inner.beginArray();
      for (const auto& e : j) emit(e);
      inner.endArray();
    } else if (j.is_string()) {
      inner.value(j.get_ref<const std::string&>());
    } else {
      inner.beforeValue();
      inner.out_ += j.dump();
    }
  };
  emit(parsed);
  const std::string pad = [&] {
    std::string p;
    for (size_t i = 0; i < stack_.size(); ++i) p += indent_;
    return p;
  }();
  for (char c : inner.out_) {
    out_.push_back(c);
    // Line feeds inside strings were escaped, so a raw one here is layout only. The first line
    // gets no pad because it continues the current one.
    if (c == '\n') out_ += pad;
  }
  return *this;
}

JsonWriter& JsonWriter::value(const std::vector<std::string>& list) {
  beginArray();
  for (const auto& s : list) value(s);
  return endArray();
}

JsonWriter& JsonWriter::value(const std::map<std::string, std::string>& m) {
  beginObject();
  for (const auto& [k, v] : m) field(k, v);
  return endObject();
}

namespace json {
namespace {

// Folds ASCII letters only: 'A' (65) plus 32 is 'a' (97). Bytes from 0x80 up must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

Error typeError(std::string_view k, const nlohmann::json& v, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), k, want));
}

template <typename Int>
Status getInt(const nlohmann::json& obj, std::string_view k, Int& out, std::string_view want) {
  const auto* v = find(obj, k);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    // The parser stores integers without a minus sign as unsigned. Comparing as uint64_t matters
    // because a value above the int64_t maximum would turn negative if cast and slip under the
    // limit. For uint8_t, 255 passes and 256 fails.
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return fail(typeError(k, *v, want));
      }
      out = static_cast<Int>(u);
      return {};
    }
    const auto i = v->get<int64_t>();
    // Negative numbers arrive here: -1 fails for uint8_t, while -32768 is the lowest that passes
    // for int16_t.
    if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return fail(typeError(k, *v, want));
    }
    out = static_cast<Int>(i);
    return {};
  }
  // A number with a fraction or exponent is stored as floating point, so even 1.0 is refused.
  return fail(typeError(k, *v, want));
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

// An exact match wins: in {"NAME":1,"name":2}, "name" finds 2, while "Name" finds 1, the first in
// key order. The pointer refers into obj and is good only while that entry exists. A non-object
// gives nullptr, which the get overloads treat as a missing field.
const nlohmann::json* find(const nlohmann::json& obj, std::string_view k) {
  if (!obj.is_object()) return nullptr;
  const auto exact = obj.find(std::string(k));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), k)) return &it.value();
  }
  return nullptr;
}

Status get(const nlohmann::json& obj, std::string_view k, std::string& out) {
  const auto* v = find(obj, k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(k, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Status get(const nlohmann::json& obj, std::string_view k, bool& out) {
  const auto* v = find(obj, k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return fail(typeError(k, *v, "bool"));
  out = v->get<bool>();
  return {};
}

Status get(const nlohmann::json& obj, std::string_view k, int& out) {
  return getInt(obj, k, out, "int");
}
Status get(const nlohmann::json& obj, std::string_view k, int64_t& out) {
  return getInt(obj, k, out, "int64");
}
Status get(const nlohmann::json& obj, std::string_view k, uint8_t& out) {
  return getInt(obj, k, out, "uint8");
}
Status get(const nlohmann::json& obj, std::string_view k, int16_t& out) {
  return getInt(obj, k, out, "int16");
}

Status get(const nlohmann::json& obj, std::string_view k, double& out) {
  const auto* v = find(obj, k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return fail(typeError(k, *v, "float64"));
  out = v->get<double>();
  return {};
}

Status get(const nlohmann::json& obj, std::string_view k, float& out) {
  // Seeded with out, so a missing or null field hands the same value back; float to double and
  // back loses nothing.
  double d = out;
  auto st = get(obj, k, d);
  if (!st) return st;
  out = static_cast<float>(d);
  return {};
}

Status get(const nlohmann::json& obj, std::string_view k, Time& out) {
  const auto* v = find(obj, k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(k, *v, "time.Time"));
  const auto t = parseRFC3339(v->get_ref<const std::string&>());
  if (!t) return fail(fmt::format("parsing time {} for field {}", v->dump(), k));
  out = *t;
  return {};
}

Status get(const nlohmann::json& obj, std::string_view k, Duration& out) {
  // Seeded because getInt leaves n alone for a missing or null field, yet out is assigned from it
  // either way.
  int64_t n = out.count();
  auto st = getInt(obj, k, n, "time.Duration");
  if (!st) return st;
  out = Duration(n);
  return {};
}

Status get(const nlohmann::json& obj, std::string_view k, std::vector<std::string>& out) {
  const auto* v = find(obj, k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return fail(typeError(k, *v, "[]string"));
  // Collected aside, so a bad element halfway leaves out as it was. Success replaces the old list,
  // and an empty array clears it. Unlike a null field, a null element is an error.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return fail(typeError(k, e, "string"));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Status get(const nlohmann::json& obj, std::string_view k, std::map<std::string, std::string>& out) {
  const auto* v = find(obj, k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return fail(typeError(k, *v, "map[string]string"));
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return fail(typeError(k, it.value(), "string"));
    // Keys keep their spelling; the case folding in find() applies to the field name k only.
    m[it.key()] = it.value().get<std::string>();
  }
  out = std::move(m);
  return {};
}

}  // namespace json
}  // namespace tolvane
