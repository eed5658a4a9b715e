#pragma once
// A small CSV writer: fields separated by ",", records ended by CR LF, a
// field quoted (quotes doubled) when it holds a comma, a quote, CR or LF.
// A field that begins with "=", "+", "-", "@", a tab or a carriage return
// and is not a plain number (-1.5 stays a number) gets a leading "'" so that
// a spreadsheet opening the file shows it as text instead of running it as
// a formula.

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class CsvWriter {
 public:
  void writeRecord(const std::vector<std::string>& fields);
  const std::string& str() const { return out_; }

  // One field as written (neutralised and quoted when needed).
  static std::string field(std::string_view f);

 private:
  std::string out_;
};

}  // namespace tolvane
