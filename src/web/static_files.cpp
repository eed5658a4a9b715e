/*
 * Answers HTTP requests for files from one of three read-only views: the bytes in the executable,
 * the same names read from disk, or the files under a folder. The handler made by fileServer
 * passes the route's path to serveFile, which cleans it, asks the view for stat and then
 * redirects, lists a directory, or reads the file and hands its bytes to serveContent.
 * serveContent settles conditions, content type and ranges, in that order, before it writes a
 * body. A view reports failure as an error whose kind picks 404, 403 or 500. The local view also
 * depends on the embedded set, which decides the names it accepts.
 */
#include "web/static_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "web/compress.h"
#include "web/embedded_files.h"

namespace tolvane {

namespace fs = std::filesystem;

const Error& ErrNotExist() {
  static const Error err("file does not exist");
  return err;
}

const Error& ErrEndOfList() {
  static const Error err("EOF");
  return err;
}

namespace {

const Error& ErrPermission() {
  static const Error err("permission denied");
  return err;
}

// Trailing slashes go first, so "/css/" gives "css", and "///" shrinks to "/" and gives "/". An
// empty path gives ".".
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The embedded set with its directories, built once.
class EmbeddedFS final : public FileSystem {
 public:
  // Relies on every key beginning with "/": the climb below finds each parent by cutting at the
  // last slash. Directories get size 0 and time 0, which the serving code reads as an unknown
  // time.
  EmbeddedFS() {
    // The root goes in first because it is what ends the climb for a file whose folders are all
    // new.
    entries_["/"] = Entry{{"/", 0, 0, true}, {}};
    for (size_t i = 0; i < embedded::kFileCount; ++i) {
      const auto& f = embedded::kFiles[i];
      std::string key = f.key;
      entries_[key] = Entry{{baseName(key), static_cast<int64_t>(f.size), f.modTime, false},
                            std::string_view(f.data, f.size)};
      // Register every parent directory and list the child in it.
      std::string child = key;
      // Climbs until it meets a directory that is already registered. For a first key
      // "/css/a.css", the file is listed in "/css"; that directory is new, so it gets an entry and
      // is itself listed in "/", which exists and stops the loop.
      while (true) {
        size_t slash = child.rfind('/');
        // A slash at position 0 means a direct child of the root, where substr would give an empty
        // name instead of "/".
        std::string parent = slash == 0 ? "/" : child.substr(0, slash);
        auto& list = listing_[parent];
        if (std::find(list.begin(), list.end(), child) == list.end()) list.push_back(child);
        if (entries_.contains(parent)) break;
        entries_[parent] = Entry{{baseName(parent), 0, 0, true}, {}};
        child = parent;
      }
    }
    // Children of one directory share the same prefix, so sorting full keys also sorts by base
    // name. list() depends on this order when it returns only the first entries.
    for (auto& [dir, list] : listing_) std::sort(list.begin(), list.end());
  }

  Result<FileInfo> stat(std::string_view name) const override {
    auto it = entries_.find(name);
    if (it == entries_.end()) return fail(wrap("open " + std::string(name), ErrNotExist()));
    return it->second.info;
  }

  Result<FileData> read(std::string_view name) const override {
    auto it = entries_.find(name);
    if (it == entries_.end()) return fail(wrap("open " + std::string(name), ErrNotExist()));
    if (it->second.info.isDir) return fail("read " + std::string(name) + ": is a directory");
    // Nothing is copied: the view points into the embedded data, so it stays valid after this
    // FileData is gone.
    return FileData{{}, it->second.bytes, false};
  }

  Result<std::vector<FileInfo>> readDir(std::string_view name) const override {
    return list(name, 0);
  }

