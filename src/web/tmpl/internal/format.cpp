// Value printing in the dialect's default forms, and printf.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "web/tmpl/internal/util.h"

namespace tolvane::tmpl::internal {

// Surrogates and values above 0x10FFFF are replaced by U+FFFD first, so whatever number comes in,
// the bytes appended are well-formed UTF-8. For example 0xE9 takes the two-byte branch and gives
// C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one code point at s[i] and returns how many bytes it used; i must be below s.size(). The
// result is at least 1 even on failure, so caller loops advance. Failure is reported as cp 0xFFFD
// with length 1, whereas a genuine U+FFFD in the text has length 3.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  cp = 0xFFFD;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Stray continuation bytes and the leads C0 and C1 give n = 0. The size test also stops a
  // sequence cut off by the end of the string before any byte past it is read.
  size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 1;
  uint32_t v = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms and surrogates: E0 80 80 passes the continuation checks but yields v =
  // 0, which is below 0x800. Two-byte overlongs need no test here because leads under C2 were
  // already refused.
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v < 0xE000))) ||
      (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
    return 1;
  cp = v;
  return n;
}

namespace {
// False means the rune must be escaped when quoted. Besides control characters this covers ones
// that would be invisible or break a line: soft hyphen, zero-width and direction marks, line and
// paragraph separators, and the byte order mark.
bool isPrintRune(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2028 && cp <= 0x2029) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp == 0xFEFF) return false;
  return true;
}

// When invalidByte is set, raw is written as \xNN and cp is ignored; otherwise raw is unused. Only
// the active quote is escaped, so an apostrophe inside double quotes stays bare.
void appendQuotedRune(std::string& out, uint32_t cp, char quote, bool invalidByte,
                      unsigned char raw) {
  if (invalidByte) {
    out += fmt::format("\\x{:02x}", raw);
    return;
  }
  // Must come before the printable test, since the quote and the backslash are printable and would
  // otherwise be written unescaped.
  if (cp == static_cast<uint32_t>(quote) || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (isPrintRune(cp)) {
    appendUtf8(out, cp);
    return;
  }
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += fmt::format("\\x{:02x}", cp);
  } else if (cp < 0x10000) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out += fmt::format("\\U{:08x}", cp);
  }
}
}  // namespace

std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    // Length 1 separates a byte that failed to decode, shown as \xNN, from a real U+FFFD in the
    // input, which has length 3 and is printed as itself.
    bool invalid = cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    appendQuotedRune(out, cp, '"', invalid, static_cast<unsigned char>(s[i]));
    i += n;
  }
  out += '"';
  return out;
}

namespace {
// Shortest decimal digits and exponent of |d| (d finite, non-zero):
// value = 0.d1d2d3... * 10^dp.
void shortestDigits(double d, std::string& digits, int& dp) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so the plus has to be stepped over or exp
  // would stay 0.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  dp = exp + 1;
}

// Here exp is the scientific exponent, which is dp - 1 from shortestDigits. A sign of 0 means
// none, digits must not be empty, and the exponent gets at least two digits: digits 15 with exp 7
// gives 1.5e+07.
std::string expForm(char sign, const std::string& digits, int exp, char e) {
  std::string out;
  if (sign) out += sign;
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += e;
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}
}  // namespace

// NaN, infinities and zero are answered first because shortestDigits requires a finite, non-zero
// value. Exponents from -4 to 5 print in plain notation and others go to expForm: 123456 stays as
// it is, 1234567 becomes 1.234567e+06.
std::string formatFloatV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int dp;
  shortestDigits(d, digits, dp);
  char sign = d < 0 ? '-' : 0;
  int exp = dp - 1;
  if (exp < -4 || exp >= 6) return expForm(sign, digits, exp, 'e');
  std::string out;
  if (sign) out += sign;
  // Value below 1: 0.00123 has digits 123 and dp -2, so two zeros go between the point and the
  // digits.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    // No fractional part: 1200 has digits 12 and dp 4, so two zeros restore the magnitude that
    // trimming removed.
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string formatTimeDefault(Time t) {
  if (t.isZero()) return "0001-01-01 00:00:00 +0000 UTC";
  const SysTime tp = t.sys();
  // floor rather than truncation keeps the remainder non-negative for times before the epoch: half
  // a second before it gives secs = -1 and a fraction of .5.
  const auto secs = std::chrono::floor<std::chrono::seconds>(tp);
  const int64_t nanos = (tp - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  // The result is in the process's local time zone, so the same instant can print differently on
  // differently configured machines.
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits before trimming keeps leading zeros: 50 ms is 050000000 and prints as
    // .05. The nanos != 0 guard also means the trim loop stops at a non-zero digit.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so the division works on a positive number: -12600 seconds prints
  // as -0330.
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02}{:02} {}", sign, off / 3600, (off % 3600) / 60,
                     tm.tm_zone ? tm.tm_zone : "");
  return out;
}

