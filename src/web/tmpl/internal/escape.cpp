// The contextual escaper: follows the HTML/CSS/JS/URL context through each
// template's text and chooses the escaping functions of every action.

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <set>

#include "web/tmpl/internal/engine.h"
#include "web/tmpl/internal/util.h"

namespace tolvane::tmpl::internal {

namespace {

// Works out, for each action in a template, which escapers its output needs. Text nodes drive a
// state machine: contextAfterText picks a transition for the current state, and the transition
// returns the next context and the bytes it used. Escaper walks the parse tree, carries that
// context from node to node, joins it where branches meet, and records escaper chains, call
// targets and rewritten text in an EscTemplate. escapeEntry starts the walk in HTML text, requires
// it to end there, and caches the result or the error under the set's mutex.
const char* stateName(St s) {
  // Indexed by the enum's numeric value, so the names must stay in the same order as St; a state
  // added to one must be added to the other at the same place.
  static const char* const names[] = {
      "stateText",        "stateTagName",   "stateTag",     "stateAttrName",    "stateAfterName",
      "stateBeforeValue", "stateHTMLCmt",   "stateRCDATA",  "stateAttr",        "stateURL",
      "stateJS",          "stateJSDqStr",   "stateJSSqStr", "stateJSBqStr",     "stateJSRegexp",
      "stateJSBlockCmt",  "stateJSLineCmt", "stateCSS",     "stateCSSDqStr",    "stateCSSSqStr",
      "stateCSSDqURL",    "stateCSSSqURL",  "stateCSSURL",  "stateCSSBlockCmt", "stateCSSLineCmt",
      "stateDead",        "stateError"};
  return names[static_cast<int>(s)];
}

bool isComment(St s) {
  return s == St::HTMLCmt || s == St::JSBlockCmt || s == St::JSLineCmt || s == St::CSSBlockCmt ||
         s == St::CSSLineCmt;
}

// Leaves located false, so that a caller which knows the node can still put the template name and
// position in front of the message.
Ctx errorCtx(std::string msg) {
  Ctx c;
  c.state = St::Error;
  c.err = std::move(msg);
  return c;
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t eatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && isWS(s[i])) ++i;
  return i;
}

std::string lower(std::string_view s) {
  std::string o(s);
  // The cast to unsigned char is required because tolower is undefined for negative char values,
  // which bytes above 0x7F can be.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Singles out the elements whose content is not ordinary HTML. Any other name gives None, and its
// content is then handled as text.
Elem elementOf(std::string_view name) {
  std::string n = lower(name);
  if (n == "script") return Elem::Script;
  if (n == "style") return Elem::Style;
  if (n == "textarea") return Elem::Textarea;
  if (n == "title") return Elem::Title;
  return Elem::None;
}

St contentState(Elem e) {
  switch (e) {
    case Elem::Script:
      return St::JS;
    case Elem::Style:
      return St::CSS;
    case Elem::Textarea:
    case Elem::Title:
      return St::RCDATA;
    case Elem::None:
      break;
  }
  return St::Text;
}

// Reads a tag name at s[i]; returns its end (i when there is none).
size_t eatTagName(std::string_view s, size_t i, Elem& e) {
  e = Elem::None;
  // A name must begin with a letter. Returning i unchanged is how callers learn that the "<" did
  // not open a tag.
  if (i >= s.size() || !std::isalpha(static_cast<unsigned char>(s[i]))) return i;
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (std::isalnum(static_cast<unsigned char>(x)) || x == ':' || x == '-') {
      ++j;
    } else {
      break;
    }
  }
  e = elementOf(s.substr(i, j - i));
  return j;
}

// Attribute-name kinds: URL-valued, script-valued and style attributes.
AttrT attrKind(std::string name) {
  // Expects a lower-case name. The prefix is dropped before the lookup, so "data-href" and
  // "xlink:href" both end up as "href" and count as URLs, while "xmlns:x" is a URL because of its
  // prefix.
  if (name.starts_with("data-")) {
    name = name.substr(5);
  } else if (auto colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrT::URL;
    name = name.substr(colon + 1);
  }
  static const std::set<std::string, std::less<>> urlAttrs = {
      "action",     "archive", "background", "cite",     "classid",  "codebase", "data",
      "formaction", "href",    "icon",       "longdesc", "manifest", "poster",   "profile",
      "src",        "srcset",  "usemap",     "xmlns",    "ping",     "lowsrc",   "dynsrc"};
  if (urlAttrs.count(name)) return AttrT::URL;
  if (name == "style") return AttrT::Style;
  // Any name beginning with "on" is taken as an event handler, so its value starts in the JS
  // state.
  if (name.starts_with("on")) return AttrT::Script;
  // A guess for custom attributes: a name such as "imgurl" is in no list, but its value is still
  // handled as a URL.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos)
    return AttrT::URL;
  return AttrT::None;
}

St attrStartState(AttrT a) {
  switch (a) {
    case AttrT::Script:
      return St::JS;
    case AttrT::Style:
      return St::CSS;
    case AttrT::URL:
      return St::URL;
    case AttrT::None:
      break;
  }
  return St::Attr;
}

// Reads an attribute name; sets err for characters that make the markup ambiguous.
size_t eatAttrName(std::string_view s, size_t i, std::string& err) {
  // Returns the index of the delimiter that ends the name, s.size() when the text runs out first,
  // or npos with err set. A "/" counts as a name character: in "<br/>" it is read as an attribute
  // name without a value, and the ">" then closes the tag as usual.
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return j;
      case '\'':
      case '"':
      case '<':
        err = fmt::format("{} in attribute name: {}", quoteGo(s.substr(j, 1)),
                          quoteGo(s.substr(0, std::min<size_t>(s.size(), 32))));
        return std::string_view::npos;
      default:
        break;
    }
  }
  return s.size();
}