  Result<std::vector<FileInfo>> list(std::string_view name, int count) const {
    auto it = listing_.find(name);
    if (it == listing_.end()) {
      // listing_ gets a directory when its first child is registered, so a name found only in
      // entries_ is treated as a file.
      if (entries_.contains(name))
        return fail("readdir " + std::string(name) + ": not a directory");
      return fail(wrap("readdir " + std::string(name), ErrNotExist()));
    }
    const auto& keys = it->second;
    if (keys.empty() && count > 0) return fail(ErrEndOfList());
    size_t n = keys.size();
    // With 3 entries, a count of 2 gives the first 2, while 0, -1 or 5 gives all 3.
    if (count > 0 && static_cast<size_t>(count) <= keys.size()) n = static_cast<size_t>(count);
    std::vector<FileInfo> out;
    for (size_t i = 0; i < n; ++i) out.push_back(entries_.at(keys[i]).info);
    return out;
  }

  // Compressed once per file: the set is part of the executable.
  std::string_view gzipped(std::string_view name) const override {
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.info.isDir) return {};
    // Held during the compression too, so simultaneous first requests for a file compress it once.
    // The price is that requests for other files' gzip forms wait meanwhile.
    std::lock_guard lock(gzipMu_);
    auto [kept, made] = gzipForms_.try_emplace(it->first);
    // A failed compression leaves an empty string in the map. Later calls find it, return empty
    // and do not try again. Once set here, a string is not written again, so the returned view can
    // be read without the lock.
    if (made && !gzipCompress(it->second.bytes, kept->second)) kept->second.clear();
    return kept->second;
  }

  // True for directories as well as files; LocalStaticFS uses it as its list of permitted names.
  bool known(std::string_view name) const { return entries_.contains(name); }

 private:
  // bytes is empty for a directory, so isDir, not the length, tells a directory from an empty
  // file.
  struct Entry {
    FileInfo info;
    std::string_view bytes;
  };
  // Transparent comparison: lookups by string_view make no temporary string.
  std::map<std::string, Entry, std::less<>> entries_;
  // Maps a directory to the full keys of its direct children, not their base names, so that list()
  // can look each one up in entries_.
  std::map<std::string, std::vector<std::string>, std::less<>> listing_;
  mutable std::mutex gzipMu_;
  // Never erased, so the forms handed out stay where they are.
  mutable std::map<std::string, std::string, std::less<>> gzipForms_;
};

// Built on the first call and never deleted, so views into it, and threads still serving at exit,
// do not meet a destroyed object.
const EmbeddedFS& theEmbeddedFS() {
  static const auto* instance = new EmbeddedFS();
  return *instance;
}

// Takes the error number as an argument, so callers must pass errno before another call can change
// it. ENOTDIR counts as not there: it is what the system reports for "a.css/b" when "a.css" is a
// file.
Error osError(std::string_view op, const fs::path& p, int err) {
  std::string label = fmt::format("{} {}", op, p.string());
  if (err == ENOENT || err == ENOTDIR) return wrap(label, ErrNotExist());
  if (err == EACCES || err == EPERM) return wrap(label, ErrPermission());
  return Error(fmt::format("{}: {}", label, std::generic_category().message(err)));
}

// p is the file examined; name only supplies the base name shown. ::stat follows symbolic links,
// so size, time and kind are those of the target. The time is cut to whole seconds, the resolution
// of HTTP dates.
Result<FileInfo> statPath(const fs::path& p, std::string_view name) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(osError("stat", p, errno));
  return FileInfo{baseName(name), static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec), S_ISDIR(st.st_mode)};
}