std::string formatDuration(Duration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t, whose
  // signed negation would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  // Joins whole and rem, where rem counts units of 10^-digits. Padding keeps leading zeros and
  // trailing ones are cut: 1500 ns calls frac(1, 500, 3) and gives 1.5.
  auto frac = [](uint64_t whole, uint64_t rem, int digits) {
    std::string s = std::to_string(whole);
    if (rem != 0) {
      std::string f = fmt::format("{:0{}}", rem, digits);
      while (f.back() == '0') f.pop_back();
      s += '.';
      s += f;
    }
    return s;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u / 1000, u % 1000, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = frac(u / 1000000, u % 1000000, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000, rem = u % 1000000000;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Once hours are shown, minutes are too, even when zero, so exactly one hour prints as 1h0m0s.
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += frac(s, rem, 9) + "s";
  }
  return neg ? "-" + out : out;
}

namespace {

std::string typeOf(const Value& v) { return v.typeName(); }

std::string valueV(const Value& v) {
  if (v.isNull()) return "<nil>";
  return v.str();
}

// Flags, width and precision of one directive. -1 means not given, which differs from an explicit
// precision of 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
};

std::string pad(std::string s, const Spec& sp, bool numeric) {
  // Width counts runes.
  size_t runes = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++runes;
  if (sp.width < 0 || runes >= static_cast<size_t>(sp.width)) return s;
  size_t n = static_cast<size_t>(sp.width) - runes;
  if (sp.minus) return s + std::string(n, ' ');
  // Zeros go after a sign and a 0x prefix: -0x1f at width 8 becomes -0x0001f. Text that is not
  // numeric is filled with spaces even if the zero flag is set.
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    if (s.size() >= at + 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X')) at += 2;
    return s.insert(at, n, '0');
  }
  return std::string(n, ' ') + s;
}

// Builds sign, prefix and digits without applying the width; callers pass the result to pad.
// Precision is a minimum digit count, so 42 with precision 5 gives 00042.
std::string intText(const Value& v, int base, bool upper, const Spec& sp) {
  bool neg = false;
  uint64_t u;
  if (v.kind() == Kind::Uint) {
    u = v.asUint();
  } else {
    int64_t i = v.kind() == Kind::Duration ? v.asDuration().count() : v.asInt();
    neg = i < 0;
    // Unsigned negation again, so the smallest int64_t keeps its magnitude.
    u = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  }
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  // An explicit precision of 0 prints the value zero with no digits.
  if (sp.prec == 0 && u == 0) digits.clear();
  std::string prefix;
  if (sp.sharp) {
    if (base == 16)
      prefix = upper ? "0X" : "0x";
    else if (base == 8 && digits[0] != '0')
      prefix = "0";
    else if (base == 2)
      prefix = "0b";
  }
  // Plus takes precedence over space when both flags are set.
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + prefix + digits;
}

std::string floatText(double d, char verb, const Spec& sp) {
  std::string s;
  // Non-finite values drop the zero flag, because zeros in front of Inf or NaN would be
  // meaningless; they are padded with spaces instead.
  if (std::isnan(d) || std::isinf(d)) {
    s = std::isnan(d) ? "NaN" : (d > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf");
    if (std::isnan(d) && sp.plus) s = "+NaN";
    Spec p = sp;
    p.zero = false;
    return pad(s, p, false);
  }
  char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(verb)));
  if (lower == 'f') {
    s = fmt::format("{:.{}f}", d, sp.prec < 0 ? 6 : sp.prec);
  } else if (lower == 'e') {
    s = fmt::format("{:.{}e}", d, sp.prec < 0 ? 6 : sp.prec);
  } else {  // g / v
    // Without a precision, g uses the shortest digits, not a default of six. The v verb reaches
    // this branch too, since formatOne passes it on as g.
    if (sp.prec < 0) {
      if (d == 0) {
        s = std::signbit(d) ? "-0" : "0";
      } else {
        std::string digits;
        int dp;
        shortestDigits(d, digits, dp);
        int exp = dp - 1;
        if (exp < -4 || exp >= 6) {
          s = expForm(d < 0 ? '-' : 0, digits, exp, 'e');
        } else {
          s = formatFloatV(d);
        }
      }
    } else {
      s = fmt::format("{:.{}g}", d, sp.prec == 0 ? 1 : sp.prec);
    }
  }
  if (verb == 'E' || verb == 'G')
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Testing the text rather than d also covers negative zero. The sign must be in place before
  // pad, which puts zeros behind it: 3.14159 with %+08.2f becomes +0003.14.
  if (sp.plus && s[0] != '-')
    s = "+" + s;
  else if (sp.space && s[0] != '-')
    s = " " + s;
  return pad(s, sp, true);
}