using Transition = std::pair<Ctx, size_t> (*)(Ctx, std::string_view);

std::pair<Ctx, size_t> tText(Ctx c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos) return {c, s.size()};
    // A comment drops the whole context. The four bytes of "<!--" are consumed exactly, and
    // escapeText relies on this when it subtracts 4 to find where the comment began.
    if (s.substr(i).starts_with("<!--")) {
      Ctx n;
      n.state = St::HTMLCmt;
      return {n, i + 4};
    }
    size_t j = i + 1;
    bool end = false;
    if (j < s.size() && s[j] == '/') {
      end = true;
      ++j;
    }
    if (j == s.size()) {
      // "<" or "</" ends the text: what follows is a tag name.
      Ctx n;
      n.state = St::TagName;
      return {n, s.size()};
    }
    Elem e;
    size_t t = eatTagName(s, j, e);
    // At least one letter was read, so this is a tag. An end tag carries no element, because the
    // text after "</script>" is plain HTML and not script content.
    if (t != j) {
      Ctx n;
      n.state = St::Tag;
      n.el = end ? Elem::None : e;
      return {n, t};
    }
    // A "<" with no letter after it, as in "a < b", is literal text; the search goes on behind it.
    k = j;
  }
}

std::pair<Ctx, size_t> tTagName(Ctx, std::string_view s) {
  // The rest of a tag name begun before an action or branch.
  Elem e;
  size_t t = eatTagName(s, 0, e);
  // Nothing is consumed here, so escapeText scans the same bytes again as text.
  if (t == 0) {
    // Not a tag after all ("<" followed by a non-letter is text).
    return {Ctx{}, 0};
  }
  Ctx n;
  n.state = St::Tag;
  n.el = e;
  return {n, t};
}

std::pair<Ctx, size_t> tTag(Ctx c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  // The element stays in the context after ">" so that contextAfterText knows which end tag to
  // look for. For "<script>" this gives state JS with element Script.
  if (s[i] == '>') {
    Ctx n;
    n.state = contentState(c.el);
    n.el = c.el;
    return {n, i + 1};
  }
  std::string err;
  size_t j = eatAttrName(s, i, err);
  if (j == std::string_view::npos) return {errorCtx(err), s.size()};
  // An empty name means the text stands at a delimiter that cannot begin an attribute, such as the
  // "=" in "<a =x>".
  if (i == j) {
    return {errorCtx(fmt::format("expected space, attr name, or end of tag, but got {}",
                                 quoteGo(s.substr(i, std::min<size_t>(32, s.size() - i))))),
            s.size()};
  }
  Ctx n;
  n.el = c.el;
  n.attr = attrKind(lower(s.substr(i, j - i)));
  // When the name reaches the end of the text node, an action may still add to it, so the state is
  // AttrName. If a delimiter follows, the name is complete.
  n.state = j == s.size() ? St::AttrName : St::AfterName;
  return {n, j};
}

std::pair<Ctx, size_t> tAttrName(Ctx c, std::string_view s) {
  std::string err;
  size_t i = eatAttrName(s, 0, err);
  if (i == std::string_view::npos) return {errorCtx(err), s.size()};
  if (i != s.size()) c.state = St::AfterName;
  return {c, i};
}

std::pair<Ctx, size_t> tAfterName(Ctx c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  // An attribute without a value, such as "disabled" in "<input disabled name=x>". The next
  // character is left for tTag to read.
  if (s[i] != '=') {
    c.state = St::Tag;
    return {c, i};
  }
  c.state = St::BeforeValue;
  return {c, i + 1};
}

std::pair<Ctx, size_t> tBeforeValue(Ctx c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  // Without a quote the value ends at white space or ">", and its first character is left unread
  // because it belongs to the value.
  Delim d = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') {
    d = Delim::SingleQuote;
    ++i;
  } else if (s[i] == '"') {
    d = Delim::DoubleQuote;
    ++i;
  }
  // From here on delim is set, which makes contextAfterText look for the end of the value before
  // it runs any transition on the text.
  c.state = attrStartState(c.attr);
  c.delim = d;
  return {c, i};
}

std::pair<Ctx, size_t> tHTMLCmt(Ctx c, std::string_view s) {
  size_t i = s.find("-->");
  if (i != std::string_view::npos) return {Ctx{}, i + 3};
  return {c, s.size()};
}

// Text inside RCDATA or a plain attribute cannot change the context by itself. contextAfterText
// detects the end tag or closing delimiter that does.
std::pair<Ctx, size_t> tSpecial(Ctx c, std::string_view s) { return {c, s.size()}; }

std::pair<Ctx, size_t> tURL(Ctx c, std::string_view s) {
  // Once a "?" or "#" has been seen the part stays QueryOrFrag for the rest of the URL. From None,
  // "/a" gives PreQuery and a following "?b=" gives QueryOrFrag; white space alone leaves None in
  // place.
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url = UrlPart::QueryOrFrag;
  } else if (eatWhiteSpace(s, 0) != s.size() && c.url == UrlPart::None) {
    c.url = UrlPart::PreQuery;
  }
  return {c, s.size()};
}

