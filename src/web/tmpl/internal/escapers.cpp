// The escaping functions inserted into actions by the contextual escaper, and
// the html / js / urlquery built-ins.

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <iterator>

#include "web/tmpl/internal/engine.h"
#include "web/tmpl/internal/util.h"
#include "web/tmpl/template.h"

namespace tolvane::tmpl {

namespace {
// Turns text and values into forms that fit the HTML, URL, JavaScript or CSS position where a
// template prints them. The three free functions at the top each build and return a new string.
// applyEscaper is the dispatcher: it picks a helper by Esc code, lets the Safe tag relax or skip
// the work for content of the matching type, and appends the result to the caller's buffer.
// Filters that refuse a value write the marker below instead. jsValue works on a whole Value
// rather than on text, so it has to run before applyEscaper sees a JSVal code, which just copies.
// Nothing here keeps state between calls.
constexpr std::string_view kFailsafe = "ZgotmplZ";

// The cast matters: std::isxdigit is undefined for negative arguments, and a plain char above 0x7F
// can be negative.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
}  // namespace

// Builds the result in one pass over the input, so the ampersands it writes are not escaped again:
// "<&" becomes "&lt;&amp;". Input that already holds entities is escaped a second time, "&lt;"
// giving "&amp;lt;".
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      // A NUL byte is replaced by the three UTF-8 bytes of U+FFFD, so the output is longer than
      // the input here too.
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Works byte by byte, so a multi-byte character becomes several escapes: "é" gives "%C3%A9". A
// space becomes '+', which suits query strings but not paths; urlProcess writes "%20" for it
// instead.
std::string urlQueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

// Walks by code point, not by byte, because U+2028 and U+2029 have to be recognised as whole
// characters. Each turn advances by n, the byte length decodeUtf8 reports, and copies exactly
// those source bytes when no escape applies. The caller supplies the surrounding quotes.
std::string jsStringEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = internal::decodeUtf8(s, i, cp);
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        // Covers the control characters and the two line separators. The largest value that gets
        // here is 0x2029, so four hex digits are enough for each of them.
        if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029 || (cp >= 0x80 && cp < 0xA0)) {
          fmt::format_to(std::back_inserter(out), "\\u{:04X}", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  return out;
}

namespace internal {
namespace {

// Removes tags so that trusted HTML can be placed in an attribute value.
std::string stripTags(std::string_view s) {
  std::string out;
  bool inTag = false;
  // While inside a tag, holds the quote character that opened an attribute value, or 0. A '>'
  // inside quotes must not end the tag: <a title="x>y">hi</a> gives "hi", not y">hi.
  char quote = 0;
  for (char c : s) {
    if (inTag) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        inTag = false;
      }
    } else if (c == '<') {
      inTag = true;
    } else {
      out += c;
    }
  }
  return out;
}

// HTML escaping for text and attribute values. `norm` keeps existing entity
// references ("&amp;" stays as is); `nospace` also escapes the characters
// that end an unquoted attribute value.
void htmlReplace(std::string_view s, bool norm, bool nospace, std::string& out) {
  for (char c : s) {
    switch (c) {
      case '\0':
        out += "&#xfffd;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += norm ? "&" : "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        // The cases below use continue, which belongs to the for loop, not to the switch. That
        // skips the plain copy at the bottom; a break there would write the character once escaped
        // and once raw.
        if (nospace) {
          switch (c) {
            case '\t':
              out += "&#9;";
              continue;
            case '\n':
              out += "&#10;";
              continue;
            case '\v':
              out += "&#11;";
              continue;
            case '\f':
              out += "&#12;";
              continue;
            case '\r':
              out += "&#13;";
              continue;
            case ' ':
              out += "&#32;";
              continue;
            case '=':
              out += "&#61;";
              continue;
            case '`':
              out += "&#96;";
              continue;
            default:
              break;
          }
        }
        out += c;
    }
  }
}

// Bytes a URL keeps as they are: unreserved ones always, reserved ones when
// normalizing.
struct UrlKeep {
  std::array<bool, 256> always{};
  std::array<bool, 256> norm{};
};
// Built at compile time with explicit character ranges, since std::isalnum is not constexpr and
// depends on the locale. The norm table starts as a copy of the always table, so normalizing keeps
// at least what escaping keeps.
constexpr UrlKeep kUrlKeep = [] {
  UrlKeep k{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    k.always[static_cast<size_t>(c)] = alnum || c == '-' || c == '.' || c == '_' || c == '~';
    k.norm[static_cast<size_t>(c)] = k.always[static_cast<size_t>(c)];
  }
  // '%' is left out so that urlProcess can judge each one by what follows. Quotes and parentheses
  // are left out as well, so they come out percent-encoded even when normalizing and cannot close
  // a quoted attribute or a CSS url(...).
  for (unsigned char c : std::string_view("!#$&*+,/:;=?@[]")) k.norm[c] = true;
  return k;
}();

// Alternates between copying a run of kept bytes and handling the one byte that stopped the run.
// With norm set, "a b/c" gives "a%20b/c"; without it the slash is encoded too, giving "a%20b%2fc".
void urlProcess(std::string_view s, bool norm, std::string& out) {
  const std::array<bool, 256>& keep = norm ? kUrlKeep.norm : kUrlKeep.always;
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    // The run of bytes kept as they are goes out in one piece.
    size_t j = i;
    while (j < s.size() && keep[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) return;
    const char c = s[j];
    // When normalizing, a '%' that already starts an escape stays, so "%41" is not encoded twice,
    // while "%zz" becomes "%25zz". Only the '%' is written here; the two hex digits are in the
    // keep table and go out with the next run. The bound j + 2 < size keeps both lookups inside
    // the string.
    if (c == '%' && norm && j + 2 < s.size() && isHex(s[j + 1]) && isHex(s[j + 2])) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    i = j + 1;
  }
}

// Looks at the part before the first colon. No colon means a relative URL, and a slash before the
// colon means the colon belongs to a path, as in "/a:b"; both pass. Otherwise the part must equal
// one of the three schemes below, ignoring ASCII case, so "HTTPS:" passes and "javascript:" does
// not.
bool isSafeURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  auto eq = [&](std::string_view w) {
    if (scheme.size() != w.size()) return false;
    for (size_t i = 0; i < w.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(scheme[i])) != w[i]) return false;
    return true;
  };
  return eq("http") || eq("https") || eq("mailto");
}