// A verb that does not suit its value becomes visible text in the output, in the form
// %!verb(type=value), instead of an error.
std::string badVerb(char verb, const Value& v) {
  if (v.isNull()) return fmt::format("%!{}(<nil>)", verb);
  return fmt::format("%!{}({}={})", verb, typeOf(v), valueV(v));
}

std::string formatOne(char verb, const Spec& sp, const Value& v) {
  switch (verb) {
    case 'v':
      if (v.kind() == Kind::Float) return floatText(v.asFloat(), 'g', sp);
      if (v.isInteger()) return pad(intText(v, 10, false, sp), sp, true);
      return pad(valueV(v), sp, false);
    case 's':
      if (v.kind() == Kind::Text || v.kind() == Kind::Time || v.kind() == Kind::Duration ||
          v.kind() == Kind::List || v.kind() == Kind::Map || v.kind() == Kind::Record) {
        std::string s = v.kind() == Kind::Text ? std::string(v.asText()) : valueV(v);
        // Precision limits runes, not bytes, so a multi-byte character is never split: héllo with
        // precision 2 keeps hé, three bytes.
        if (sp.prec >= 0) {
          size_t i = 0;
          int n = 0;
          while (i < s.size() && n < sp.prec) {
            uint32_t cp;
            i += decodeUtf8(s, i, cp);
            ++n;
          }
          s.resize(i);
        }
        return pad(s, sp, false);
      }
      return badVerb(verb, v);
    case 'q':
      if (v.kind() == Kind::Text) return pad(quoteGo(v.asText()), sp, false);
      if (v.isInteger()) {
        std::string out = "'";
        // The range is checked before narrowing to 32 bits; otherwise an Int of 0x100000041 would
        // turn into the letter A.
        uint32_t cp = v.kind() == Kind::Int && (v.asInt() < 0 || v.asInt() > 0x10FFFF)
                          ? 0xFFFD
                          : static_cast<uint32_t>(v.asInt());
        appendQuotedRune(out, cp, '\'', false, 0);
        return pad(out + "'", sp, false);
      }
      return badVerb(verb, v);
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X':
      if (v.isInteger() || (v.kind() == Kind::Duration && verb == 'd')) {
        int base = verb == 'd' ? 10 : verb == 'b' ? 2 : (verb == 'o' || verb == 'O') ? 8 : 16;
        Spec p = sp;
        // Clearing sharp prevents a second octal prefix beside the 0o inserted below, which goes
        // after a minus or plus: -8 gives -0o10.
        if (verb == 'O') p.sharp = false;
        std::string s = intText(v, base, verb == 'X', p);
        if (verb == 'O') s.insert(s[0] == '-' || s[0] == '+' ? 1 : 0, "0o");
        // An explicit precision turns off zero filling, so 7 with %08.3d is five spaces and 007.
        return pad(s, p, p.prec < 0);
      }
      if ((verb == 'x' || verb == 'X') && v.kind() == Kind::Text) {
        std::string out;
        for (unsigned char c : v.asText())
          out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        return pad(out, sp, false);
      }
      return badVerb(verb, v);
    case 'c':
      if (v.isInteger()) {
        std::string out;
        int64_t i =
            v.kind() == Kind::Int ? v.asInt() : static_cast<int64_t>(v.asUint() & 0x7FFFFFFF);
        appendUtf8(out, i < 0 || i > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(i));
        return pad(out, sp, false);
      }
      return badVerb(verb, v);
    case 'U':
      if (v.isInteger()) {
        std::string s = fmt::format(
            "U+{:04X}", v.kind() == Kind::Int ? static_cast<uint64_t>(v.asInt()) : v.asUint());
        return pad(s, sp, false);
      }
      return badVerb(verb, v);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (v.kind() == Kind::Float) return floatText(v.asFloat(), verb == 'F' ? 'f' : verb, sp);
      return badVerb(verb, v);
    case 't':
      if (v.kind() == Kind::Bool) return pad(v.asBool() ? "true" : "false", sp, false);
      return badVerb(verb, v);
    case 'T':
      return pad(v.isNull() ? "<nil>" : typeOf(v), sp, false);
    default:
      return badVerb(verb, v);
  }
}

}  // namespace