// Decides what a "/" after s would mean, by looking at the last token of s. Regexp means an
// operand is expected, DivOp that a value has just ended. Blank text says nothing, so the
// preceding answer is kept.
JsCtx nextJSCtx(std::string_view s, JsCtx preceding) {
  while (!s.empty() && (isWS(s.back()) || s.back() == '\v')) s.remove_suffix(1);
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      // The length of the run tells an operator from an increment: "x++" has two signs and ends a
      // value, so DivOp, while "x +" or "x+++" has an odd count and still waits for an operand.
      return ((n - start) & 1) ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
      // In "1." the dot belongs to a number, so a value has ended. Any other dot expects something
      // to follow.
      if (n != 1 && std::isdigit(static_cast<unsigned char>(s[n - 2]))) return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JsCtx::Regexp;
    default: {
      // Takes the trailing identifier. Keywords such as "return" are followed by an expression, so
      // "return /x/" holds a regexp, while "x /" divides. For ")", "]" and other characters the
      // identifier is empty, matches no keyword, and gives DivOp.
      size_t j = n;
      while (j > 0 && (std::isalnum(static_cast<unsigned char>(s[j - 1])) || s[j - 1] == '_' ||
                       s[j - 1] == '$'))
        --j;
      static const std::set<std::string, std::less<>> kw = {
          "break", "case",       "continue", "delete", "do",  "else",   "finally",
          "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
      if (kw.count(s.substr(j))) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
  }
}

std::pair<Ctx, size_t> tJS(Ctx c, std::string_view s) {
  size_t i = s.find_first_of("\"'`/");
  if (i == std::string_view::npos) {
    c.js = nextJSCtx(s, c.js);
    return {c, s.size()};
  }
  // The slash rule has to be settled from the text before the special character first, since the
  // "/" case below reads c.js.
  c.js = nextJSCtx(s.substr(0, i), c.js);
  switch (s[i]) {
    case '"':
      c.state = St::JSDqStr, c.js = JsCtx::Regexp;
      break;
    case '\'':
      c.state = St::JSSqStr, c.js = JsCtx::Regexp;
      break;
    case '`':
      c.state = St::JSBqStr, c.js = JsCtx::Regexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        // c.js is left alone in both comment cases, so the code after the comment goes on with the
        // answer computed before it.
        c.state = St::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = St::JSBlockCmt;
        ++i;
      } else if (c.js == JsCtx::Regexp) {
        c.state = St::JSRegexp;
      } else if (c.js == JsCtx::DivOp) {
        // The slash was a division, and its right-hand side may itself begin with a regexp.
        c.js = JsCtx::Regexp;
      } else {
        // Unknown comes from joining branches that disagreed about the slash. The template is
        // rejected here, because either reading could put later actions in the wrong context.
        return {errorCtx(fmt::format("'/' could start a division or regexp: {}",
                                     quoteGo(s.substr(i, std::min<size_t>(32, s.size() - i))))),
                s.size()};
      }
      break;
  }
  return {c, i + 1};
}

std::pair<Ctx, size_t> tJSDelimited(Ctx c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == St::JSSqStr) specials = "\\'";
  if (c.state == St::JSBqStr) specials = "\\`";
  if (c.state == St::JSRegexp) specials = "\\/[]";
  // inCharset lasts for one call, so a character class may not be split by an action; the check
  // after the loop turns that into an error. In "[/]/" the first slash is inside the class and is
  // skipped, and the second ends the regexp.
  size_t k = 0;
  bool inCharset = false;
  while (true) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        // Steps over the escaped character so that an escaped delimiter does not end the literal.
        // A backslash at the very end would apply to whatever the next node prints, so it is an
        // error.
        ++i;
        if (i == s.size())
          return {errorCtx(fmt::format("unfinished escape sequence in JS string: {}",
                                       quoteGo(s.substr(0, std::min<size_t>(32, s.size()))))),
                  s.size()};
        break;
      case '[':
        inCharset = true;
        break;
      case ']':
        inCharset = false;
        break;
      default:
        if (!inCharset) {
          // A finished string or regexp is a value, so a "/" after it divides.
          c.state = St::JS;
          c.js = JsCtx::DivOp;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  if (inCharset) return {errorCtx("unfinished JS regexp charset"), s.size()};
  return {c, s.size()};
}

std::pair<Ctx, size_t> tBlockCmt(Ctx c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  // One handler serves both languages; the state at entry tells which one to return to.
  c.state = c.state == St::JSBlockCmt ? St::JS : St::CSS;
  return {c, i + 2};
}

std::pair<Ctx, size_t> tLineCmt(Ctx c, std::string_view s) {
  size_t i;
  St end;
  if (c.state == St::JSLineCmt) {
    i = s.find_first_of("\n\r");
    size_t u = s.find("\xE2\x80\xA8");
    size_t v = s.find("\xE2\x80\xA9");
    // npos is the largest size_t, so min gives the earliest terminator that is present, and npos
    // when there is none. JavaScript also ends a line at U+2028 and U+2029, hence the two extra
    // searches.
    i = std::min({i, u, v});
    end = St::JS;
  } else {
    i = s.find_first_of("\n\f\r");
    end = St::CSS;
  }
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = end;
  // The line terminator is not consumed; the JS or CSS transition reads it as white space.
  return {c, i};
}

// Tests for kw as a whole word at the end of b, ignoring case. "background: URL" matches "url",
// but "curl" and "my-url" do not. kw must be lower case.
bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  size_t i = b.size() - kw.size();
  if (lower(b.substr(i)) != kw) return false;
  if (i == 0) return true;
  unsigned char p = static_cast<unsigned char>(b[i - 1]);
  return !(std::isalnum(p) || p == '-' || p == '_' || p >= 0x80);
}

std::pair<Ctx, size_t> tCSS(Ctx c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        // Looks back from the "(" for the word url. The parenthesis is met before the address, so
        // the "//" in "url(http:" is never reached here and does not count as a comment.
        std::string_view p = s.substr(0, i);
        while (!p.empty() && isWS(p.back())) p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          // Leading white space has to be skipped, because in an unquoted url() a space ends the
          // address and tCSSStr would leave the URL at once.
          size_t j = eatWhiteSpace(s, i + 1);
          if (j != s.size() && s[j] == '"') {
            c.state = St::CSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = St::CSSSqURL;
            ++j;
          } else {
            c.state = St::CSSURL;
          }
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = St::CSSLineCmt;
            return {c, i + 2};
          }
          if (s[i + 1] == '*') {
            c.state = St::CSSBlockCmt;
            return {c, i + 2};
          }
        }
        break;
      case '"':
        c.state = St::CSSDqStr;
        return {c, i + 1};
      case '\'':
        c.state = St::CSSSqStr;
        return {c, i + 1};
    }
    k = i + 1;
  }
}