// Loads the whole file into memory, so the result owns its bytes. For an empty file the copy sets
// the fail bit on ss, not on in, so the check below passes and the content is empty.
Result<FileData> readPath(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(osError("open", p, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(osError("read", p, errno));
  FileData d;
  d.owned = std::move(ss).str();
  d.isOwned = true;
  return d;
}

Result<std::vector<FileInfo>> listPath(const fs::path& p) {
  std::error_code ec;
  std::vector<FileInfo> out;
  // The error_code forms report through ec instead of throwing. An error in opening or in
  // advancing ends the loop, and the check after it covers both.
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    auto info = statPath(e.path(), e.path().filename().string());
    // An entry that cannot be examined, such as a dangling link or a file removed meanwhile, is
    // left out and does not fail the listing.
    if (info) out.push_back(*info);
  }
  if (ec) return fail(osError("readdir", p, ec.value()));
  // directory_iterator gives no particular order, while readDir promises ascending names.
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

// Names of the embedded set, read from the disk copy.
class LocalStaticFS final : public FileSystem {
 public:
  explicit LocalStaticFS(fs::path root) : root_(std::move(root)) {}
  Result<FileInfo> stat(std::string_view name) const override {
    // The embedded set decides which names exist and the disk supplies the content. A file added
    // to the folder is therefore not found by name until it is also embedded.
    if (!theEmbeddedFS().known(name)) return fail(wrap("open " + std::string(name), ErrNotExist()));
    return statPath(path(name), name);
  }
  Result<FileData> read(std::string_view name) const override {
    if (!theEmbeddedFS().known(name)) return fail(wrap("open " + std::string(name), ErrNotExist()));
    return readPath(path(name));
  }
  Result<std::vector<FileInfo>> readDir(std::string_view name) const override {
    if (!theEmbeddedFS().known(name)) return fail(wrap("open " + std::string(name), ErrNotExist()));
    return listPath(path(name));
  }

 private:
  fs::path path(std::string_view name) const {
    // The leading "/" must go before joining: fs::path replaces the left side when the right side
    // is absolute, so "static" / "/css/a.css" would be "/css/a.css". The callers' known() check
    // also guarantees that name is not empty here.
    return name == "/" ? root_ : root_ / std::string(name.substr(1));
  }
  fs::path root_;
};

// Any file under a folder on disk. A name is joined to the folder only when
// it is clean (no control character, no ".." segment) and what it resolves
// to, symbolic links followed, stays inside the folder.
class DiskFS final : public FileSystem {
 public:
  explicit DiskFS(fs::path root) : root_(std::move(root)) {}
  Result<FileInfo> stat(std::string_view name) const override {
    auto p = path(name);
    if (!p) return fail(p.error());
    return statPath(*p, name);
  }
  Result<FileData> read(std::string_view name) const override {
    auto p = path(name);
    if (!p) return fail(p.error());
    return readPath(*p);
  }
  Result<std::vector<FileInfo>> readDir(std::string_view name) const override {
    auto p = path(name);
    if (!p) return fail(p.error());
    return listPath(*p);
  }

 private:
  // Turns a request name into a path on disk. A rejected name, a missing root and a target outside
  // the root all give the same not-there error, so the answer does not reveal which it was.
  Result<fs::path> path(std::string_view name) const {
    auto notThere = [&] { return fail(wrap("open " + std::string(name), ErrNotExist())); };
    if (!safeFileName(name)) return notThere();
    const std::string clean = cleanURLPath(name);
    const fs::path joined = clean == "/" ? root_ : root_ / clean.substr(1);
    std::error_code ec;
    // Resolved on every call, so a folder that is created or relinked while the program runs is
    // picked up without a restart.
    const fs::path root = fs::canonical(root_, ec);
    if (ec) return notThere();
    const fs::path real = fs::canonical(joined, ec);
    // Returning the unresolved path lets the caller's own stat or open produce the error, which
    // keeps a permission failure (403) distinct from a missing file (404).
    if (ec) return joined;  // not there (stat reports it) or unreadable
    // Inside means: the root's components are a prefix of the file's.
    auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    // Whole components are compared, not characters: with the root "/srv/web", the file
    // "/srv/web2/x" differs at "web2" and is refused, although its text begins the same way.
    if (r != root.end()) return notThere();
    return real;
  }
  fs::path root_;
};

// --- the file-server behaviour ---------------------------------------------

// A file name as a relative reference: escaped, and "./" in front when a
// ":" would make it read as a scheme ("javascript:x/").
std::string relativeRef(std::string_view name) {
  std::string ref = pathEscape(name);
  // find gives npos, larger than any position, when there is no "/", so a plain "a:b" also becomes
  // "./a:b". In "x/a:b" the slash comes first and nothing is added.
  if (size_t colon = ref.find(':'); colon != std::string::npos && ref.find('/') > colon)
    ref = "./" + ref;
  return ref;
}

// Redirects to a name relative to the request's folder (see relativeRef).
void localRedirect(ResponseWriter& w, const HttpRequest& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + queryEscape(r.rawQuery);
  // The client resolves a relative Location against the URL it asked for, so the redirect holds
  // under whatever prefix the handler is mounted.
  w.header().set("Location", std::move(target));
  w.writeHeader(301);
}

// Only a fixed text is sent. The error's own message can hold a path on disk and stays out of the
// answer.
void writeOpenError(ResponseWriter& w, const Error& err) {
  if (err.is(ErrNotExist())) return httpError(w, "404 page not found", 404);
  if (err.is(ErrPermission())) return httpError(w, "403 Forbidden", 403);
  httpError(w, "500 Internal Server Error", 500);
}

// Links are relative to the listing's own URL, which must therefore end in "/"; serveFile
// redirects first to ensure that. Each name is escaped for the URL and then for HTML, and a
// directory's "/" saves the client that redirect.
void dirList(ResponseWriter& w, const std::vector<FileInfo>& entries) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.isDir ? e.name + "/" : e.name;
    const std::string href = relativeRef(name);
    out += fmt::format("<a href=\"{}\">{}</a>\n", htmlEscape(href), htmlEscape(name));
  }
  out += "</pre>\n";
  w.write(out);
}

