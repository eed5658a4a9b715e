/*
 * Runs the reader over in-memory texts and compares the rows and error texts with a table of
 * cases. readAll calls read until the end of the input and goes on after a malformed row, so the
 * cases also show where reading resumes.
 */
#include "collect/csv.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tolvane::csv {
namespace {

// Rows and errors are kept apart, so the order between a good row and an error is not checked.
struct Got {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> errors;
};

Got readAll(const std::string& text) {
  std::istringstream in(text);
  Reader r(in);
  Got got;
  for (;;) {
    auto res = r.read();
    if (res.kind == ReadResult::Kind::End) break;
    if (res.kind == ReadResult::Kind::Row) got.rows.push_back(res.fields);
    if (res.kind == ReadResult::Kind::BadRow) got.errors.push_back(res.err->text());
    // The reader's failure flag stays set and each further read would give IoError again, so the
    // loop must stop here.
    if (res.kind == ReadResult::Kind::IoError) {
      got.errors.push_back("io");
      break;
    }
  }
  return got;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(CsvReader, Rows) {
  struct Case {
    std::string name, text;
    Rows rows;
    std::vector<std::string> errors;
  };
  // Columns in the expected errors count from 1: in bad"row the quote has index 3, so column 4.
  // The unterminated abc is reported at column 5, its length with the line break plus 1.
  const std::vector<Case> cases = {
      {"plain and any field count",
       "SQL01\nSQL02\\INST, Web, \"prod, web\"\n",
       {{"SQL01"}, {"SQL02\\INST", "Web", "prod, web"}},
       {}},
      {"comments blanks crlf", "# head\r\n\r\n  \r\nA,B \r\n#x,y\r\n", {{"A", "B "}}, {}},
      {"comment only when first char", " #x\n", {{"#x"}}, {}},
      {"trailing empty field", "a,\n", {{"a", ""}}, {}},
      {"quoted with doubled quotes and line break",
       "\"a \"\"b\"\"\nc\",d\ne\n",
       {{"a \"b\"\nc", "d"}, {"e"}},
       {}},
      {"bare quote skips only that row",
       "ok\nbad\"row,x\nnext\n",
       {{"ok"}, {"next"}},
       {"parse error on line 2, column 4: bare \" in non-quoted-field"}},
      {"text after closing quote",
       "\"a\"b\nz\n",
       {{"z"}},
       {"parse error on line 1, column 4: extraneous or missing \" in quoted-field"}},
      {"unterminated quote",
       "x\n\"abc\n",
       {{"x"}},
       {"parse error on line 2, column 5: extraneous or missing \" in "
        "quoted-field"}},
      {"no final line end", "a,b", {{"a", "b"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Got got = readAll(c.text);
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ(got.errors, c.errors);
  }
}

}  // namespace
}  // namespace tolvane::csv