std::pair<Ctx, size_t> tCSSStr(Ctx c, std::string_view s) {
  // The first character of each set is the backslash and the others end the literal. An unquoted
  // url() ends at white space or ")".
  std::string_view endAndEsc;
  switch (c.state) {
    case St::CSSDqStr:
    case St::CSSDqURL:
      endAndEsc = "\\\"";
      break;
    case St::CSSSqStr:
    case St::CSSSqURL:
      endAndEsc = "\\'";
      break;
    default:
      endAndEsc = "\\\t\n\f\r )";
      break;
  }
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of(endAndEsc, k);
    if (i == std::string_view::npos) {
      // The rest of the text lies inside the literal, so tURL updates the URL part from it. Plain
      // CSS strings are tracked too, since they may hold addresses.
      auto [c2, n] = tURL(c, s.substr(k));
      return {c2, k + n};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) return {errorCtx("unfinished escape sequence in CSS string"), s.size()};
    } else {
      c.state = St::CSS;
      return {c, i + 1};
    }
    c = tURL(c, s.substr(0, i + 1)).first;
    k = i + 1;
  }
}

std::pair<Ctx, size_t> tError(Ctx c, std::string_view s) { return {c, s.size()}; }

// Several states share a handler, which tells them apart by looking at c.state again. Dead shares
// tError, which consumes the text and leaves the context unchanged, so text after a break has no
// effect.
Transition transitionFor(St s) {
  switch (s) {
    case St::Text:
      return tText;
    case St::TagName:
      return tTagName;
    case St::Tag:
      return tTag;
    case St::AttrName:
      return tAttrName;
    case St::AfterName:
      return tAfterName;
    case St::BeforeValue:
      return tBeforeValue;
    case St::HTMLCmt:
      return tHTMLCmt;
    case St::RCDATA:
      return tSpecial;
    case St::Attr:
      return tSpecial;
    case St::URL:
      return tURL;
    case St::JS:
      return tJS;
    case St::JSDqStr:
    case St::JSSqStr:
    case St::JSBqStr:
    case St::JSRegexp:
      return tJSDelimited;
    case St::JSBlockCmt:
      return tBlockCmt;
    case St::JSLineCmt:
      return tLineCmt;
    case St::CSS:
      return tCSS;
    case St::CSSDqStr:
    case St::CSSSqStr:
    case St::CSSDqURL:
    case St::CSSSqURL:
    case St::CSSURL:
      return tCSSStr;
    case St::CSSBlockCmt:
      return tBlockCmt;
    case St::CSSLineCmt:
      return tLineCmt;
    case St::Dead:
    case St::Error:
      return tError;
  }
  return tError;
}

// Index of the end tag "</name" (followed by a separator), case-insensitive.
size_t indexTagEnd(std::string_view s, std::string_view tag) {
  // tag must be lower case. "</scripty>" is passed over because a separator has to follow the
  // name. A name that runs up to the end of the text is accepted, since nothing contradicts it.
  size_t from = 0;
  while (true) {
    size_t i = s.find("</", from);
    if (i == std::string_view::npos) return i;
    size_t j = i + 2;
    if (j + tag.size() <= s.size() && lower(s.substr(j, tag.size())) == tag) {
      size_t k = j + tag.size();
      if (k < s.size() && std::string_view("> \t\n\f/").find(s[k]) != std::string_view::npos)
        return i;
      if (k == s.size()) return i;
    }
    from = i + 2;
  }
}

// Minimal HTML character-reference decoding for attribute values.
std::string htmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // A "&" with no semicolon within ten bytes is copied as it stands.
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    bool ok = true;
    if (!ent.empty() && ent[0] == '#') {
      int base = 10;
      std::string_view d = ent.substr(1);
      if (!d.empty() && (d[0] == 'x' || d[0] == 'X')) base = 16, d.remove_prefix(1);
      if (d.empty()) ok = false;
      for (char ch : d) {
        int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                : (base == 16 && std::isxdigit(static_cast<unsigned char>(ch)))
                    ? std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10
                    : -1;
        if (v < 0) {
          ok = false;
          break;
        }
        cp = cp * static_cast<uint32_t>(base) + static_cast<uint32_t>(v);
        if (cp > 0x10FFFF) cp = 0xFFFD;
      }
    } else if (ent == "quot") {
      cp = '"';
    } else if (ent == "amp") {
      cp = '&';
    } else if (ent == "lt") {
      cp = '<';
    } else if (ent == "gt") {
      cp = '>';
    } else if (ent == "apos") {
      cp = '\'';
    } else if (ent == "sol") {
      cp = '/';
    } else if (ent == "colon") {
      cp = ':';
    } else if (ent == "lpar") {
      cp = '(';
    } else if (ent == "rpar") {
      cp = ')';
    } else {
      ok = false;
    }
    // For a reference not understood here, only the "&" is emitted. The characters behind it are
    // then copied by the following iterations, so the text passes through unchanged.
    if (!ok) {
      out += s[i];
      continue;
    }
    appendUtf8(out, cp == 0 ? 0xFFFD : cp);
    i = semi;
  }
  return out;
}