// None means the header is absent, unreadable or does not apply. Callers test only for False (not
// modified), so None and True both lead to a full answer.
enum class Cond { None, True, False };

bool isGetOrHead(const HttpRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond checkIfModifiedSince(const HttpRequest& r, int64_t modTime) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string ims = r.headers.get("If-Modified-Since");
  if (ims.empty() || modTime <= 0) return Cond::None;
  int64_t t = 0;
  if (!parseHttpDate(ims, t)) return Cond::None;
  // Both sides are whole seconds and equality counts as unchanged: a file time of 1000 against a
  // header time of 1000 gives False, against 999 gives True.
  return modTime <= t ? Cond::False : Cond::True;
}

// A 304 has no body, so the headers that describe one are removed before the status is written.
// Last-Modified, if set, stays.
void writeNotModified(ResponseWriter& w) {
  w.header().del("Content-Type");
  w.header().del("Content-Length");
  w.header().del("Content-Encoding");
  w.writeHeader(304);
}

// One range resolved against the file's size. parseRange keeps start + length within the size,
// which the substr calls in serveContent rely on.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Parses a Range header; false when it is malformed or unsatisfiable.
bool parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return false;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view ra = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    while (!ra.empty() && (ra.front() == ' ' || ra.front() == '\t')) ra.remove_prefix(1);
    while (!ra.empty() && (ra.back() == ' ' || ra.back() == '\t')) ra.remove_suffix(1);
    // Empty list items are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view a = ra.substr(0, dash), b = ra.substr(dash + 1);
    auto toInt = [](std::string_view t, int64_t& v) {
      // Eighteen digits always fit in int64_t, so the loop cannot overflow; longer numbers are
      // refused. Signs fail the digit check.
      if (t.empty() || t.size() > 18) return false;
      v = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
      }
      return true;
    };
    ByteRange r;
    // No first number means the last n bytes: for a size of 1000, "-200" gives start 800 and
    // length 200. An n above the size is cut to the whole file.
    if (a.empty()) {
      int64_t n = 0;
      if (!toInt(b, n)) return false;
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t i = 0;
      if (!toInt(a, i)) return false;
      if (i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = i;
      if (b.empty()) {
        r.length = size - i;
      } else {
        int64_t j = 0;
        if (!toInt(b, j) || i > j) return false;
        // The end is inclusive and may lie past the file: for a size of 100, "90-200" becomes 90
        // to 99, a length of 10.
        if (j >= size) j = size - 1;
        r.length = j - i + 1;
      }
    }
    out.push_back(r);
  }
  // Ranges past the end matter only when nothing else is left. For a size of 100, "bytes=0-9,200-"
  // succeeds with one range and "bytes=200-" fails. A bare "bytes=" succeeds with none, and the
  // whole file is sent.
  if (noOverlap && out.empty()) return false;
  return true;
}

