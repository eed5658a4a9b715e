#pragma once
// The web files: the set compiled into the executable, its copy on disk, the
// highcharts folder, and the file-server handler that serves any of them.
//
// The embedded set holds every file under "/css", "/fonts", "/img", "/js"
// and "/templates" with its size and modification time; the directories are
// derived from the file keys. The local view serves the same names from the
// disk copy under "static/" relative to the working folder. All views are
// immutable after creation (the embedded set keeps each text file's gzip
// form once made) and safe to use from any number of threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "web/http.h"

namespace tolvane {

struct FileInfo {
  std::string name;     // base name ("tolvane.css"; "/" for the root)
  int64_t size = 0;     // bytes
  int64_t modTime = 0;  // seconds since 1970; 0 when unknown
  bool isDir = false;
};

// File bytes: borrowed from the executable's read-only data, or owned.
struct FileData {
  std::string owned;
  std::string_view borrowed;
  bool isOwned = false;
  std::string_view bytes() const { return isOwned ? std::string_view(owned) : borrowed; }
};

// A read-only tree of files addressed by cleaned paths beginning with "/".
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<FileInfo> stat(std::string_view name) const = 0;
  virtual Result<FileData> read(std::string_view name) const = 0;
  // The entries of a directory in ascending name order.
  virtual Result<std::vector<FileInfo>> readDir(std::string_view name) const = 0;
  // The gzip form of a file whose bytes never change, made on the first
  // call and kept; empty when the view keeps none (files read from disk)
  // or compression failed.
  virtual std::string_view gzipped(std::string_view name) const {
    (void)name;
    return {};
  }
};

// The error of a name that is not there (compare with is()).
const Error& ErrNotExist();
// The error of a directory listing that has no more entries.
const Error& ErrEndOfList();

// The embedded set (one instance for the process).
std::shared_ptr<const FileSystem> embeddedFS();
// The names of the embedded set read from disk under `root` ("static").
std::shared_ptr<const FileSystem> localStaticFS(std::filesystem::path root = "static");
// Any file under `root` on disk, read on every request (the highcharts
// folder); a missing root answers every name with ErrNotExist.
std::shared_ptr<const FileSystem> diskFS(std::filesystem::path root);

// Lists an embedded directory: a count of zero or less, or larger than the
// number of entries, gives all entries; otherwise the first `count`. An empty
// directory with a positive count gives ErrEndOfList. A file, or a name that
// is not an embedded directory, fails.
Result<std::vector<FileInfo>> readEmbeddedDir(std::string_view name, int count);

// The content of one file of the set by its key ("/templates/base.html").
// With useLocal off the embedded bytes; with it on the same name read from
// "static/" + key relative to the working folder (only known names).
Result<std::string> FSByte(bool useLocal, std::string_view name);

// Serves the file named by the route parameter "filepath" from `fs` with the
// usual file-server behaviour: content type by extension, Last-Modified,
// conditional and range requests, directory listings (always a listing: an
// "index.html" in a directory is served only by its own name, so every file
// of the set stays reachable), and a redirect of a directory named without
// its final "/".
Handler fileServer(std::shared_ptr<const FileSystem> fs);

// The file-server behaviour for one path (used by fileServer).
void serveFile(ResponseWriter& w, const HttpRequest& r, const FileSystem& fs,
               std::string_view upath);

}  // namespace tolvane