void jsStrReplace(std::string_view s, bool regexp, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    switch (cp) {
      // Uses the four-digit form because a short "\0" followed by a digit from the text would be
      // read as a different escape.
      case 0:
        out += "\\u0000";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\u000b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\u0022";
        break;
      case '`':
        out += "\\u0060";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      case '+':
        out += "\\u002b";
        break;
      case '/':
        out += "\\/";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20) {
          // The cast to char drops the high bits, so U+0124 would look like '$' (0x24). The cp <
          // 0x80 test at the end of the condition rules out such false matches.
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
        } else if (regexp &&
                   std::string_view("$()*-.?[]^{|}").find(static_cast<char>(cp)) !=
                       std::string_view::npos &&
                   cp < 0x80) {
          out += '\\';
          out += static_cast<char>(cp);
        } else if (cp == 0xFFFD && n == 1) {
          out += "\\ufffd";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
}

bool isCSSSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Replaces characters that have a meaning in CSS or HTML by CSS hex escapes and copies the rest as
// whole code points. A character with a replacement takes the shared path near the end of the
// loop, which also decides whether a separating space is needed.
void cssEscape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    const char* repl = nullptr;
    switch (cp) {
      case 0:
        repl = "\\0";
        break;
      case '\t':
        repl = "\\9";
        break;
      case '\n':
        repl = "\\a";
        break;
      case '\f':
        repl = "\\c";
        break;
      case '\r':
        repl = "\\d";
        break;
      case '"':
        repl = "\\22";
        break;
      case '&':
        repl = "\\26";
        break;
      case '\'':
        repl = "\\27";
        break;
      case '(':
        repl = "\\28";
        break;
      case ')':
        repl = "\\29";
        break;
      case '+':
        repl = "\\2b";
        break;
      case '/':
        repl = "\\2f";
        break;
      case ':':
        repl = "\\3a";
        break;
      case ';':
        repl = "\\3b";
        break;
      case '<':
        repl = "\\3c";
        break;
      case '>':
        repl = "\\3e";
        break;
      case '\\':
        repl = "\\\\";
        break;
      case '{':
        repl = "\\7b";
        break;
      case '}':
        repl = "\\7d";
        break;
      default:
        break;
    }
    // Control characters without a case of their own are written here. Setting repl to an empty
    // string, not leaving it null, sends them through the shared path below, so they get the same
    // index step and separator check.
    if (!repl && cp < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\{:x}", cp);
      repl = "";
    }
    if (repl) {
      out += repl;
      i += n;
      // CSS reads up to six hex digits after a backslash and then swallows one whitespace
      // character. "<a" must therefore become "\3c a", since "\3ca" would be a single escape for
      // U+03CA. A following space needs the extra one so that it survives, and at the end of the
      // text the next character is unknown, so a space is added there too. An escaped backslash is
      // not a hex escape and needs none.
      if (cp != '\\' && (i == s.size() || isHex(s[i]) || isCSSSpace(s[i]))) out += ' ';
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
}

// Decodes CSS escapes (\61 or \a) so that the filter sees what the browser sees.
std::string decodeCSS(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    ++i;
    // A lone backslash at the end of the text is dropped.
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && j - i < 6 && isHex(s[j])) ++j;
    if (j > i) {
      // There are between one and six hex digits here, so std::stoul has something to parse and
      // the result fits in 32 bits. Zero is replaced by U+FFFD.
      uint32_t cp = static_cast<uint32_t>(std::stoul(std::string(s.substr(i, j - i)), nullptr, 16));
      appendUtf8(out, cp == 0 ? 0xFFFD : cp);
      if (j < s.size() && isCSSSpace(s[j])) ++j;
      // The loop header adds one, so this lands on the first character after the escape. For "\61
      // b" the optional space has been swallowed, 'b' comes next and the result is "ab".
      i = j - 1;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isCSSNmchar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c >= 0x80; }

// Decodes first, so that a character hidden behind an escape is judged like a plain one, and then
// checks the decoded bytes. One refused byte replaces the whole value by the marker. An accepted
// value is written in its decoded form, not as it was passed in.
void cssValueFilter(std::string_view s, std::string& out) {
  std::string b = decodeCSS(s);
  std::string id;
  for (size_t i = 0; i < b.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
        out += kFailsafe;
        return;
      case '-':
        // Refuses two hyphens in a row, so "a-b" passes and "a--b" does not. The i != 0 test
        // guards the look back at the previous byte.
        if (i != 0 && b[i - 1] == '-') {
          out += kFailsafe;
          return;
        }
        id += '-';
        break;
      default:
        if (c < 0x80 && isCSSNmchar(c)) id += static_cast<char>(std::tolower(c));
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  out += b;
}

// Accepts digits and lower-case ASCII letters only, so the caller has to lower-case first.
// "data-x" fails because of the hyphen. Empty text returns true, which is why NameFilter tests for
// it separately.
bool asciiAlnumOnly(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'z')) return false;
  return true;
}

}  // namespace