// The context after s, and how many bytes of s were consumed.
std::pair<Ctx, size_t> contextAfterText(Ctx c, std::string_view s) {
  if (c.delim == Delim::None) {
    // Inside a special element the end tag wins over the content's own syntax: a script ends at
    // "</script>" even within a string literal. The states left out belong to the start tag
    // itself, where the element's content has not begun.
    if (c.el != Elem::None && c.state != St::TagName && c.state != St::Tag &&
        c.state != St::AttrName && c.state != St::AfterName && c.state != St::BeforeValue) {
      const char* tag = c.el == Elem::Script     ? "script"
                        : c.el == Elem::Style    ? "style"
                        : c.el == Elem::Textarea ? "textarea"
                                                 : "title";
      size_t i = indexTagEnd(s, tag);
      // At the end tag the context falls back to plain text with nothing consumed, and tText then
      // reads the "</" on the next call. Otherwise the transition sees just the text before the
      // end tag.
      if (i == 0) return {Ctx{}, 0};
      if (i != std::string_view::npos) return transitionFor(c.state)(c, s.substr(0, i));
    }
    return transitionFor(c.state)(c, s);
  }
  std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                          : c.delim == Delim::SingleQuote ? "'"
                                                          : " \t\n\f\r>";
  size_t i = s.find_first_of(ends);
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    // These characters make an unquoted value ambiguous. The search stops at i, so what follows
    // the value is not examined.
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos)
      return {errorCtx(fmt::format("{} in unquoted attr: {}", quoteGo(s.substr(j, 1)),
                                   quoteGo(s.substr(0, std::min<size_t>(i, 32))))),
              s.size()};
  }
  if (i == s.size()) {
    // Still inside the value: follow the decoded text.
    std::string u = htmlUnescape(s);
    std::string_view rest = u;
    while (!rest.empty()) {
      auto [c1, n] = transitionFor(c.state)(c, rest);
      if (n == 0 && c1 == c) break;
      c = c1;
      rest.remove_prefix(n);
      if (c.state == St::Error) break;
    }
    return {c, s.size()};
  }
  // A closing quote is consumed. An unquoted value leaves its space or ">" for tTag, which needs
  // the ">" to enter the element's content. The URL, JS and attribute details are dropped with the
  // value.
  if (c.delim != Delim::SpaceOrTagEnd) ++i;
  Ctx n;
  n.state = St::Tag;
  n.el = c.el;
  return {n, i};
}

// Moves a context to where it stands once an action starts printing there. In "<a {{.X}}" the
// value begins an attribute name, and in "<a href={{.X}}" it begins an unquoted value.
Ctx nudge(Ctx c) {
  switch (c.state) {
    case St::Tag:
      c.state = St::AttrName;
      break;
    case St::BeforeValue:
      c.state = attrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = AttrT::None;
      break;
    case St::AfterName:
      c.state = St::AttrName;
      c.attr = AttrT::None;
      break;
    default:
      break;
  }
  return c;
}

// Merges the contexts at the end of two branches. An error wins, and a dead branch yields to the
// other since nothing flows out of it. A difference in just the URL part or just the slash rule
// becomes Unknown, which is rejected later if an action or "/" depends on it. If one branch ends
// PreQuery and the other QueryOrFrag, the result is a URL with an Unknown part.
Ctx join(const Ctx& a, const Ctx& b, const char* what) {
  if (a.state == St::Error) return a;
  if (b.state == St::Error) return b;
  if (a.state == St::Dead) return b;
  if (b.state == St::Dead) return a;
  if (a == b) return a;
  Ctx c = a;
  c.url = b.url;
  if (c == b) {
    c.url = UrlPart::Unknown;
    return c;
  }
  c = a;
  c.js = b.js;
  if (c == b) {
    c.js = JsCtx::Unknown;
    return c;
  }
  Ctx na = nudge(a), nb = nudge(b);
  // Tries again as if an action came next. A nudged context is not changed by a second nudge, so
  // this recurses at most once. On failure the message describes the contexts before nudging.
  if (!(na == a && nb == b)) {
    Ctx e = join(na, nb, what);
    if (e.state != St::Error) return e;
  }
  return errorCtx(fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", what,
                              a.describe(), b.describe()));
}

// Escapes one entry point and all templates it reaches, filling the table passed in. Contexts are
// returned up the walk, while the fields hold the memo tables and the position within nested
// templates and ranges.
class Escaper {
 public:
  Escaper(const SetState& s, Escaped& out) : set_(s), out_(out) {}

  // The escaped form of template `name` entered in context c.
  std::pair<Ctx, const EscTemplate*> escapeTree(const Ctx& c, std::string_view name) {
    // The same template is escaped separately for each starting context, because its actions may
    // need other escapers there. Each pair is processed once.
    auto key = std::make_pair(std::string(name), c.key());
    if (auto known = out_.byCtx.find(key); known != out_.byCtx.end()) {
      // The template is calling itself in the same context, and the answer handed out is the
      // assumed one. Noting the key makes the outer call check that assumption when it finishes.
      if (inProgress_.count(key)) recursed_.insert(key);
      return {outputs_[key], known->second.get()};
    }
    auto it = set_.trees.find(name);
    if (it == set_.trees.end())
      return {errorCtx(fmt::format("no such template \"{}\"", name)), nullptr};
    // Direct recursion in an unchanged context is answered from the table above, so this bounds
    // chains in which every call has a new name or context.
    if (depth_ >= 200) return {errorCtx("template calls nest too deeply"), nullptr};
    ++depth_;
    const Tree* tree = it->second;
    auto et = std::make_unique<EscTemplate>();
    et->tree = tree;
    // Node ids index the three vectors directly, so each is sized by the file's node count, which
    // covers every template in that file.
    const size_t n = tree->file->nodeCount;
    et->escapers.resize(n);
    et->calls.resize(n, nullptr);
    et->texts.resize(n);
    EscTemplate* raw = et.get();
    out_.byCtx[key] = std::move(et);
    outputs_[key] = c;  // assume the output context equals the input (recursion)
    inProgress_.insert(key);
    EscTemplate* savedT = cur_;
    bool savedDry = dryRun_;
    // The new entry is kept in the table and must be filled in full, even if the first call to it
    // comes from a context-only pass. The caller's mode is restored afterwards.
    dryRun_ = false;
    cur_ = raw;
    Ctx c1 = escapeList(c, *tree->root);
    cur_ = savedT;
    dryRun_ = savedDry;
    inProgress_.erase(key);
    --depth_;
    // Recursive calls were told that the output context equals the input. If the body ended
    // elsewhere, everything computed after those calls rests on a wrong context, so the template
    // is rejected.
    if (c1.state != St::Error && recursed_.count(key) && !(c1 == c)) {
      c1 = errorCtx(fmt::format("cannot compute output context for template {}", name));
    }
    outputs_[key] = c1;
    return {c1, raw};
  }

