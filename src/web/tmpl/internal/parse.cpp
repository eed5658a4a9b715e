// Lexer and parser of the template dialect.

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "web/tmpl/internal/ast.h"
#include "web/tmpl/internal/util.h"

namespace tolvane::tmpl::internal {

// Turns template source into a File of syntax trees by lexing, parsing and then numbering names.
// parseFile() is the cached way in; on a miss parseUncached() copies the text into a File, Lexer
// cuts it into tokens, Parser builds the trees by recursive descent, and internNames() fills in
// the name numbers before the File is handed out as const. Tokens are views into the File's text,
// so that text must not change while parsing runs. Bad input is reported by throwing ParseError
// with a byte offset, which where() turns into a line and a byte column, both counted from 1.
std::string File::where(uint32_t pos) const {
  int line = 1;
  int col = 1;
  for (uint32_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("{}:{}:{}", name, line, col);
}

namespace {

// Space is a token of its own because spacing carries meaning: ".a .b" is two operands, ".a.b" is
// one.
enum class Tok : uint8_t {
  Text,
  Left,
  Right,
  Space,
  Ident,
  Keyword,
  Field,
  Variable,
  Dot,
  String,
  RawString,
  Char,
  Number,
  Bool,
  Nil,
  Pipe,
  LParen,
  RParen,
  Declare,
  Assign,
  Comma,
  Comment,
  Eof,
};

// pos is a byte offset into the source; val is a view of the source, delimiters and quotes
// included, so nodes copy what they keep.
struct Token {
  Tok type;
  uint32_t pos;
  std::string_view val;
};

// Thrown by Lexer and Parser and caught in parseUncached(), so neither has to pass failures up
// through its return values.
struct ParseError {
  uint32_t pos;
  std::string msg;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, which lets UTF-8 names through without decoding them.
bool isAlnum(char c) {
  return c == '_' || std::isalnum(static_cast<unsigned char>(c)) ||
         (static_cast<unsigned char>(c) >= 0x80);
}

// Matched against a whole word, so "iffy" stays an identifier.
const char* const kKeywords[] = {"block", "break", "continue", "define",   "else",
                                 "end",   "if",    "range",    "template", "with"};

// Alternates between plain text and actions: run() finds each "{{" and lexAction() consumes up to
// and including its right delimiter. Good for one run, since the token vector is moved out at the
// end.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // Tokenises the whole input; throws ParseError.
  std::vector<Token> run() {
    size_t i = 0;
    bool trimNext = false;
    while (i < in_.size()) {
      size_t open = in_.find("{{", i);
      size_t textEnd = open == std::string_view::npos ? in_.size() : open;
      size_t textStart = i;
      bool trimLeft = false;
      // "{{-" trims only when a space follows it; without the space, as in "{{-3}}", the minus
      // belongs to a number.
      if (open != std::string_view::npos && open + 3 < in_.size() && in_[open + 2] == '-' &&
          isSpace(in_[open + 3])) {
        trimLeft = true;
      }
      // Both trims work on the same range and stop when it is empty, so text that is all spaces
      // between "-}}" and "{{-" shrinks to nothing and yields no token. In "a {{- 1 -}} b" the
      // texts become "a" and "b".
      size_t a = textStart, b = textEnd;
      if (trimNext)
        while (a < b && isSpace(in_[a])) ++a;
      if (trimLeft)
        while (b > a && isSpace(in_[b - 1])) --b;
      if (b > a) out_.push_back({Tok::Text, static_cast<uint32_t>(a), in_.substr(a, b - a)});
      trimNext = false;
      if (open == std::string_view::npos) break;
      // Returns the index just past the right delimiter, and sets trimNext if that delimiter asks
      // for the following text to be trimmed.
      i = lexAction(open, trimLeft, trimNext);
    }
    // The parser relies on this closing Eof: it is the token that next() will not move past.
    out_.push_back({Tok::Eof, static_cast<uint32_t>(in_.size()), {}});
    return std::move(out_);
  }

 private:
  [[noreturn]] void error(size_t pos, std::string msg) {
    throw ParseError{static_cast<uint32_t>(pos), std::move(msg)};
  }
  void emit(Tok t, size_t start, size_t end) {
    out_.push_back({t, static_cast<uint32_t>(start), in_.substr(start, end - start)});
  }
  // At a right delimiter (possibly " -}}")? Returns its length, 0 if none.
  size_t atRight(size_t i, bool& trim) const {
    if (in_.substr(i).starts_with("}}")) {
      trim = false;
      return 2;
    }
    // The trimming form is four characters long, one space and then "-}}". The caller must pass an
    // index inside the input, as in_[i] is read here.
    if (isSpace(in_[i]) && in_.substr(i + 1).starts_with("-}}")) {
      trim = true;
      return 4;
    }
    return 0;
  }

  // Index of the quote that closes the literal opened at `open` (backslash
  // escapes skipped; a literal does not span lines).
  size_t closingQuote(size_t open, char quote, const char* unterminated) {
    size_t j = open + 1;
    while (true) {
      // The bounds test comes first on each turn, because skipping an escape can carry j past the
      // end of the input.
      if (j >= in_.size() || in_[j] == '\n') error(open, unterminated);
      if (in_[j] == '\\') {
        j += 2;
        continue;
      }
      if (in_[j] == quote) return j;
      ++j;
    }
  }

  // Emits Left, the tokens of one action and Right. trimLeft says that "- " follows the opening
  // braces, and those two characters are skipped without a token.
  size_t lexAction(size_t open, bool trimLeft, bool& trimNext) {
    emit(Tok::Left, open, open + 2);
    size_t i = open + 2 + (trimLeft ? 2 : 0);
    // Comment: {{/* ... */}} with optional trim markers.
    if (in_.substr(i).starts_with("/*")) {
      size_t close = in_.find("*/", i + 2);
      if (close == std::string_view::npos) error(open, "unclosed comment");
      size_t j = close + 2;
      bool trim = false;
      // The comment must be followed directly by the right delimiter, with at most the one space
      // that belongs to " -}}"; atRight() is asked only while j is inside the input.
      size_t n = j < in_.size() ? atRight(j, trim) : 0;
      if (n == 0) error(open, "comment ends before closing delimiter");
      emit(Tok::Comment, open, j);
      trimNext = trim;
      emit(Tok::Right, j, j + n);
      return j + n;
    }
    // Counted here so that unbalanced parentheses are reported where they occur, before the parser
    // sees any token.
    int parenDepth = 0;
    while (true) {
      if (i >= in_.size()) error(open, "unclosed action");
      bool trim = false;
      // Tested before the space case below, since the trimming delimiter starts with a space.
      if (size_t n = atRight(i, trim); n != 0) {
        if (parenDepth > 0) error(i, "unclosed left paren");
        trimNext = trim;
        emit(Tok::Right, i, i + n);
        return i + n;
      }
      char c = in_[i];
      if (isSpace(c)) {
        size_t j = i;
        // Stops the run of spaces in front of the one that starts " -}}". With two spaces before
        // "-}}", the first becomes a Space token and the second is left for the delimiter test on
        // the next turn.
        while (j < in_.size() && isSpace(in_[j])) {
          bool t2 = false;
          if (atRight(j, t2) != 0) break;
          ++j;
        }
        if (j == i) {  // a lone space before "-}}" is part of the delimiter
          ++j;
        }
        emit(Tok::Space, i, j);
        i = j;
      } else if (c == '=') {
        emit(Tok::Assign, i, i + 1);
        ++i;
      } else if (c == ':') {
        if (i + 1 >= in_.size() || in_[i + 1] != '=') error(i, "expected :=");
        emit(Tok::Declare, i, i + 2);
        i += 2;
      } else if (c == '|') {
        emit(Tok::Pipe, i, i + 1);
        ++i;
      } else if (c == ',') {
        emit(Tok::Comma, i, i + 1);
        ++i;
      } else if (c == '(') {
        ++parenDepth;
        emit(Tok::LParen, i, i + 1);
        ++i;
      } else if (c == ')') {
        if (--parenDepth < 0) error(i, "unexpected right paren");
        emit(Tok::RParen, i, i + 1);
        ++i;
      } else if (c == '"') {
        size_t j = closingQuote(i, '"', "unterminated quoted string");
        emit(Tok::String, i, j + 1);
        i = j + 1;
      } else if (c == '`') {
        size_t j = in_.find('`', i + 1);
        if (j == std::string_view::npos) error(i, "unterminated raw quoted string");
        emit(Tok::RawString, i, j + 1);
        i = j + 1;
      } else if (c == '\'') {
        size_t j = closingQuote(i, '\'', "unterminated character constant");
        emit(Tok::Char, i, j + 1);
        i = j + 1;
      } else if (c == '$') {
        size_t j = i + 1;
        while (j < in_.size() && isAlnum(in_[j])) ++j;
        emit(Tok::Variable, i, j);
        i = j;
      } else if (c == '.') {
        // The digit test must come before the isAlnum() one, which accepts digits too: ".5" is a
        // number, ".x" a field and a dot followed by neither is Dot. A chain such as ".a.b" gives
        // two Field tokens, joined later by operand().
        if (i + 1 < in_.size() && std::isdigit(static_cast<unsigned char>(in_[i + 1]))) {
          i = lexNumber(i);
        } else if (i + 1 < in_.size() && isAlnum(in_[i + 1])) {
          size_t j = i + 1;
          while (j < in_.size() && isAlnum(in_[j])) ++j;
          emit(Tok::Field, i, j);
          i = j;
        } else {
          emit(Tok::Dot, i, i + 1);
          ++i;
        }
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 ((c == '+' || c == '-') && i + 1 < in_.size() &&
                  (std::isdigit(static_cast<unsigned char>(in_[i + 1])) || in_[i + 1] == '.'))) {
        i = lexNumber(i);
      } else if (isAlnum(c)) {
        size_t j = i;
        while (j < in_.size() && isAlnum(in_[j])) ++j;
        // Words are taken whole and then sorted into booleans, nil, keywords and plain
        // identifiers.
        std::string_view w = in_.substr(i, j - i);
        Tok t = Tok::Ident;
        if (w == "true" || w == "false") {
          t = Tok::Bool;
        } else if (w == "nil") {
          t = Tok::Nil;
        } else {
          for (const char* k : kKeywords)
            if (w == k) t = Tok::Keyword;
        }
        emit(t, i, j);
        i = j;
      } else {
        error(i, fmt::format("unrecognized character in action: {}",
                             quoteGo(std::string_view(&in_[i], 1))));
      }
    }
  }

  // Takes every character that could belong to a number and leaves the judging to parseNumber(),
  // so "12ab" is one token and one error. A sign inside is accepted only right after e or p:
  // "1e-3" is a single token.
  size_t lexNumber(size_t i) {
    size_t j = i;
    if (in_[j] == '+' || in_[j] == '-') ++j;
    while (j < in_.size()) {
      char c = in_[j];
      if (isAlnum(c) || c == '.' ||
          ((c == '+' || c == '-') && j > i &&
           (in_[j - 1] == 'e' || in_[j - 1] == 'E' || in_[j - 1] == 'p' || in_[j - 1] == 'P'))) {
        ++j;
      } else {
        break;
      }
    }
    emit(Tok::Number, i, j);
    return j;
  }

  std::string_view in_;
  std::vector<Token> out_;
};

// Decodes a Go-style quoted string or character literal body.
bool unquote(std::string_view q, std::string& out) {
  // The argument still has its quotes on both ends; false means that it is too short or holds a
  // malformed escape.
  if (q.size() < 2) return false;
  char quote = q.front();
  if (quote == '`') {
    out.assign(q.substr(1, q.size() - 2));
    return true;
  }
  std::string_view s = q.substr(1, q.size() - 2);
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    char e = s[i];
    // Reads the n hex digits after the escape letter and leaves i on the last of them, so the
    // loop's own increment moves on to the next character. Returns -1, with i unmoved, if a digit
    // is missing or invalid. For "\x41" it gives 4 * 16 + 1 = 65, the letter A.
    auto hex = [&](size_t n) -> long {
      long v = 0;
      for (size_t k = 1; k <= n; ++k) {
        if (i + k >= s.size()) return -1;
        char h = s[i + k];
        int d = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                : (h >= 'a' && h <= 'f')                    ? h - 'a' + 10
                : (h >= 'A' && h <= 'F')                    ? h - 'A' + 10
                                                            : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        long v = hex(2);
        if (v < 0) return false;
        out += static_cast<char>(v);
        break;
      }
      case 'u':
      case 'U': {
        long v = hex(e == 'u' ? 4 : 8);
        // Surrogate halves and values beyond the last Unicode code point have no valid UTF-8 form.
        if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
        appendUtf8(out, static_cast<uint32_t>(v));
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // An octal escape needs exactly three digits and must fit a byte: "\101" is 1 * 64 + 0 *
          // 8 + 1 = 65, while "\400" is 256 and is refused.
          if (i + 2 >= s.size()) return false;
          int v = 0;
          for (int k = 0; k < 3; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + (d - '0');
          }
          if (v > 255) return false;
          out += static_cast<char>(v);
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

// Tries an integer first and falls back to floating point, so "3" becomes an integer and "1e3" the
// double 1000. Returns false if neither reading uses up the whole text.
bool parseNumber(std::string_view text, Value& out) {
  std::string t;
  for (char c : text)
    if (c != '_') t += c;
  bool neg = false;
  std::string_view s = t;
  // The sign is taken off by hand because std::from_chars accepts no leading plus, and no minus
  // for an unsigned type.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  std::string_view digits = s;
  // Picks the base from the prefix: "0x1F" is read as 1F in base 16, giving 31, and "017" as 17 in
  // base 8, giving 15. The search for a dot or exponent keeps "01.5" and "01e2" decimal.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x')
      base = 16, digits = s.substr(2);
    else if (p == 'o')
      base = 8, digits = s.substr(2);
    else if (p == 'b')
      base = 2, digits = s.substr(2);
    else if (std::isdigit(static_cast<unsigned char>(p)) &&
             s.find_first_of(".eE") == std::string_view::npos)
      base = 8, digits = s.substr(1);
  }
  if (!digits.empty()) {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // The end pointer must be checked as well: for "1.5" from_chars succeeds after the 1 and stops
    // at the dot.
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!neg) {
        // Values above INT64_MAX that still fit 64 bits are kept as unsigned.
        out = u <= static_cast<uint64_t>(INT64_MAX) ? Value::integer(static_cast<int64_t>(u))
                                                    : Value::uinteger(u);
        return true;
      }
      // The negative range reaches one further than the positive one. For a magnitude of 2^63, 0 -
      // u wraps to 2^63 again and the cast gives INT64_MIN, with no signed overflow on the way.
      if (u <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out = Value::integer(static_cast<int64_t>(0 - u));
        return true;
      }
      return false;
    }
  }
  // The floating-point reading below is decimal, so hex and binary texts that failed as integers
  // end here.
  if (base != 10 && base != 8) return false;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = Value::number(neg ? -d : d);
  return true;
}

// Recursive descent over the token vector, with one token of lookahead in most places. Methods
// return owned nodes and throw ParseError on bad input; the object is dropped after an error, so
// state such as vars_ need not be restored then.
class Parser {
 public:
  Parser(File& file, std::vector<Token> toks) : file_(file), toks_(std::move(toks)) {}

  void run() {
    auto top = std::make_unique<Tree>();
    top->name = file_.name;
    top->root = std::make_unique<ListNode>(0);
    top->file = &file_;
    assignId(*top->root);
    vars_ = {"$"};
    while (peek().type != Tok::Eof) {
      // define is accepted only here, at the top level; in a nested list action() rejects it as an
      // unexpected keyword.
      if (peek().type == Tok::Left && peekAfterLeft().type == Tok::Keyword &&
          peekAfterLeft().val == "define") {
        // Takes the left delimiter, and the next line takes the keyword, so parseDefinition()
        // starts at the name.
        next();
        nextNonSpace();
        parseDefinition();
        continue;
      }
      auto n = textOrAction();
      if (n->type == NT::End || n->type == NT::Else)
        error(n->pos, fmt::format("unexpected {{{{{}}}}}", n->type == NT::End ? "end" : "else"));
      // Blank text and comments, which become empty text nodes, leave the flag alone; other text
      // or any action clears it. Definitions skip this line through the continue above.
      if (n->type != NT::Text || !isBlank(static_cast<TextNode&>(*n).text)) file_.topEmpty = false;
      top->root->nodes.push_back(std::move(n));
    }
    // Defined templates and blocks were appended while parsing, so the file's own tree is put in
    // front of them to be first.
    file_.trees.insert(file_.trees.begin(), std::move(top));
  }

 private:
  static bool isBlank(std::string_view s) {
    for (char c : s)
      if (!isSpace(c)) return false;
    return true;
  }
  [[noreturn]] void error(uint32_t pos, std::string msg) { throw ParseError{pos, std::move(msg)}; }
  // Ids come from one counter for the whole File, so they are unique across all its trees, not
  // just within one.
  template <class N>
  N& assignId(N& n) {
    n.id = file_.nodeCount++;
    return n;
  }
  const Token& peek() const { return toks_[i_]; }
  const Token& peekAfterLeft() const {
    size_t j = i_ + 1;
    while (j < toks_.size() && toks_[j].type == Tok::Space) ++j;
    return toks_[std::min(j, toks_.size() - 1)];
  }
  // Stays put on the last token, Eof, so peek() is valid however often this is called. The
  // returned reference remains good after moving on, because the token vector does not change
  // during parsing.
  const Token& next() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  // Undoes next(). As next() does not advance on Eof, backing up after an Eof would land on an
  // earlier token.
  void backup(size_t n = 1) { i_ -= n; }
  const Token& nextNonSpace() {
    while (peek().type == Tok::Space) next();
    return next();
  }
  // Really consumes the spaces, unlike peekAfterLeft(); afterwards the code can no longer tell
  // whether a space was there.
  const Token& peekNonSpace() {
    while (peek().type == Tok::Space) next();
    return peek();
  }
  [[noreturn]] void unexpected(const Token& t, std::string_view ctx) {
    if (t.type == Tok::Eof) error(t.pos, fmt::format("unexpected EOF in {}", ctx));
    error(t.pos, fmt::format("unexpected \"{}\" in {}", t.val, ctx));
  }
  void expectRight(std::string_view ctx) {
    const Token& t = nextNonSpace();
    if (t.type != Tok::Right) unexpected(t, ctx);
  }
  // Copies the action's source from its "{{" up to the first "}}", at most 200 bytes. It searches
  // the raw text, so a "}}" inside a string literal ends the copy early.
  std::string actionText(uint32_t from) const {
    size_t end = file_.text.find("}}", from);
    if (end == std::string::npos)
      end = file_.text.size();
    else
      end += 2;
    return file_.text.substr(from, std::min<size_t>(end - from, 200));
  }

  void parseDefinition() {
    const Token& nameTok = nextNonSpace();
    std::string name;
    if ((nameTok.type != Tok::String && nameTok.type != Tok::RawString) ||
        !unquote(nameTok.val, name))
      unexpected(nameTok, "define clause");
    expectRight("define clause");
    auto tree = std::make_unique<Tree>();
    tree->name = name;
    tree->file = &file_;
    // The body starts with only "$" in scope and cannot see the file's variables, which come back
    // once it has been parsed.
    auto saved = vars_;
    vars_ = {"$"};
    auto [list, end] = itemList();
    if (end->type != NT::End) error(end->pos, "unexpected {{else}} in define");
    vars_ = saved;
    tree->root = std::move(list);
    file_.trees.push_back(std::move(tree));
  }

  // Parses until an end or else and returns that closing node beside the list, not in it, so the
  // caller can decide whether it fits. Running out of input is an error.
  std::pair<std::unique_ptr<ListNode>, std::unique_ptr<Node>> itemList() {
    auto list = std::make_unique<ListNode>(peek().pos);
    assignId(*list);
    while (peek().type != Tok::Eof) {
      auto n = textOrAction();
      if (n->type == NT::End || n->type == NT::Else) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    error(peek().pos, "unexpected EOF");
  }

  std::unique_ptr<Node> textOrAction() {
    const Token& t = next();
    if (t.type == Tok::Text) {
      return std::unique_ptr<Node>(&assignId(*new TextNode(t.pos, std::string(t.val))));
    }
    if (t.type == Tok::Left) {
      if (peek().type == Tok::Comment) {
        next();
        expectRight("comment");
        // A comment still yields a node, since callers expect one for each call; its text is
        // empty, so it adds no output text.
        auto n = std::make_unique<TextNode>(t.pos, std::string());
        assignId(*n);
        return n;
      }
      return action(t.pos);
    }
    unexpected(t, "input");
  }

  std::unique_ptr<Node> action(uint32_t start) {
    const Token& t = nextNonSpace();
    if (t.type == Tok::Keyword) {
      std::string_view k = t.val;
      if (k == "block") return blockControl(start);
      if (k == "break" || k == "continue") {
        // The depth counts the enclosing range bodies; control() keeps it.
        if (rangeDepth_ == 0) error(start, fmt::format("{{{{{}}}}} outside {{{{range}}}}", k));
        expectRight(k);
        auto n = std::make_unique<Node>(k == "break" ? NT::Break : NT::Continue, start);
        return std::unique_ptr<Node>(&assignId(*n.release()));
      }
      if (k == "else") return elseControl(start);
      if (k == "end") {
        expectRight("end");
        return std::make_unique<Node>(NT::End, start);
      }
      if (k == "if") return control(NT::If, start, "if");
      if (k == "range") return control(NT::Range, start, "range");
      if (k == "with") return control(NT::With, start, "with");
      if (k == "template") return templateControl(start);
      error(t.pos, fmt::format("unexpected \"{}\" in command", k));
    }
    // The token read to look for a keyword is the first one of the pipeline, so it is given back.
    backup();
    auto a = std::make_unique<ActionNode>(start, pipeline("command", Tok::Right));
    a->source = actionText(start);
    assignId(*a);
    return a;
  }

  std::unique_ptr<Node> elseControl(uint32_t start) {
    const Token& p = peekNonSpace();
    // The keyword is left unread and only its name is stored in the node's text; control() checks
    // it and then consumes it. An empty text means a plain else.
    if (p.type == Tok::Keyword && (p.val == "if" || p.val == "with")) {
      // "else if"/"else with": the nested control shares the outer {{end}}.
      auto n = std::make_unique<LiteralNode>(NT::Else, start);
      n->text = std::string(p.val);
      return n;
    }
    expectRight("else");
    return std::make_unique<LiteralNode>(NT::Else, start);
  }

  // Parses if, range and with, from after the keyword to the matching end. Variables declared in
  // the pipeline stay visible in the body and the else part and are dropped at the end by
  // shrinking vars_ to its former size.
  std::unique_ptr<Node> control(NT type, uint32_t start, std::string_view ctx) {
    Nest nest(*this);
    auto saved = vars_.size();
    auto n = std::make_unique<BranchNode>(type, start);
    n->source = actionText(start);
    assignId(*n);
    n->pipe = pipeline(ctx, Tok::Right);
    if (type == NT::Range) ++rangeDepth_;
    auto [list, end] = itemList();
    // Lowered before the else part is parsed, so a break there refers to an outer range or is
    // refused.
    if (type == NT::Range) --rangeDepth_;
    n->list = std::move(list);
    if (end->type == NT::Else) {
      auto& el = static_cast<LiteralNode&>(*end);
      if (!el.text.empty()) {
        // A chain may only continue with its own kind: "else if" after if, "else with" after with,
        // and neither after range.
        if (type == NT::Range || (type == NT::If && el.text != "if") ||
            (type == NT::With && el.text != "with"))
          error(el.pos, fmt::format("unexpected \"{}\" after else", el.text));
        // Consume the keyword and parse the chained control; its {{end}} is ours.
        nextNonSpace();
        n->elseList = std::make_unique<ListNode>(el.pos);
        assignId(*n->elseList);
        // The chained control becomes the sole node of the else list. Its recursive call consumes
        // the shared end, so none is read here. Each link adds a nesting level, so long chains
        // also count towards kMaxNesting.
        n->elseList->nodes.push_back(control(type, el.pos, ctx));
        vars_.resize(saved);
        return n;
      }
      auto [elseList, end2] = itemList();
      if (end2->type != NT::End) error(end2->pos, fmt::format("expected end; found {{{{else}}}}"));
      n->elseList = std::move(elseList);
    }
    vars_.resize(saved);
    return n;
  }

  std::unique_ptr<Node> templateControl(uint32_t start) {
    const Token& t = nextNonSpace();
    auto n = std::make_unique<TemplateNode>(start);
    n->source = actionText(start);
    assignId(*n);
    if ((t.type != Tok::String && t.type != Tok::RawString) || !unquote(t.val, n->name))
      unexpected(t, "template clause");
    // The argument is optional: without one the pipe stays null, and the right delimiter, which
    // pipeline() would have taken, is consumed here.
    if (peekNonSpace().type != Tok::Right)
      n->pipe = pipeline("template clause", Tok::Right);
    else
      next();
    return n;
  }

  // Does the work of a definition and a call at once: the body becomes a tree of its own in the
  // File, and a TemplateNode with the same name is left in its place.
  std::unique_ptr<Node> blockControl(uint32_t start) {
    const Token& t = nextNonSpace();
    std::string name;
    if ((t.type != Tok::String && t.type != Tok::RawString) || !unquote(t.val, name))
      unexpected(t, "block clause");
    auto n = std::make_unique<TemplateNode>(start);
    n->source = actionText(start);
    assignId(*n);
    n->name = name;
    // Parsed before vars_ is replaced, so the argument can use the surrounding variables while the
    // body sees only "$".
    n->pipe = pipeline("block clause", Tok::Right);
    auto saved = vars_;
    vars_ = {"$"};
    auto [list, end] = itemList();
    if (end->type != NT::End) error(end->pos, "unexpected {{else}} in block clause");
    vars_ = saved;
    auto tree = std::make_unique<Tree>();
    tree->name = name;
    tree->file = &file_;
    tree->root = std::move(list);
    file_.trees.push_back(std::move(tree));
    return n;
  }

  // Bounds the parser's recursion (and so the escaper's and executor's).
  struct Nest {
    // control() and pipeline() each hold one for their whole run. With the limit at 100, 99 nested
    // ifs pass; the pipeline of the 100th would be level 101.
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.nesting_ > kMaxNesting) p_.error(p_.peek().pos, "template nests too deeply");
    }
    ~Nest() { --p_.nesting_; }
    Parser& p_;
  };
  static constexpr int kMaxNesting = 100;

  // Parses optional declarations and then commands separated by "|", up to and including the token
  // given as end: Right for an action, RParen for a parenthesis.
  std::unique_ptr<PipeNode> pipeline(std::string_view ctx, Tok end) {
    Nest nest(*this);
    auto pipe = std::make_unique<PipeNode>(peek().pos);
    assignId(*pipe);
    // Declarations: $x := / $x = / $i, $v :=
    if (peekNonSpace().type == Tok::Variable) {
      // A leading variable may be a declaration or just an operand, as in "$x.Name"; if no ":=",
      // "=" or comma follows, the position is reset and it is parsed again as a command.
      size_t mark = i_;
      const Token v = next();
      const Token& n = peekNonSpace();
      if (n.type == Tok::Declare || n.type == Tok::Assign) {
        pipe->isAssign = n.type == Tok::Assign;
        next();
        pipe->decl.emplace_back(v.val);
      } else if (n.type == Tok::Comma) {
        next();
        if (ctx != "range") error(n.pos, fmt::format("too many declarations in {}", ctx));
        const Token& v2 = nextNonSpace();
        if (v2.type != Tok::Variable) error(v2.pos, "range can only initialize variables");
        const Token& d = nextNonSpace();
        if (d.type != Tok::Declare && d.type != Tok::Assign)
          error(d.pos, "range can only initialize variables");
        pipe->isAssign = d.type == Tok::Assign;
        pipe->decl.emplace_back(v.val);
        pipe->decl.emplace_back(v2.val);
      } else {
        i_ = mark;
      }
      for (const auto& d : pipe->decl) {
        // Assignment needs a variable that already exists, while ":=" may introduce a new one.
        if (pipe->isAssign) {
          useVar(pipe->pos, d);
        }
      }
    }
    while (true) {
      const Token& t = nextNonSpace();
      if (t.type == end) {
        if (pipe->cmds.empty()) error(t.pos, fmt::format("missing value for {}", ctx));
        // From the second stage on, a command receives the previous result and so cannot start
        // with a plain value: "1 | 2" fails at stage 2. Reading args[0] is valid because command()
        // never returns an empty command.
        for (size_t k = 1; k < pipe->cmds.size(); ++k) {
          NT ft = pipe->cmds[k]->args[0]->type;
          if (ft == NT::Bool || ft == NT::Dot || ft == NT::Nil || ft == NT::Number ||
              ft == NT::String)
            error(pipe->cmds[k]->pos,
                  fmt::format("non executable command in pipeline stage {}", k + 1));
        }
        // New names enter scope only after the whole pipeline has been read, so in "$x := $x" the
        // right side means an earlier $x and is an error if there is none.
        if (!pipe->isAssign)
          for (const auto& d : pipe->decl) vars_.push_back(d);
        return pipe;
      }
      switch (t.type) {
        case Tok::Bool:
        case Tok::Char:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Ident:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LParen:
          backup();
          pipe->cmds.push_back(command());
          break;
        default:
          unexpected(t, ctx);
      }
    }
  }

  // Reads operands separated by spaces. It consumes a closing "|" but gives back a right delimiter
  // or parenthesis, which pipeline() needs to see as its end.
  std::unique_ptr<CommandNode> command() {
    auto cmd = std::make_unique<CommandNode>(peekNonSpace().pos);
    assignId(*cmd);
    while (true) {
      peekNonSpace();
      // The operand is null when only trailing spaces stood before the end of the command; the
      // token after them is then handled below.
      if (auto op = operand()) cmd->args.push_back(std::move(op));
      const Token& t = next();
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::Right || t.type == Tok::RParen) {
        backup();
      } else if (t.type != Tok::Pipe) {
        // Operands must be set apart by spaces: "f (x)" is accepted, but in "f(x)" the parenthesis
        // right after the name lands here.
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) error(cmd->pos, "empty command");
    return cmd;
  }

  std::unique_ptr<Node> operand() {
    auto node = term();
    if (!node) return nullptr;
    // Uses peek() so that a space breaks the chain: in "$x .Name" the field is a separate
    // argument, in "$x.Name" it joins the variable.
    if (peek().type == Tok::Field) {
      std::vector<std::string> fields;
      while (peek().type == Tok::Field) fields.emplace_back(next().val.substr(1));
      switch (node->type) {
        case NT::Field:
          for (auto& f : fields) static_cast<FieldNode&>(*node).idents.push_back(std::move(f));
          return node;
        case NT::Variable:
          for (auto& f : fields) static_cast<VariableNode&>(*node).idents.push_back(std::move(f));
          return node;
        case NT::Bool:
        case NT::String:
        case NT::Number:
        case NT::Nil:
        case NT::Dot:
          error(node->pos, "unexpected . after term");
        // Reached for identifiers and parenthesised pipelines, such as "(f 1).Name", which have no
        // list of names to extend and are wrapped instead.
        default: {
          auto chain = std::make_unique<ChainNode>(node->pos);
          assignId(*chain);
          chain->node = std::move(node);
          chain->fields = std::move(fields);
          return chain;
        }
      }
    }
    return node;
  }

  // Names are compared with their "$"; the bare "$" is found in every scope because each one
  // starts with it.
  void useVar(uint32_t pos, std::string_view name) {
    for (const auto& v : vars_)
      if (v == name) return;
    error(pos, fmt::format("undefined variable \"{}\"", name));
  }

  // Parses one operand without any fields that follow it. A token that cannot start an operand is
  // given back and null returned, leaving the error to the caller.
  std::unique_ptr<Node> term() {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::Ident:
        return std::unique_ptr<Node>(&assignId(*new IdentNode(t.pos, std::string(t.val))));
      case Tok::Dot:
        return std::unique_ptr<Node>(&assignId(*new LiteralNode(NT::Dot, t.pos)));
      case Tok::Nil: {
        auto n = std::make_unique<LiteralNode>(NT::Nil, t.pos);
        assignId(*n);
        return n;
      }
      case Tok::Variable: {
        useVar(t.pos, t.val);
        auto n = std::make_unique<VariableNode>(t.pos);
        assignId(*n);
        n->idents.emplace_back(t.val);
        return n;
      }
      case Tok::Field: {
        auto n = std::make_unique<FieldNode>(t.pos);
        assignId(*n);
        n->idents.emplace_back(t.val.substr(1));
        return n;
      }
      case Tok::Bool: {
        auto n = std::make_unique<LiteralNode>(NT::Bool, t.pos);
        assignId(*n);
        n->value = Value::boolean(t.val == "true");
        n->text = std::string(t.val);
        return n;
      }
      case Tok::Char: {
        std::string s;
        if (!unquote(t.val, s))
          error(t.pos, fmt::format("malformed character constant: {}", t.val));
        uint32_t cp = 0;
        size_t used = decodeUtf8(s, 0, cp);
        // The literal must decode to exactly one code point, which becomes an integer: 'a' gives
        // 97, while '' and 'ab' are refused.
        if (s.empty() || used != s.size())
          error(t.pos, fmt::format("malformed character constant: {}", t.val));
        auto n = std::make_unique<LiteralNode>(NT::Number, t.pos);
        assignId(*n);
        n->value = Value::integer(cp);
        n->text = std::string(t.val);
        return n;
      }
      case Tok::Number: {
        auto n = std::make_unique<LiteralNode>(NT::Number, t.pos);
        assignId(*n);
        if (!parseNumber(t.val, n->value))
          error(t.pos, fmt::format("bad number syntax: \"{}\"", t.val));
        n->text = std::string(t.val);
        return n;
      }
      case Tok::LParen: {
        // Consumes the closing parenthesis too, and the PipeNode itself serves as the operand.
        auto p = pipeline("parenthesized pipeline", Tok::RParen);
        return p;
      }
      case Tok::String:
      case Tok::RawString: {
        auto n = std::make_unique<LiteralNode>(NT::String, t.pos);
        assignId(*n);
        std::string s;
        if (!unquote(t.val, s)) error(t.pos, fmt::format("malformed quoted string: {}", t.val));
        n->value = Value::text(std::move(s));
        n->text = std::string(t.val);
        return n;
      }
      default:
        backup();
        return nullptr;
    }
  }

  File& file_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  // Names in scope, innermost last; a repeated declaration adds a second entry.
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int nesting_ = 0;
};

// Numbers every field, method and function name (internName), so that
// execution looks them up by number.
void internNames(Node* n) {
  // Optional parts, such as a missing else list or template argument, arrive here as null.
  if (!n) return;
  // Keeps syms parallel to the names, so syms[i] is the number of names[i].
  auto intern = [](const std::vector<std::string>& names, std::vector<uint32_t>& syms) {
    syms.clear();
    for (const auto& name : names) syms.push_back(internName(name));
  };
  switch (n->type) {
    case NT::List:
      for (auto& c : static_cast<ListNode*>(n)->nodes) internNames(c.get());
      return;
    case NT::Action:
      internNames(static_cast<ActionNode*>(n)->pipe.get());
      return;
    case NT::If:
    case NT::Range:
    case NT::With: {
      auto* b = static_cast<BranchNode*>(n);
      internNames(b->pipe.get());
      internNames(b->list.get());
      internNames(b->elseList.get());
      return;
    }
    case NT::Template:
      internNames(static_cast<TemplateNode*>(n)->pipe.get());
      return;
    case NT::Pipe:
      for (auto& c : static_cast<PipeNode*>(n)->cmds) internNames(c.get());
      return;
    case NT::Command:
      for (auto& c : static_cast<CommandNode*>(n)->args) internNames(c.get());
      return;
    case NT::Field: {
      auto* f = static_cast<FieldNode*>(n);
      intern(f->idents, f->syms);
      return;
    }
    case NT::Variable: {
      auto* v = static_cast<VariableNode*>(n);
      // The first entry is the variable's own name with its "$", so field numbers start at index
      // 1.
      intern(v->idents, v->syms);
      return;
    }
    case NT::Chain: {
      auto* c = static_cast<ChainNode*>(n);
      // The base may be a parenthesised pipeline with names of its own.
      internNames(c->node.get());
      intern(c->fields, c->syms);
      return;
    }
    case NT::Ident: {
      auto* i = static_cast<IdentNode*>(n);
      i->sym = internName(i->name);
      return;
    }
    // Text, literals, break and continue hold no names to number.
    default:
      return;
  }
}

}  // namespace

