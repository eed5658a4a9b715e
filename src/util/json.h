#pragma once
// The one JSON encoder for every file and endpoint whose bytes are fixed:
// keys in the order the caller writes them, `<`, `>` and `&` escaped as
// \u003c, \u003e, \u0026, numbers in their shortest round-trip form, times
// in RFC 3339 with nanoseconds, durations as integer nanoseconds. With an
// indent ("\t" for the configuration files, four blanks for pages) each key
// or element starts a line and a blank follows each colon; empty objects and
// arrays stay "{}" and "[]". No trailing newline is ever written.
//
// Reading goes through nlohmann::json with the helpers below: keys match
// without regard to letter case (an exact match wins), unknown keys are
// ignored, missing keys keep the caller's default and a value of the wrong
// JSON type is an error.
//
// JsonWriter is not thread-safe; use one per document.

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tolvane {

// True for a byte that a JSON string holds as it is: ASCII from the blank
// up, other than `"`, `\`, `<`, `>` and `&`.
constexpr bool isPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// A key written as a string literal. It is checked when the program is
// compiled to need no escape (every byte plain, above), so writing it is a
// plain copy: nearly every key of every document is one.
class JsonKey {
 public:
  template <size_t N>
  consteval JsonKey(const char (&literal)[N]) : text_(literal, N - 1) {  // NOLINT: implicit
    for (const char c : text_) {
      if (!isPlainJsonByte(static_cast<unsigned char>(c))) {
        throw "this key needs an escape: write it as a std::string_view";
      }
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A key known only when the program runs (escaped as it is written). Not a
// char array: a literal is a JsonKey.
template <typename S>
concept RuntimeJsonKey = !std::is_array_v<S> && std::is_convertible_v<const S&, std::string_view>;

class JsonWriter {
 public:
  explicit JsonWriter(std::string indent = {}) : indent_(std::move(indent)) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(JsonKey k) {
    beforeValue();
    out_.push_back('"');
    out_.append(k.text());
    out_.push_back('"');
    return afterKey();
  }
  template <RuntimeJsonKey S>
  JsonWriter& key(const S& k) {
    return keyText(k);
  }

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(int v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(long v);
  JsonWriter& value(long long v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(unsigned v) { return value(static_cast<uint64_t>(v)); }
  JsonWriter& value(unsigned long v);
  JsonWriter& value(unsigned long long v) { return value(static_cast<uint64_t>(v)); }
  JsonWriter& value(double v);    // shortest float64 form
  JsonWriter& value(float v);     // shortest float32 form
  JsonWriter& value(Time t);      // RFC 3339 with nanoseconds
  JsonWriter& value(Duration d);  // integer nanoseconds
  JsonWriter& null();
  // A key or a text value given as its string literal, escaped as above
  // (quotes included), for texts encoded once and written many times.
  JsonWriter& keyLiteral(std::string_view literal) {
    beforeValue();
    out_.append(literal);
    return afterKey();
  }
  JsonWriter& valueLiteral(std::string_view literal) {
    beforeValue();
    out_.append(literal);
    return *this;
  }
  // Inserts already-encoded JSON as one value (re-indented when indenting).
  JsonWriter& raw(std::string_view json);

  // key + value in one call.
  template <typename T>
  JsonWriter& field(JsonKey k, const T& v) {
    // A compact document's numbers and times (most of the cache files and
    // wait event lines) are written in one step with their key.
    if constexpr (kWholeNumber<T> || std::is_same_v<T, Duration> || std::is_same_v<T, Time>) {
      if (indent_.empty() && !afterKey_ && !stack_.empty()) {
        if constexpr (std::is_same_v<T, Time>) {
          startField(k.text(), 1)[0] = '"';
          appendRFC3339Nano(out_, v, zone_);
          out_.push_back('"');
        } else if constexpr (std::is_same_v<T, Duration>) {
          numberField(k.text(), static_cast<int64_t>(v.count()));
        } else if constexpr (std::is_signed_v<T>) {
          numberField(k.text(), static_cast<int64_t>(v));
        } else {
          numberField(k.text(), static_cast<uint64_t>(v));
        }
        return *this;
      }
    }
    key(k);
    return value(v);
  }
  template <RuntimeJsonKey S, typename T>
  JsonWriter& field(const S& k, const T& v) {
    keyText(k);
    return value(v);
  }
  // A list of texts, "[]" when empty (not null).
  JsonWriter& value(const std::vector<std::string>& list);
  // A map of texts in ascending byte order of the keys.
  JsonWriter& value(const std::map<std::string, std::string>& m);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // Inline: they run for every key and value of documents of megabytes.
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!stack_.empty()) {
      separate();
    }
  }
  JsonWriter& afterKey() {
    out_.push_back(':');
    if (!indent_.empty()) out_.push_back(' ');
    afterKey_ = true;
    return *this;
  }
  // Integers that value() writes as JSON numbers (not bool, not char).
  template <typename T>
  static constexpr bool kWholeNumber =
      std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
  // Writes the separator and `"k":` of a compact document's field and
  // `room` bytes more, left for the caller to fill (and to cut back to what
  // it wrote); returns where those bytes start.
  char* startField(std::string_view k, size_t room) {
    Level& level = stack_.back();
    const size_t at = out_.size();
    size_t end = 0;
    out_.resize_and_overwrite(at + k.size() + 4 + room, [&](char* p, size_t) {
      char* q = p + at;
      if (!level.empty) *q++ = ',';
      *q++ = '"';
      q = std::copy(k.begin(), k.end(), q);
      *q++ = '"';
      *q++ = ':';
      end = static_cast<size_t>(q - p);
      return end + room;
    });
    level.empty = false;
    return out_.data() + end;
  }
  template <typename I>
  void numberField(std::string_view k, I v) {
    constexpr size_t kDigits = 20;  // INT64_MIN and UINT64_MAX
    char* at = startField(k, kDigits);
    const char* end = std::to_chars(at, at + kDigits, v).ptr;
    out_.resize(static_cast<size_t>(end - out_.data()));
  }
  JsonWriter& keyText(std::string_view k);
  void separate();  // a comma unless first in its level, and the line break
  void newline();
  void close(char bracket);
  void writeInt(int64_t v);
  void writeUint(uint64_t v);

  std::string out_;
  std::string indent_;
  struct Level {
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  LocalOffsets zone_;  // of the document's times
};

// Appends s as a JSON string literal (quotes included) with the escaping
// above: control characters, quote, backslash, <, >, &, U+2028, U+2029, and
// invalid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view s);
// Shortest round-trip text of a float64 / float32 ("1e+21", "1e-7" style
// exponent outside [1e-6, 1e21)). Non-finite values are written as 0.
std::string formatJsonFloat64(double v);
std::string formatJsonFloat32(float v);

namespace json {

using nlohmann::json;

// Parses text; syntax errors become Errors.
Result<nlohmann::json> parse(std::string_view text);

// The member of an object whose key matches `k` (exact match first, then
// without regard to letter case), or nullptr.
const nlohmann::json* find(const nlohmann::json& obj, std::string_view k);

// Typed reads of one member. A missing key or a JSON null keeps `out`
// unchanged; a value of the wrong type is an error naming the key.
Status get(const nlohmann::json& obj, std::string_view k, std::string& out);
Status get(const nlohmann::json& obj, std::string_view k, bool& out);
Status get(const nlohmann::json& obj, std::string_view k, int& out);
Status get(const nlohmann::json& obj, std::string_view k, int64_t& out);
Status get(const nlohmann::json& obj, std::string_view k, uint8_t& out);
Status get(const nlohmann::json& obj, std::string_view k, int16_t& out);
Status get(const nlohmann::json& obj, std::string_view k, double& out);
Status get(const nlohmann::json& obj, std::string_view k, float& out);
Status get(const nlohmann::json& obj, std::string_view k, Time& out);
Status get(const nlohmann::json& obj, std::string_view k, Duration& out);
Status get(const nlohmann::json& obj, std::string_view k, std::vector<std::string>& out);
Status get(const nlohmann::json& obj, std::string_view k, std::map<std::string, std::string>& out);

}  // namespace json
}  // namespace tolvane