  std::string where(uint32_t pos) const { return cur_->tree->file->where(pos); }

 private:
  Ctx escapeList(Ctx c, const ListNode& list) {
    for (const auto& n : list.nodes) {
      c = escapeNode(c, *n);
      if (c.state == St::Error) return c;
    }
    return c;
  }

  // Builds an error with the node's position. Setting located keeps calling templates from adding
  // their own position in front of it.
  Ctx fail(const Node& n, std::string msg) {
    Ctx e = errorCtx(fmt::format("{}: {}", where(n.pos), msg));
    e.located = true;
    return e;
  }
  Ctx located(std::string msg) {
    Ctx e = errorCtx(std::move(msg));
    e.located = true;
    return e;
  }

  // Reports the first undefined function in a pipeline, nested pipelines included, so a misspelt
  // name shows up before anything is executed. A name counts as defined if it is in the set's
  // function map or is built in.
  Status checkFuncs(const Node& n) {
    switch (n.type) {
      case NT::Pipe:
        for (const auto& cmd : static_cast<const PipeNode&>(n).cmds)
          if (auto st = checkFuncs(*cmd); !st) return st;
        break;
      case NT::Command:
        for (const auto& a : static_cast<const CommandNode&>(n).args)
          if (auto st = checkFuncs(*a); !st) return st;
        break;
      case NT::Chain:
        return checkFuncs(*static_cast<const ChainNode&>(n).node);
      case NT::Ident: {
        const auto& name = static_cast<const IdentNode&>(n).name;
        if (!set_.funcs.find(name) && !isBuiltin(name))
          return tolvane::fail(fmt::format("{}: function \"{}\" not defined", where(n.pos), name));
        break;
      }
      default:
        break;
    }
    return {};
  }

  static bool isBuiltin(std::string_view n) {
    static const std::set<std::string, std::less<>> b = {
        "and", "or",    "not",    "eq",      "ne",   "lt",       "le", "gt",    "ge",  "index",
        "len", "print", "printf", "println", "html", "urlquery", "js", "slice", "call"};
    return b.count(n) != 0;
  }

  Ctx escapeNode(Ctx c, const Node& n) {
    switch (n.type) {
      case NT::Text:
        return escapeText(c, static_cast<const TextNode&>(n));
      case NT::Action:
        return escapeAction(c, static_cast<const ActionNode&>(n));
      case NT::If:
      case NT::With:
      case NT::Range:
        return escapeBranch(c, static_cast<const BranchNode&>(n));
      case NT::Template: {
        const auto& t = static_cast<const TemplateNode&>(n);
        if (t.pipe)
          if (auto st = checkFuncs(*t.pipe); !st) return located(st.error().text());
        // The target would continue a tag name whose start is already written, so the element, and
        // with it the context of its content, could not be determined.
        if (c.state == St::TagName)
          return fail(n, fmt::format("{} appears inside a tag name", t.source));
        auto [c1, target] = escapeTree(c, t.name);
        if (c1.state == St::Error) {
          if (!c1.located) return fail(n, c1.err);
          return c1;
        }
        if (!dryRun_) cur_->calls[t.id] = target;
        return c1;
      }
      case NT::Break:
      case NT::Continue:
        // The context at the jump is kept for the enclosing range to join with the body's end.
        // Nodes after the jump are then walked in the Dead state.
        if (!ranges_.empty()) ranges_.back().push_back(c);
        {
          Ctx d;
          d.state = St::Dead;
          return d;
        }
      case NT::List:
        return escapeList(c, static_cast<const ListNode&>(n));
      default:
        return c;
    }
  }

  Ctx escapeBranch(Ctx c, const BranchNode& n) {
    if (auto st = checkFuncs(*n.pipe); !st) return located(st.error().text());
    if (c.state == St::TagName)
      return fail(n, fmt::format("{} appears inside a tag name", n.source));
    const char* what = n.type == NT::If ? "if" : n.type == NT::With ? "with" : "range";
    Ctx c0 = n.type == NT::Range ? escapeRangeBody(c, n) : escapeList(c, *n.list);
    if (c0.state == St::Error) return c0;
    // Without an else part the body may be skipped altogether, so its end is joined with the
    // context before the branch.
    Ctx c1 = n.elseList ? escapeList(c, *n.elseList) : c;
    if (c1.state == St::Error) return c1;
    Ctx r = join(c0, c1, what);
    if (r.state == St::Error && !r.located) return fail(n, r.err);
    return r;
  }

  // The context after a range body entered in c, including a re-entry from
  // where one run ended. The re-entry pass only computes contexts, and so
  // does every pass nested in it; their results are kept per (range, context)
  // so that nested ranges cost one pass per distinct context rather than two
  // passes per nesting level.
  Ctx escapeRangeBody(Ctx c, const BranchNode& n) {
    // A normal pass has to walk the body even when its context result is known, because that walk
    // records the escapers.
    if (!dryRun_) return escapeRangeBodyOnce(c, n);
    auto key = std::make_pair(&n, c.key());
    if (auto it = dryRanges_.find(key); it != dryRanges_.end()) return it->second;
    Ctx r = escapeRangeBodyOnce(c, n);
    dryRanges_.emplace(key, r);
    return r;
  }

