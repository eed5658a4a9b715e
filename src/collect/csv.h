#pragma once
// A small reader for the comma-separated files the program accepts from
// administrators (config/waits.txt, servers.txt): "," between fields, lines
// whose first character is "#" are comments, blank lines are skipped, white
// space at the start of each field is dropped (trailing white space stays),
// rows may have any number of fields, and a field enclosed in double quotes
// may hold commas, line breaks and doubled quotes standing for one. A quote
// inside an unquoted field, or a quoted field that is not closed properly,
// makes the row malformed; the reader reports it and goes on with the next
// line. CR LF line ends read as LF.
//
// Reader is not thread-safe; use one per file.

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace tolvane::csv {

struct ReadResult {
  enum class Kind {
    Row,      // fields holds the row
    End,      // end of the input
    BadRow,   // a malformed row (err names the line); the next read goes on
    IoError,  // the input itself failed (err)
  };
  Kind kind = Kind::End;
  std::vector<std::string> fields;
  std::optional<Error> err;
};

class Reader {
 public:
  explicit Reader(std::istream& in) : in_(in) {}

  ReadResult read();

 private:
  // Reads one physical line without its line end; false at the end.
  bool readLine(std::string& line);

  std::istream& in_;
  int line_ = 0;  // number of the last line read, from 1
  bool ioFailed_ = false;
};

}  // namespace tolvane::csv
