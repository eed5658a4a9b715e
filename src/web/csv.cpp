#include "web/csv.h"

namespace tolvane {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as a spreadsheet reads one: an optional sign, digits
// with at most one point (at least one digit), an optional exponent.
bool isPlainNumber(std::string_view f) {
  size_t i = 0;
  if (i < f.size() && (f[i] == '+' || f[i] == '-')) ++i;
  size_t digits = 0;
  while (i < f.size() && isDigit(f[i])) ++i, ++digits;
  if (i < f.size() && f[i] == '.') {
    ++i;
    while (i < f.size() && isDigit(f[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < f.size() && (f[i] == 'e' || f[i] == 'E')) {
    ++i;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) ++i;
    const size_t start = i;
    while (i < f.size() && isDigit(f[i])) ++i;
    if (i == start) return false;
  }
  return i == f.size();
}

// A first character a spreadsheet may take as the start of a formula.
bool startsFormula(std::string_view f) {
  if (f.empty()) return false;
  switch (f[0]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return !isPlainNumber(f);
    default:
      return false;
  }
}

}  // namespace

std::string CsvWriter::field(std::string_view f) {
  std::string v;
  if (startsFormula(f)) v = "'";
  v += f;
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

void CsvWriter::writeRecord(const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out_ += ',';
    out_ += field(fields[i]);
  }
  out_ += "\r\n";
}

}  // namespace tolvane