  Ctx escapeRangeBodyOnce(Ctx c, const BranchNode& n) {
    ranges_.emplace_back();
    Ctx c0 = escapeList(c, *n.list);
    // Each break or continue is another way out of the body. If the body itself ended Dead, the
    // join takes the jump's context.
    for (const auto& b : ranges_.back()) c0 = join(c0, b, "range");
    ranges_.pop_back();
    if (c0.state == St::Error) return c0;
    // A body that ends where it began can repeat without further checks, and a Dead end has
    // nothing to carry into the next run.
    if (!(c0 == c) && c0.state != St::Dead) {
      // The body can run again, starting where the last run ended.
      ranges_.emplace_back();
      bool saved = dryRun_;
      dryRun_ = true;
      Ctx c1 = escapeList(c0, *n.list);
      dryRun_ = saved;
      for (const auto& b : ranges_.back()) c1 = join(c1, b, "range");
      ranges_.pop_back();
      // Covers one run as well as several. A body that opens an attribute without closing it ends
      // differently the second time and fails here.
      c0 = join(c0, c1, "range");
      if (c0.state == St::Error && !c0.located) return fail(n, "on range loop re-entry: " + c0.err);
    }
    return c0;
  }

  Ctx escapeAction(Ctx c, const ActionNode& n) {
    if (auto st = checkFuncs(*n.pipe); !st) return located(st.error().text());
    if (!n.pipe->decl.empty()) return c;  // an assignment prints nothing
    // Done after the assignment check, since an action that prints nothing must leave the context
    // as it was.
    c = nudge(c);
    std::vector<Esc> s;
    switch (c.state) {
      case St::Error:
      case St::Dead:
        return c;
      case St::TagName:
        return fail(n, fmt::format("{} appears inside a tag name", n.source));
      case St::URL:
      case St::CSSDqStr:
      case St::CSSSqStr:
      case St::CSSDqURL:
      case St::CSSSqURL:
      case St::CSSURL:
        switch (c.url) {
          // Nothing precedes the value, so it may bring its own scheme and is filtered first. For
          // href="{{.X}}" the chain becomes URLFilter, URLNormalizer, Attr.
          case UrlPart::None:
            s.push_back(Esc::URLFilter);
            [[fallthrough]];
          case UrlPart::PreQuery:
            s.push_back(c.state == St::CSSDqStr || c.state == St::CSSSqStr ? Esc::CSSEscaper
                                                                           : Esc::URLNormalizer);
            break;
          // Behind "?" or "#" the value is one component, so its own "&" or "#" must not act as a
          // separator. It is escaped in full, not just normalised.
          case UrlPart::QueryOrFrag:
            s.push_back(Esc::URLEscaper);
            break;
          case UrlPart::Unknown:
            return fail(n,
                        fmt::format("{} appears in an ambiguous context within a URL", n.source));
        }
        break;
      case St::JS:
        s.push_back(Esc::JSVal);
        // The printed value is an operand, so in "{{.X}} / 2" the slash is a division.
        c.js = JsCtx::DivOp;
        break;
      case St::JSDqStr:
      case St::JSSqStr:
        s.push_back(Esc::JSStr);
        break;
      case St::JSBqStr:
        return fail(n, fmt::format("{} appears in a JS template literal", n.source));
      case St::JSRegexp:
        s.push_back(Esc::JSRegexp);
        break;
      case St::CSS:
        s.push_back(Esc::CSSValueFilter);
        break;
      case St::Text:
        s.push_back(Esc::HTML);
        break;
      case St::RCDATA:
        s.push_back(Esc::RCDATA);
        break;
      // Adds nothing here; the delimiter switch below supplies the one escaper that a plain
      // attribute needs.
      case St::Attr:
        break;
      case St::AttrName:
      case St::Tag:
        c.state = St::AttrName;
        s.push_back(Esc::NameFilter);
        break;
      default:
        if (isComment(c.state)) {
          s.push_back(Esc::Comment);
        } else {
          return fail(
              n, fmt::format("{} appears in an unexpected context {}", n.source, c.describe()));
        }
    }
    // The escaper for the attribute's delimiter goes last, since it protects the finished JS, CSS
    // or URL text inside the markup. A value in a quoted onclick gets JSVal and then Attr.
    switch (c.delim) {
      case Delim::None:
        break;
      case Delim::SpaceOrTagEnd:
        s.push_back(Esc::NoSpace);
        break;
      default:
        s.push_back(Esc::Attr);
    }
    // A pipeline that ends in the html or urlquery built-in is already
    // escaped for that context: do not escape its entities a second time.
    const auto& lastArgs = n.pipe->cmds.back()->args;
    if (lastArgs[0]->type == NT::Ident && !s.empty()) {
      const auto& fn = static_cast<const IdentNode&>(*lastArgs[0]).name;
      // A function of the same name in the set's map replaces the built-in, and its output cannot
      // be assumed to be escaped. For "?q={{.X | urlquery}}" in a quoted href, URLEscaper, Attr
      // becomes URLNormalizer, Attr.
      if (!set_.funcs.find(fn)) {
        if (fn == "html" && (s[0] == Esc::HTML || s[0] == Esc::Attr || s[0] == Esc::RCDATA))
          s[0] = Esc::HTMLNorm;
        if (fn == "urlquery")
          for (auto& e : s)
            if (e == Esc::URLEscaper) e = Esc::URLNormalizer;
      }
    }
    if (!dryRun_) cur_->escapers[n.id] = std::move(s);
    return c;
  }