// Four 32-bit draws of eight hex digits each give 32 characters, so the boundary is very unlikely
// to occur inside the file's bytes.
std::string randomBoundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

// content must stay alive for the whole call, and name must be its cleaned name in fsys, because
// the gzip form is looked up by that name.
void serveContent(ResponseWriter& w, const HttpRequest& r, const FileSystem& fsys,
                  std::string_view name, int64_t modTime, std::string_view content) {
  const int64_t size = static_cast<int64_t>(content.size());
  // Set before the conditions are checked, so that 304 and 412 answers carry it too.
  if (modTime > 0) w.header().set("Last-Modified", httpDate(modTime));

  // Preconditions. The files carry no entity tag, so If-Match never holds
  // and If-None-Match holds unless it is "*".
  if (r.headers.has("If-Match")) {
    w.writeHeader(412);
    return;
  }
  if (std::string ius = r.headers.get("If-Unmodified-Since"); !ius.empty() && modTime > 0) {
    int64_t t = 0;
    if (parseHttpDate(ius, t) && modTime > t) {
      w.writeHeader(412);
      return;
    }
  }
  // Once If-None-Match is present, If-Modified-Since is not consulted, even when the tag matches
  // nothing; a client that sends both gets the content.
  if (std::string inm = r.headers.get("If-None-Match"); !inm.empty()) {
    if (inm == "*") {
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      return;
    }
  } else if (checkIfModifiedSince(r, modTime) == Cond::False) {
    writeNotModified(w);
    return;
  }
  std::string rangeHeader = r.headers.get("Range");
  if (!rangeHeader.empty() && isGetOrHead(r)) {
    if (std::string ir = r.headers.get("If-Range"); !ir.empty()) {
      int64_t t = 0;
      // The range is honoured only if the file still has exactly the date the client holds;
      // otherwise the whole file is sent, so that parts of two versions are not joined. An entity
      // tag does not parse as a date and also drops the range.
      if (!(parseHttpDate(ir, t) && modTime > 0 && t == modTime)) rangeHeader.clear();
    }
  } else {
    rangeHeader.clear();
  }

  std::string ctype(contentTypeByExtension(name));
  // Only an extension without a known type leads to a look at the content, at most its first 512
  // bytes.
  if (ctype.empty()) ctype = sniffContentType(content.substr(0, 512));
  if (!w.header().has("Content-Type")) w.header().set("Content-Type", ctype);

  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    if (!parseRange(rangeHeader, size, ranges)) {
      w.header().set("Content-Range", fmt::format("bytes */{}", size));
      httpError(w, "invalid range: failed to overlap", 416);
      return;
    }
    int64_t sum = 0;
    for (const auto& br : ranges) sum += br.length;
    // Ranges that together exceed the file, such as "0-99,0-99" of 100 bytes, would cost more than
    // the file itself, so it is sent whole with 200.
    if (sum > size) ranges.clear();
  }
  w.header().set("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const auto& br = ranges[0];
    w.header().set("Content-Range",
                   fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    w.writeHeader(206);
    w.write(content.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length)));
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = randomBoundary();
    std::string body;
    for (const auto& br : ranges) {
      // Each part starts with its own boundary line and headers, then a blank line and the bytes.
      // The parts carry the file's type because the answer's Content-Type becomes the multipart
      // one below.
      body += fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                          boundary, br.start, br.start + br.length - 1, size, ctype);
      body.append(content.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length)));
    }
    body += fmt::format("\r\n--{}--\r\n", boundary);
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.writeHeader(206);
    w.write(body);
    return;
  }
  // A whole text file the listener would compress: the view's kept gzip
  // form, when it has one, instead of compressing the same bytes again.
  if (content.size() >= kMinCompressSize && compressibleType(w.header().get("Content-Type")) &&
      acceptsGzip(r.headers.get("Accept-Encoding"))) {
    // Only whole answers get this far, since ranges count uncompressed bytes. Views that read from
    // disk return empty here and fall through to the plain bytes.
    if (const std::string_view packed = fsys.gzipped(name); !packed.empty()) {
      varyOnAcceptEncoding(w.header());
      w.header().set("Content-Encoding", "gzip");
      w.writeHeader(200);
      w.write(packed);
      return;
    }
  }
  w.writeHeader(200);
  w.write(content);
}

}  // namespace

