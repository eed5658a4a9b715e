/*
 * Holds the HTTP building blocks that handlers, router and file server rely on: header and query
 * lookup, the buffered answer, error and redirect replies, escaping, path cleaning, content types
 * and dates. An answer is collected in a ResponseWriter, where the first status set stays, so
 * helpers set header fields and status before they write the body. Text from a request is decoded
 * by the unescape functions and has to be escaped again for the place it goes to: HTML, a path, a
 * single path segment or a query. Lookups that find nothing return an empty string.
 */
#include "web/http.h"

#include <fmt/format.h>
#include <strings.h>
#include <time.h>

#include <array>
#include <cctype>
#include <cstring>

namespace tolvane {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so bytes from 0x80 up must go
    // through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns the first field of that name in any letter case. An absent field and an empty one look
// the same here; has tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.first, name)) return true;
  return false;
}

// Replaces every field of that name, in any letter case, with one new field at the end of the
// list; add keeps the existing ones.
void Headers::set(std::string_view name, std::string value) {
  del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

// Splits before decoding, so an escaped "&" or "=" stays part of its key or value. The first match
// wins: in "a=1&a=2&b", a gives "1", while b, having no "=", gives an empty string just like an
// absent key.
std::string HttpRequest::queryValue(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    std::string k = queryUnescape(part.substr(0, eq));
    if (k == key) return eq == std::string_view::npos ? "" : queryUnescape(part.substr(eq + 1));
  }
  return {};
}

void ResponseWriter::writeHeader(int status) {
  // Only the first call counts. A write before it has already fixed the status at 200, so the
  // status must be set before any body bytes.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
}

void ResponseWriter::replaceBody(std::string body) {
  // The new body is in place before the callback, if there is one, receives the old one.
  std::string old = std::exchange(body_, std::move(body));
  if (auto done = takeBodyDone()) done(std::move(old));
}

// Unlike header names, parameter names must match in letter case; the first match is returned.
std::string Params::ByName(std::string_view name) const {
  for (const auto& p : list_)
    if (p.Key == name) return p.Value;
  return {};
}

std::string_view statusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

void httpWriteError(ResponseWriter& w, std::string_view contentType, std::string_view text,
                    int code) {
  w.header().set("Content-Type", std::string(contentType));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  w.write(text);
  w.write("\n");
}

void httpError(ResponseWriter& w, std::string_view text, int code) {
  httpWriteError(w, "text/plain; charset=utf-8", text, code);
}

void httpNotFound(ResponseWriter& w) { httpError(w, "404 page not found", 404); }

void httpRedirect(ResponseWriter& w, const HttpRequest& r, std::string_view url, int code) {
  w.header().set("Location", std::string(url));
  // Remembered before the default type is set below: a handler that chose its own Content-Type is
  // taken to supply its own body, so no link is written for it.
  const bool hadType = w.header().has("Content-Type");
  if (!hadType && (r.method == "GET" || r.method == "HEAD"))
    w.header().set("Content-Type", "text/html; charset=utf-8");
  // Must come before write, which would otherwise set the status to 200.
  w.writeHeader(code);
  if (!hadType && r.method == "GET")
    w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), statusText(code)));
}

// Inline styles are allowed, but an inline script needs the nonce: "abc" gives script-src 'self'
// 'nonce-abc', and an empty nonce leaves only scripts from the site itself. The nonce is inserted
// unescaped.
std::string contentSecurityPolicy(std::string_view scriptNonce) {
  std::string scripts = "script-src 'self'";
  if (!scriptNonce.empty()) scripts += fmt::format(" 'nonce-{}'", scriptNonce);
  return fmt::format(
      "default-src 'self'; {}; style-src 'self' 'unsafe-inline'; object-src 'none'; "
      "base-uri 'self'; form-action 'self'; frame-ancestors 'none'",
      scripts);
}

