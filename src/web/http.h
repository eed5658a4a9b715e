#pragma once
// The HTTP request and response types every page handler works with.
//
// The listener (web/server.h) parses a request into HttpRequest, hands it to
// the router with a fresh ResponseWriter, and sends what the handler wrote.
// Handlers never see the network library. Headers keep their first spelling
// and match names without regard to letter case.
//
// A ResponseWriter belongs to one request and is used by one thread at a time.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

// An ordered list of header fields with case-insensitive names.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field named `name` with one field.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;    // "GET", "POST", ...
  std::string path;      // the decoded path ("/server/a b")
  std::string rawPath;   // the path as sent, still escaped ("/server/a%20b")
  std::string rawQuery;  // after "?", still encoded
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer

  // The first value of a query parameter, decoded ("" when absent).
  std::string queryValue(std::string_view key) const;
};

// Collects a handler's answer: header fields, status and body. The status is
// fixed by writeHeader or by the first write (200).
class ResponseWriter {
 public:
  Headers& header() { return headers_; }
  const Headers& header() const { return headers_; }
  // Sets the status once; later calls are ignored.
  void writeHeader(int status);
  void write(std::string_view bytes);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wroteHeader() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  std::string& mutableBody() { return body_; }

  // For handlers that write answers of many megabytes: `fn` gets the body
  // back once nothing needs it any more (sent, dropped with the
  // connection, or replaced by replaceBody), so that the next answer can
  // reuse its memory instead of faulting in fresh pages.
  using BodyDone = std::function<void(std::string&&)>;
  void onBodyDone(BodyDone fn) { bodyDone_ = std::move(fn); }
  // The function set by onBodyDone, which the caller now owes the body.
  BodyDone takeBodyDone() { return std::exchange(bodyDone_, nullptr); }
  // Replaces the body; the replaced one goes back to its handler, and the
  // new one is not handed back.
  void replaceBody(std::string body);

 private:
  Headers headers_;
  std::string body_;
  int status_ = 0;
  BodyDone bodyDone_;
};

// One captured path parameter of a route ("server" -> "abc").
struct Param {
  std::string Key;
  std::string Value;
};

class Params {
 public:
  // The value of the first parameter named `name`, or "".
  std::string ByName(std::string_view name) const;
  void push(std::string key, std::string value) {
    list_.push_back({std::move(key), std::move(value)});
  }
  const std::vector<Param>& list() const { return list_; }
  size_t size() const { return list_.size(); }
  // Drops the parameters after the first n.
  void truncate(size_t n) { list_.resize(std::min(n, list_.size())); }

 private:
  std::vector<Param> list_;
};

using Handler = std::function<void(ResponseWriter&, const HttpRequest&, const Params&)>;

// True when a and b are the same ignoring ASCII letter case.
bool equalFold(std::string_view a, std::string_view b);

// The standard reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view statusText(int code);

// Answers with `text` followed by a newline, content type `contentType`,
// nosniff and the status (the body of every error answer).
void httpWriteError(ResponseWriter& w, std::string_view contentType, std::string_view text,
                    int code);
// Answers with a plain-text error: text/plain, nosniff, the status and
// `text` followed by a newline.
void httpError(ResponseWriter& w, std::string_view text, int code);
// 404 "404 page not found".
void httpNotFound(ResponseWriter& w);
// Redirects to `url` with `code`; GET and HEAD get a short HTML body.
void httpRedirect(ResponseWriter& w, const HttpRequest& r, std::string_view url, int code);

// The Content-Security-Policy the listener puts on every answer that does
// not bring its own: resources from this site only, no plugins, no framing
// by any site, forms posting here only, and no inline script. A page passes
// the nonce it wrote into its inline <script> tags, which then may run;
// inline styles stay allowed (the layout's style attributes, the table
// sorter's <style>).
std::string contentSecurityPolicy(std::string_view scriptNonce = {});

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string htmlEscape(std::string_view s);
// Percent-decodes a path ("+" stays "+"); false on a malformed escape.
bool pathUnescape(std::string_view in, std::string& out);
// Percent-decodes a query component ("+" becomes a blank).
std::string queryUnescape(std::string_view in);
// Escapes a path for use in a URL (keeps "/" and unreserved characters).
std::string pathEscape(std::string_view s);

// Escapes one path segment: like pathEscape, and "/" too.
std::string pathSegmentEscape(std::string_view s);

// A path for a Location header: escaped (no control character, blank or
// backslash survives) and with one leading "/" only, so that it can never
// read as another host ("//host") or a scheme.
std::string redirectPath(std::string_view path);
// Percent-escapes control characters, blanks and bytes above 0x7e of an
// already encoded query, keeping everything else as it is.
std::string queryEscape(std::string_view rawQuery);
// True when every path segment of `name` is safe to join to a folder on
// disk: no NUL or other control character, no ".." segment.
bool safeFileName(std::string_view name);

// Cleans a URL path: one leading "/", "." and ".." elements and doubled
// slashes removed, a final "/" kept when the input had one.
std::string cleanURLPath(std::string_view p);

// The content type for a file name's extension, "" when unknown.
std::string_view contentTypeByExtension(std::string_view name);
// A content type guessed from the first bytes of a body.
std::string_view sniffContentType(std::string_view body);

// "Mon, 02 Jan 2006 15:04:05 GMT" for a Unix time.
std::string httpDate(int64_t unixSeconds);
// Reads the three HTTP date forms; false on failure.
bool parseHttpDate(std::string_view text, int64_t& unixSeconds);

}  // namespace tolvane