// Expects a name that is already lower-case; NameFilter below passes the lowered copy.
bool attrIsSpecial(std::string_view lowerName);

// Appends to out without clearing it, so the caller owns the buffer's earlier content. s must not
// view out itself, since appending can move or overwrite those bytes.
void applyEscaper(Esc e, std::string_view s, Safe safe, std::string& out) {
  switch (e) {
    case Esc::HTML:
      if (safe == Safe::HTML) {
        out += s;
        return;
      }
      htmlReplace(s, false, false, out);
      return;
    case Esc::HTMLNorm:
      htmlReplace(s, true, false, out);
      return;
    case Esc::RCDATA:
      htmlReplace(s, safe == Safe::HTML, false, out);
      return;
    case Esc::Attr:
      // HTML content loses its tags but keeps its entities: "<b>a &amp; b</b>" becomes "a &amp;
      // b". Escaping the ampersand again would show the entity as text.
      if (safe == Safe::HTML) {
        htmlReplace(stripTags(s), true, false, out);
        return;
      }
      htmlReplace(s, false, false, out);
      return;
    case Esc::NoSpace:
      // An unquoted attribute with nothing after the '=' would take the next attribute as its
      // value, so empty text is replaced by the marker.
      if (s.empty()) {
        out += kFailsafe;
        return;
      }
      if (safe == Safe::HTML) {
        htmlReplace(stripTags(s), true, true, out);
        return;
      }
      htmlReplace(s, false, true, out);
      return;
    case Esc::NameFilter: {
      if (safe == Safe::HTMLAttr) {
        out += s;
        return;
      }
      std::string lower;
      for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A name that attrIsSpecial reports is refused. Any accepted name is written in lower case.
      if (lower.empty() || attrIsSpecial(lower) || !asciiAlnumOnly(lower)) {
        out += kFailsafe;
        return;
      }
      out += lower;
      return;
    }
    case Esc::URLFilter:
      if (safe == Safe::URL || isSafeURL(s)) {
        out += s;
      } else {
        // The leading '#' turns the refused URL into a fragment link, which stays on the current
        // page.
        out += "#";
        out += kFailsafe;
      }
      return;
    case Esc::URLNormalizer:
      urlProcess(s, true, out);
      return;
    case Esc::URLEscaper:
      // Text tagged as a URL is only normalized, so its separators and existing escapes stay.
      // Other text is treated as one component and has its reserved characters encoded.
      urlProcess(s, safe == Safe::URL, out);
      return;
    case Esc::JSVal:  // handled on the Value (see jsValue); text here is already a literal
      out += s;
      return;
    case Esc::JSStr:
      jsStrReplace(s, false, out);
      return;
    case Esc::JSRegexp:
      // An empty pattern between slashes would read as "//", the start of a comment, so an empty
      // group stands in for it.
      if (s.empty()) {
        out += "(?:)";
        return;
      }
      jsStrReplace(s, true, out);
      return;
    case Esc::CSSValueFilter:
      if (safe == Safe::CSS) {
        out += s;
        return;
      }
      cssValueFilter(s, out);
      return;
    case Esc::CSSEscaper:
      cssEscape(s, out);
      return;
    // Values printed inside a comment are dropped; nothing is appended.
    case Esc::Comment:
      return;
  }
}

