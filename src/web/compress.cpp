#include "web/compress.h"

#include <libdeflate.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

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

namespace {

// libdeflate at level 6: on the 1.1 MB home page of 1,000 servers it gives
// 30.7 KB in 2.1 ms of CPU where zlib's default gives 33.2 KB in 3.5 ms
// (bench/bench_web_home prints the figure).
constexpr int kGzipLevel = 6;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// Compressors are reused (each holds a few hundred KB of tables); a few
// idle ones are kept, more are freed after use.
class CompressorPool {
 public:
  Compressor take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Compressor c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return Compressor(libdeflate_alloc_compressor(kGzipLevel));
  }
  void give(Compressor c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kKept) idle_.push_back(std::move(c));
  }

 private:
  static constexpr size_t kKept = 4;
  std::mutex mu_;
  std::vector<Compressor> idle_;
};

CompressorPool& compressors() {
  static CompressorPool pool;
  return pool;
}

}  // namespace

bool gzipCompress(std::string_view in, std::string& out) {
  Compressor c = compressors().take();
  if (!c) return false;
  out.resize(libdeflate_gzip_compress_bound(c.get(), in.size()));
  const size_t written =
      libdeflate_gzip_compress(c.get(), in.data(), in.size(), out.data(), out.size());
  compressors().give(std::move(c));
  if (written == 0) return false;
  out.resize(written);
  return true;
}

void varyOnAcceptEncoding(Headers& h) {
  const std::string vary = h.get("Vary");
  if (vary.empty())
    h.set("Vary", "Accept-Encoding");
  else if (lower(vary).find("accept-encoding") == std::string::npos && vary != "*")
    h.set("Vary", vary + ", Accept-Encoding");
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
  varyOnAcceptEncoding(h);
  if (!acceptsGzip(r.headers.get("Accept-Encoding"))) return;
  // The body is far below 4 GiB (the request and page sizes see to that);
  // the gzip trailer counts the size in 32 bits.
  if (w.body().size() > 0xFFFFFFFFu / 2) return;
  std::string packed;
  if (!gzipCompress(w.body(), packed)) return;
  w.replaceBody(std::move(packed));
  h.set("Content-Encoding", "gzip");
}

}  // namespace tolvane