Result<std::shared_ptr<const File>> parseUncached(std::string_view name, std::string_view text) {
  auto file = std::make_shared<File>();
  file->name = std::string(name);
  file->text = std::string(text);
  try {
    // Lexes the File's own copy of the text, the one where() uses to resolve offsets.
    Lexer lex(file->text);
    Parser p(*file, lex.run());
    p.run();
  } catch (const ParseError& e) {
    return fail(fmt::format("template: {}: {}", file->where(e.pos), e.msg));
  }
  // Has to happen before the File is returned as const and possibly shared through the cache.
  for (auto& tree : file->trees) internNames(tree->root.get());
  return std::shared_ptr<const File>(std::move(file));
}

// Returns a shared File for the same name and text. Failures are not cached, so bad input is
// parsed again on each call.
Result<std::shared_ptr<const File>> parseFile(std::string_view name, std::string_view text) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const File>> cache;
  std::string key;
  key.reserve(name.size() + text.size() + 1);
  // The zero byte marks where the name ends; without it, name "ab" with text "c" and name "a" with
  // text "bc" would share a key.
  key.append(name).push_back('\0');
  key.append(text);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // Runs without the lock, so a long parse does not hold up other callers. Two threads may then
  // parse the same input at once; emplace() below keeps the first entry and the later thread
  // returns its own equal result.
  auto r = parseUncached(name, text);
  if (!r) return r;
  std::lock_guard lock(mu);
  // Bounded: a process has a fixed set of template files, but edited files
  // (local templates) add versions; start over when it grows large.
  if (cache.size() > 512) cache.clear();
  // Copies the pointer, not the File. Callers share ownership, so Files they still hold outlive a
  // clearing of the cache.
  cache.emplace(std::move(key), *r);
  return r;
}

}  // namespace tolvane::tmpl::internal