namespace {
// Writes a quoted JSON string. '<', '>' and '&' are legal in JSON but are escaped, so the literal
// cannot close a script element; U+2028 and U+2029 are escaped because older JavaScript takes them
// as line ends.
void jsonString(std::string_view s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    switch (cp) {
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
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
        } else if (cp == 0xFFFD && n == 1) {
          out += "\\ufffd";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void jsonValue(const Value& v, std::string& out, int depth) {
  // Stops the recursion at a fixed depth, so a value that contains itself still ends. The
  // outermost value has depth 0, and anything nested more than 64 levels below it is written as
  // null.
  if (depth > 64) {
    out += "null";
    return;
  }
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Kind::Int:
      out += std::to_string(v.asInt());
      return;
    case Kind::Uint:
      out += std::to_string(v.asUint());
      return;
    case Kind::Duration:
      out += std::to_string(v.asDuration().count());
      return;
    case Kind::Float: {
      double d = v.asFloat();
      // JSON has no spelling for NaN or the infinities.
      if (std::isnan(d) || std::isinf(d)) {
        out += "null";
      } else {
        std::string f = formatFloatV(d);
        if (f.find('e') != std::string::npos) f = fmt::format("{}", d);
        out += f;
      }
      return;
    }
    case Kind::Text:
      jsonString(v.asText(), out);
      return;
    case Kind::Time:
      jsonString(formatRFC3339Nano(v.asTime()), out);
      return;
    case Kind::List: {
      out += '[';
      size_t n = *v.length();
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        jsonValue(v.at(i), out, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      // Returning true asks for the next entry. Keys go through str() because JSON object keys
      // have to be strings, whatever kind the map uses.
      v.mapOps()->each(v.data(), v.owner(), [&](const Value& k, const Value& e) {
        if (!first) out += ',';
        first = false;
        jsonString(k.str(), out);
        out += ':';
        jsonValue(e, out, depth + 1);
        return true;
      });
      out += '}';
      return;
    }
    case Kind::Record: {
      out += '{';
      const RecordDesc* d = v.record();
      bool first = true;
      for (const auto& name : d->order) {
        const auto* g = d->field(name);
        // The skip comes before the comma logic, so a listed name without a field leaves no stray
        // comma.
        if (!g) continue;
        if (!first) out += ',';
        first = false;
        jsonString(name, out);
        out += ':';
        jsonValue((*g)(v.data(), v.owner()), out, depth + 1);
      }
      out += '}';
      return;
    }
  }
}

bool isJSIdentPart(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}
}  // namespace

// Text tagged as JS is returned untouched; everything else is written as JSON. The result is
// padded with spaces when its first or last character could be part of an identifier: 5 becomes "
// 5 ", so "return" followed by it stays two tokens, and -3 becomes " -3 ", so "x-" before it does
// not turn into "x--3". Quoted strings, lists and objects get no padding.
std::string jsValue(const Value& v) {
  if (v.kind() == Kind::Text && v.safe() == Safe::JS) return std::string(v.asText());
  std::string b;
  jsonValue(v, b, 0);
  if (b.empty()) return " null ";
  // Keep numbers and keywords from running into neighbouring identifiers.
  if (isJSIdentPart(b.front()) || isJSIdentPart(b.back())) return " " + b + " ";
  return b;
}

}  // namespace internal
}  // namespace tolvane::tmpl
