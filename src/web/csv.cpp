/*
 * Builds CSV text in memory: writeRecord joins the results of field with commas and appends one
 * record to out_ per call.
 */
#include "web/csv.h"

namespace tolvane {

std::string CsvWriter::field(std::string_view f) {
  std::string v;
  if (!f.empty() && (f[0] == '=' || f[0] == '+' || f[0] == '-' || f[0] == '@')) v = "'";
  // Quoting looks at v, so =A,1 becomes "'=A,1".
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