// Covers both quote characters as well, so the result fits in text and in quoted attribute values.
// Escaping twice would show: "&amp;" becomes "&amp;amp;".
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Strict, unlike queryUnescape: a "%" without two hex digits after it fails, and out then holds
// only the part decoded so far. A "+" stays a plus.
bool pathUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input: "%41" has size 3 and passes at i = 0, "%4" has size 2
    // and fails.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Never fails: a "%" without two hex digits is kept literally, so "50%" stays "50%", and "+"
// becomes a space.
std::string queryUnescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 &&
               hexValue(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

namespace {

std::string escapeExcept(std::string_view s, const char* keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // strchr also finds the terminating NUL of keep, so without the check for 0 a NUL byte would
    // pass through unescaped.
    if (std::isalnum(c) || (c != 0 && std::strchr(keep, c) != nullptr)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string pathEscape(std::string_view s) { return escapeExcept(s, "-._~/:@!$&'()*+,;="); }

// Differs from pathEscape only in escaping "/", so a value holding one stays a single segment:
// "a/b" becomes "a%2Fb".
std::string pathSegmentEscape(std::string_view s) { return escapeExcept(s, "-._~:@!$&'()*+,;="); }

std::string redirectPath(std::string_view path) {
  std::string out = pathEscape(path);
  size_t slashes = 0;
  while (slashes < out.size() && out[slashes] == '/') ++slashes;
  // A Location beginning with "//" names another host, so the leading slashes shrink to one:
  // "///a" has three, two are erased and "/a" remains.
  if (slashes > 1) out.erase(0, slashes - 1);
  return out;
}

// Expects a query that is already escaped: "%" passes unchanged, so existing escapes are not
// doubled, and only controls, spaces and bytes from 0x7F up are encoded.
std::string queryEscape(std::string_view rawQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : rawQuery) {
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Refuses control characters and any ".." between slashes; dots inside a longer name, as in
// "a..b", are allowed. An empty name passes.
bool safeFileName(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string cleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skipped
    } else if (seg == "..") {
      // A ".." at the root has nothing to remove and is ignored, so the result cannot climb above
      // "/": "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // A final "/" survives (also after "." or ".." as the last element).
  const bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
  // The root is already "/" and must not become "//".
  if (trailing && out.size() > 1) out.push_back('/');
  return out;
}

std::string_view contentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  }};
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return {};
}

std::string_view sniffContentType(std::string_view body) {
  // Leading blanks are skipped for the signature checks only. The test for 0 in the loop is needed
  // because strchr would match a NUL byte with its string's terminator.
  size_t i = 0;
  while (i < body.size() && std::strchr("\t\n\f\r ", body[i]) != nullptr && body[i] != 0) ++i;
  std::string_view rest = body.substr(i);
  static constexpr std::array<std::string_view, 8> kHtml{
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<P", "<TABLE", "<A", "<DIV"};
  for (std::string_view sig : kHtml) {
    // The size must exceed the signature's because the byte after it is read too. That byte must
    // end the tag name: "<p>" counts as HTML, "<path" does not.
    if (rest.size() > sig.size() && strncasecmp(rest.data(), sig.data(), sig.size()) == 0 &&
        (rest[sig.size()] == ' ' || rest[sig.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  // Has to precede the scan below, since a PNG's signature contains a control byte that would make
  // it application/octet-stream.
  if (rest.starts_with("\x89PNG")) return "image/png";
  // Bytes from 0x80 up count as text, so UTF-8 passes; an empty body is plain text too.
  for (unsigned char c : body.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Formats in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". strftime takes day and month names from
// the current locale, so the English names depend on the "C" locale staying in force.
std::string httpDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool parseHttpDate(std::string_view text, int64_t& unixSeconds) {
  std::string s(text);
  // Tries the three date forms HTTP knows, the preferred one first. The whole text must match; on
  // failure unixSeconds is left untouched.
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each form, because a failed strptime may leave some fields filled in.
    struct tm tm {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') {
      unixSeconds = static_cast<int64_t>(timegm(&tm));
      return true;
    }
  }
  return false;
}

}  // namespace tolvane
