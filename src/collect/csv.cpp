/*
 * Turns a text stream into rows of fields, one record per call of Reader::read. read pulls
 * physical lines through readLine, which keeps the line count and the failure flag that read needs
 * for its results and error texts. A record is one line unless a quoted field carries it over
 * more. When a row is malformed the rest of the current line is dropped, so the next call starts
 * on a fresh line.
 */
#include "collect/csv.h"

#include <fmt/format.h>

namespace tolvane::csv {
namespace {

constexpr const char* kBareQuote = "bare \" in non-quoted-field";
constexpr const char* kQuote = "extraneous or missing \" in quoted-field";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

bool allBlank(const std::string& s) {
  for (char c : s)
    if (!isBlank(c)) return false;
  return true;
}

// The column counts bytes from 1. The record's first line is named as well when a quoted field has
// carried the parse to a later line.
ReadResult parseError(int recordLine, int line, size_t column, const char* what) {
  ReadResult r;
  r.kind = ReadResult::Kind::BadRow;
  if (recordLine != line) {
    r.err = Error(fmt::format("record on line {}: parse error on line {}, column {}: {}",
                              recordLine, line, column, what));
  } else {
    r.err = Error(fmt::format("parse error on line {}, column {}: {}", line, column, what));
  }
  return r;
}

ReadResult ioError(int line) {
  ReadResult r;
  r.kind = ReadResult::Kind::IoError;
  r.err = Error("read error on line " + std::to_string(line));
  return r;
}

}  // namespace

bool Reader::readLine(std::string& line) {
  line.clear();
  if (!std::getline(in_, line)) {
    // A plain end of input makes getline fail too; only the bad bit marks a broken stream.
    if (in_.bad()) ioFailed_ = true;
    return false;
  }
  ++line_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

ReadResult Reader::read() {
  std::string cur;
  for (;;) {
    if (!readLine(cur)) return ioFailed_ ? ioError(line_ + 1) : ReadResult{};
    if (cur.empty() || cur[0] == '#' || allBlank(cur)) continue;
    break;
  }
  const int recordLine = line_;
  ReadResult out;
  out.kind = ReadResult::Kind::Row;
  size_t pos = 0;
  for (;;) {
    while (pos < cur.size() && isBlank(cur[pos])) ++pos;
    // At the end of the line this branch adds an empty field: for "a," pos is 2, equal to the
    // size, and the row becomes "a" and "".
    if (pos >= cur.size() || cur[pos] != '"') {
      size_t end = cur.find(',', pos);
      std::string field = cur.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (size_t q = field.find('"'); q != std::string::npos) {
        return parseError(recordLine, line_, pos + q + 1, kBareQuote);
      }
      out.fields.push_back(std::move(field));
      if (end == std::string::npos) return out;
      pos = end + 1;
      continue;
    }
    // A quoted field, possibly spanning lines.
    ++pos;
    std::string field;
    for (;;) {
      size_t q = cur.find('"', pos);
      if (q == std::string::npos) {
        field.append(cur, pos, std::string::npos);
        field.push_back('\n');
        if (!readLine(cur)) {
          if (ioFailed_) return ioError(line_ + 1);
          // No further line was read, so line_ is still the last one. The column comes from the
          // text gathered so far: abc and its line break are 4 bytes, which gives column 5.
          return parseError(recordLine, line_, field.size() + 1, kQuote);
        }
        pos = 0;
        continue;
      }
      field.append(cur, pos, q - pos);
      if (q + 1 < cur.size() && cur[q + 1] == '"') {
        field.push_back('"');
        pos = q + 2;
        continue;
      }
      if (q + 1 == cur.size()) {
        out.fields.push_back(std::move(field));
        return out;
      }
      if (cur[q + 1] == ',') {
        out.fields.push_back(std::move(field));
        pos = q + 2;
        break;
      }
      // Text follows the closing quote: in "a"b that quote has index 2, so column 4 names the b.
      return parseError(recordLine, line_, q + 2, kQuote);
    }
  }
}

}  // namespace tolvane::csv
