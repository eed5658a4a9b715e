// libFuzzer target: the CSV reader behind the server import and waits.txt.
// Every read ends (a row, a bad row, or the end) and the reader always
// reaches the end. Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "collect/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  csv::Reader reader(in);
  size_t fieldBytes = 0;
  for (size_t reads = 0;; ++reads) {
    if (reads > size + 2) std::abort();  // each read consumes at least one line
    csv::ReadResult r = reader.read();
    if (r.kind == csv::ReadResult::Kind::End || r.kind == csv::ReadResult::Kind::IoError) break;
    if (r.kind == csv::ReadResult::Kind::BadRow && !r.err) std::abort();
    for (const auto& f : r.fields) fieldBytes += f.size();
  }
  if (fieldBytes > size) std::abort();  // fields never hold more than the input
  return 0;
}
