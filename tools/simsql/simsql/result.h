#pragma once
// Result values a statement handler returns: result sets with typed columns,
// row counts, and errors. The TDS layer encodes them; handlers never see bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/time.h"

namespace tolvane::simsql {

enum class SqlType {
  NVarChar,  // NVARCHAR(size); size 0 or > 4000 means NVARCHAR(MAX)
  VarChar,   // VARCHAR(size), Latin-1 bytes
  Int,
  BigInt,
  SmallInt,
  TinyInt,
  Bit,
  Float,
  DateTime,
  DateTime2,       // scale 7
  DateTimeOffset,  // scale 7
  VarBinary,       // size 0 or > 8000 means VARBINARY(MAX)
  UniqueIdentifier,
  Decimal,  // DECIMAL(18, scale); value given as double or int64
};

struct Column {
  std::string name;
  SqlType type = SqlType::NVarChar;
  int size = 128;  // characters for NVARCHAR/VARCHAR, bytes for VARBINARY, scale for DECIMAL
};

// An instant shown in a zone: DATETIME/DATETIME2 columns carry the wall clock
// of `at` shifted by `offsetMinutes`; DATETIMEOFFSET carries both.
struct Timestamp {
  Time at;
  int16_t offsetMinutes = 0;
};

using Guid = std::array<uint8_t, 16>;  // in text order (as printed)
using Bytes = std::vector<uint8_t>;

// NULL, integer, float, bool, text (UTF-8), bytes, time, guid.
using Cell =
    std::variant<std::monostate, int64_t, double, bool, std::string, Bytes, Timestamp, Guid>;

struct ResultSet {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
};

// A server error message (ERROR token) ending the reply.
struct SqlError {
  int32_t number = 50000;
  uint8_t state = 1;
  uint8_t severity = 16;
  std::string message;
};

// What a statement produces: result sets (each followed by a DONE with the row
// count unless `noCount`), an optional row count for a data-changing
// statement, and an optional error after the result sets.
struct Reply {
  std::vector<ResultSet> results;
  std::optional<int64_t> rowsAffected;  // DONE(COUNT) without a result set
  bool noCount = false;
  std::optional<SqlError> error;

  static Reply table(ResultSet rs) {
    Reply r;
    r.results.push_back(std::move(rs));
    return r;
  }
  static Reply fail(SqlError e) {
    Reply r;
    r.error = std::move(e);
    return r;
  }
  // One row, one column.
  static Reply scalar(Column c, Cell v) {
    ResultSet rs;
    rs.columns.push_back(std::move(c));
    rs.rows.push_back({std::move(v)});
    return table(std::move(rs));
  }
};

}  // namespace tolvane::simsql