// argi is the single cursor over args: verbs and star widths or precisions take from it in order.
// Problems are written into the result as %!-style notes, and formatting continues wherever a
// directive can still be read.
std::string sprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec sp;
    for (; i < f.size(); ++i) {
      char g = f[i];
      // Minus cancels zero, and a later zero is ignored after minus, so the two flags combine the
      // same way in either order.
      if (g == '-')
        sp.minus = true, sp.zero = false;
      else if (g == '+')
        sp.plus = true;
      else if (g == '#')
        sp.sharp = true;
      else if (g == ' ')
        sp.space = true;
      else if (g == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    // Reads a star or a run of digits into target and leaves target unchanged if neither is
    // present. A star value outside 0 to 1000000 sets -1, the same as not given.
    auto number = [&](int& target) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].isInteger()) {
          int64_t n = args[argi++].asInt();
          target = n < 0 || n > 1000000 ? -1 : static_cast<int>(n);
        } else {
          out += "%!(BADWIDTH)";
          if (argi < args.size()) ++argi;
        }
        return;
      }
      int n = 0;
      bool any = false;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        // Growth stops once n reaches a million, so a long digit run cannot overflow int, yet its
        // digits are still consumed.
        if (n < 1000000) n = n * 10 + (f[i] - '0');
        ++i;
        any = true;
      }
      if (any) target = n;
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, so %.f prints 2.7 as 3.
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    uint32_t verbCp;
    size_t n = decodeUtf8(f, i, verbCp);
    i += n;
    // A percent verb takes no argument itself, and any flags or width before it have no effect on
    // the output.
    if (verbCp == '%') {
      out += '%';
      continue;
    }
    // formatOne takes a single char, so a verb outside ASCII is reported here, whole, and still
    // uses up one argument.
    if (verbCp >= 0x80) {
      std::string v;
      appendUtf8(v, verbCp);
      out += "%!" + v;
      out += argi < args.size() ? "(" + typeOf(args[argi]) + "=" + valueV(args[argi]) + ")"
                                : "(MISSING)";
      if (argi < args.size()) ++argi;
      continue;
    }
    char verb = static_cast<char>(verbCp);
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    out += formatOne(verb, sp, args[argi++]);
  }
  // Arguments no directive consumed are listed at the end with type and value, so a mismatch
  // between format and arguments shows in the output.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].isNull() ? "<nil>" : typeOf(args[k]) + "=" + valueV(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string sprint(std::span<const Value> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    bool isText = args[k].kind() == Kind::Text;
    // A space goes only between neighbours that are both not text: 1, 2, "a", 3 prints as 1 2a3.
    if (k > 0 && !isText && args[k - 1].kind() != Kind::Text) out += ' ';
    out += valueV(args[k]);
  }
  return out;
}

}  // namespace tolvane::tmpl::internal
