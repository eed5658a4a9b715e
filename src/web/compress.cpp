#include "web/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tolvane {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The quality of one Accept-Encoding element's parameters ("q=0.5"); 1
// when absent, 0 when malformed.
double quality(std::string_view params) {
  double q = 1;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const size_t eq = p.find('=');
    if (eq == std::string_view::npos || !iequals(trim(p.substr(0, eq)), "q")) continue;
    const std::string_view v = trim(p.substr(eq + 1));
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
    if (ec != std::errc() || end != v.data() + v.size() || q < 0) return 0;
  }
  return q;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  double gzip = -1, star = -1;  // -1: not named
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    const std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : quality(item.substr(semi + 1));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip"))
      gzip = std::max(gzip, q);
    else if (coding == "*")
      star = std::max(star, q);
  }
  if (gzip >= 0) return gzip > 0;
  return star > 0;
}

bool compressibleType(std::string_view contentType) {
  const std::string t = lower(trim(contentType.substr(0, contentType.find(';'))));
  if (t.starts_with("text/")) return true;
  if (t.ends_with("+json") || t.ends_with("+xml")) return true;  // image/svg+xml too
  return t == "application/json" || t == "application/javascript" ||
         t == "application/x-javascript" || t == "application/xml" || t == "application/x-ndjson" ||
         t == "application/manifest+json";
}

bool gzipCompress(std::string_view in, std::string& out) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  out.resize(written);
  return true;
}

void compressAnswer(const HttpRequest& r, ResponseWriter& w) {
  const int status = w.status();
  if (status < 200 || status == 204 || status == 206 || status == 304) return;
  if (w.body().empty()) return;
  Headers& h = w.header();
  if (h.has("Content-Encoding") || h.has("Content-Range")) return;
  if (!h.has("Content-Type")) h.set("Content-Type", std::string(sniffContentType(w.body())));
  if (!compressibleType(h.get("Content-Type"))) return;
  if (w.body().size() < kMinCompressSize) return;
  // The answer depends on Accept-Encoding from here on, whatever this
  // request sent.
  const std::string vary = h.get("Vary");
  if (vary.empty())
    h.set("Vary", "Accept-Encoding");
  else if (lower(vary).find("accept-encoding") == std::string::npos && vary != "*")
    h.set("Vary", vary + ", Accept-Encoding");
  if (!acceptsGzip(r.headers.get("Accept-Encoding"))) return;
  // The body is far below 4 GiB (the request and page sizes see to that);
  // zlib's single-call form counts in 32 bits.
  if (w.body().size() > 0xFFFFFFFFu / 2) return;
  std::string packed;
  if (!gzipCompress(w.body(), packed)) return;
  w.mutableBody() = std::move(packed);
  h.set("Content-Encoding", "gzip");
}

}  // namespace tolvane