std::shared_ptr<const FileSystem> embeddedFS() {
  // The deleter does nothing because the set is never freed; the shared_ptr only gives it the same
  // type as the other views.
  static const std::shared_ptr<const FileSystem> instance(&theEmbeddedFS(),
                                                          [](const FileSystem*) {});
  return instance;
}

std::shared_ptr<const FileSystem> localStaticFS(fs::path root) {
  return std::make_shared<LocalStaticFS>(std::move(root));
}

std::shared_ptr<const FileSystem> diskFS(fs::path root) {
  return std::make_shared<DiskFS>(std::move(root));
}

Result<std::vector<FileInfo>> readEmbeddedDir(std::string_view name, int count) {
  return theEmbeddedFS().list(cleanURLPath(name), count);
}

Result<std::string> FSByte(bool useLocal, std::string_view name) {
  const std::string clean = cleanURLPath(name);
  // The temporary view may vanish after this statement: bytes read from disk are owned by data,
  // and embedded ones last as long as the process.
  Result<FileData> data =
      useLocal ? LocalStaticFS("static").read(clean) : theEmbeddedFS().read(clean);
  if (!data) return fail(data.error());
  return std::string(data->bytes());
}

void serveFile(ResponseWriter& w, const HttpRequest& r, const FileSystem& fsys,
               std::string_view upathIn) {
  std::string upath(upathIn);
  if (upath.empty() || upath[0] != '/') upath.insert(upath.begin(), '/');

  std::string name = cleanURLPath(upath);
  // upath keeps its final "/" to decide on the redirects below, while name loses it because the
  // views' keys have none.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  auto info = fsys.stat(name);
  if (!info) return writeOpenError(w, info.error());

  if (info->isDir) {
    // A request for "/css" is sent to "css/", which the client resolves beside the current name.
    // Without the final "/", the listing's relative links would point into the parent folder.
    if (!upath.ends_with('/')) return localRedirect(w, r, relativeRef(baseName(upath)) + "/");
    if (checkIfModifiedSince(r, info->modTime) == Cond::False) return writeNotModified(w);
    if (info->modTime > 0) w.header().set("Last-Modified", httpDate(info->modTime));
    auto entries = fsys.readDir(name);
    if (!entries) return httpError(w, "Error reading directory", 500);
    return dirList(w, *entries);
  }
  // A file asked for as "/css/a.css/" is sent to "../a.css". The leading "../" already keeps a ":"
  // in the name from reading as a scheme, so relativeRef is not needed.
  if (upath.ends_with('/')) return localRedirect(w, r, "../" + pathEscape(baseName(upath)));
  auto data = fsys.read(name);
  // The file can vanish or become unreadable between stat and read, so the error is checked again.
  if (!data) return writeOpenError(w, data.error());
  serveContent(w, r, fsys, name, info->modTime, data->bytes());
}

// The handler shares ownership of the view, which therefore lives as long as any copy of the
// handler. The route must name its path parameter "filepath".
Handler fileServer(std::shared_ptr<const FileSystem> fsys) {
  return [fsys = std::move(fsys)](ResponseWriter& w, const HttpRequest& r, const Params& ps) {
    serveFile(w, r, *fsys, ps.ByName("filepath"));
  };
}

}  // namespace tolvane