  Ctx escapeText(Ctx c, const TextNode& n) {
    std::string_view s = n.text;
    // Everything before this index has been copied to out or dropped as a comment. For
    // "a<!--b-->c" it moves to 5 and then to 9, and out becomes "ac".
    size_t written = 0;
    size_t i = 0;
    std::string out;
    bool changed = false;
    while (i != s.size()) {
      auto [c1, consumed] = contextAfterText(c, s.substr(i));
      size_t i1 = i + consumed;
      if (c.state == St::TagName && consumed == 0 && c1.state == St::Text) {
        c = c1;
        continue;
      }
      if (c1.state == St::HTMLCmt && c.state != St::HTMLCmt) {
        // Keep what precedes "<!--", drop the comment itself.
        out.append(s.substr(written, i1 - 4 - written));
        changed = true;
      }
      if (c1.state == St::HTMLCmt || c.state == St::HTMLCmt) {
        // Moves past the comment text seen so far. If the node ends inside the comment, the final
        // append is skipped and the next text node goes on dropping.
        written = i1;
        if (c.state == St::HTMLCmt && c1.state != St::HTMLCmt) changed = true;
      }
      if (c1.state == St::Error) {
        if (!c1.located) {
          // i is the start of the piece being scanned, so the reported position is where the
          // failing transition began.
          c1.err = fmt::format("{}: {}", where(n.pos + static_cast<uint32_t>(i)), c1.err);
          c1.located = true;
        }
        return c1;
      }
      // Using no bytes is allowed as long as the context changes, as when an end tag switches
      // script content back to text. Neither changing would repeat forever.
      if (i1 == i && c1 == c) {
        // No progress: should not happen, but never loop forever.
        return fail(n, "internal error: escaper made no progress");
      }
      c = c1;
      i = i1;
    }
    if (c.state != St::HTMLCmt) out.append(s.substr(written));
    // An unchanged node keeps a null entry, which saves a copy of its text.
    if ((changed || written != 0) && !dryRun_)
      cur_->texts[n.id] = std::make_unique<std::string>(std::move(out));
    return c;
  }

  const SetState& set_;
  Escaped& out_;
  // Template being filled in, null until escapeTree sets it. where() reads it, so it may be called
  // only during a walk.
  EscTemplate* cur_ = nullptr;
  // Output context for each template name and starting context; while an entry is in progress it
  // holds the assumed value.
  std::map<std::pair<std::string, uint32_t>, Ctx> outputs_;
  std::set<std::pair<std::string, uint32_t>> inProgress_;
  std::set<std::pair<std::string, uint32_t>> recursed_;
  // One list per range being walked, innermost last, with the contexts at its break and continue
  // nodes.
  std::vector<std::vector<Ctx>> ranges_;
  // Results of context-only passes over range bodies, by (range, entry context).
  std::map<std::pair<const BranchNode*, uint32_t>, Ctx> dryRanges_;
  // While set, nothing is written to cur_; passes made just to learn a context must not replace
  // recorded results.
  bool dryRun_ = false;
  int depth_ = 0;
};

}  // namespace

// Prints fields that differ from their defaults, with enums as numbers. After <a href="/a the
// result is "{stateURL delim1 urlPart1 attr3}".
std::string Ctx::describe() const {
  std::string s = fmt::format("{{{}", stateName(state));
  if (delim != Delim::None) s += fmt::format(" delim{}", static_cast<int>(delim));
  if (url != UrlPart::None) s += fmt::format(" urlPart{}", static_cast<int>(url));
  if (js != JsCtx::Regexp) s += fmt::format(" jsCtx{}", static_cast<int>(js));
  if (attr != AttrT::None) s += fmt::format(" attr{}", static_cast<int>(attr));
  if (el != Elem::None) s += fmt::format(" element{}", static_cast<int>(el));
  return s + "}";
}

// Lets other code ask whether an attribute needs more than plain escaping. The name must already
// be lower case, because attrKind compares it as given.
bool attrIsSpecial(std::string_view lowerName) {
  return attrKind(std::string(lowerName)) != AttrT::None;
}

Result<const EscTemplate*> escapeEntry(const SetState& s, std::string_view name) {
  {
    // Repeated executions take just this shared lock. Failures are cached as well, so a broken
    // template is analysed once and then gives the same error.
    std::shared_lock lock(s.mu);
    if (auto it = s.entries.find(name); it != s.entries.end()) return it->second;
    if (auto it = s.entryErrors.find(name); it != s.entryErrors.end()) return fail(it->second);
  }
  std::unique_lock lock(s.mu);
  // Checked again because another thread may have finished the same template between the release
  // of the shared lock and this one.
  if (auto it = s.entries.find(name); it != s.entries.end()) return it->second;
  if (auto it = s.entryErrors.find(name); it != s.entryErrors.end()) return fail(it->second);
  if (!s.trees.count(name)) {
    return fail(fmt::format("template: no template \"{}\" associated with template \"{}\"", name,
                            s.mainName));
  }
  // Escape into a scratch table so that a failure leaves no half-built entries.
  Escaped scratch;
  Escaper e(s, scratch);
  Ctx start;
  auto [c, t] = e.escapeTree(start, name);
  std::string err;
  if (c.state == St::Error) {
    err = c.err;
  } else if (c.state != St::Text) {
    err = fmt::format("{}: ends in a non-text context: {}", name, c.describe());
  }
  if (!err.empty()) {
    Error e2(fmt::format("template: {}", err));
    s.entryErrors.emplace(std::string(name), e2);
    return fail(e2);
  }
  for (auto& [k, v] : scratch.byCtx) {
    auto key = k;
    // The entry name becomes part of the key, so entry points that share a template keep separate
    // copies. Without it, the assignment would destroy an EscTemplate that an earlier entry still
    // points to.
    key.first = std::string(name) + "\x1f" + key.first;
    // Moving the unique_ptr leaves the EscTemplate at its address, so t and the pointers in calls
    // stay valid after scratch is gone.
    s.escaped.byCtx[key] = std::move(v);
  }
  s.entries.emplace(std::string(name), t);
  return t;
}

}  // namespace tolvane::tmpl::internal
