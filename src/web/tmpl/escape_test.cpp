// Contextual escaping: hand-derived expectations per context, an adversarial
// table of XSS vectors checked against every context's rule, and the
// contexts in which an action cannot be escaped.

#include <gtest/gtest.h>

#include "web/tmpl/template.h"

namespace tolvane::tmpl {
namespace {

// Runs small templates through parsing, escaping and execution and compares the exact output or
// the error text. Each call builds a fresh template set, so no case sees another's definitions,
// and a failure to parse or to execute comes back through the same Result. One table pins exact
// output. A second crosses hostile strings with contexts, cuts off the template's literal text and
// applies that context's rule to what the action printed. The remaining tests cover templates that
// must be refused, the position given in an error, and deeply nested ranges.
Result<std::string> run(const std::string& text, const Value& data) {
  Set s("t");
  if (auto st = s.parse("t", text); !st) return fail(st.error());
  std::string out;
  if (auto st = s.executeToString("t", data, out); !st) return fail(st.error());
  return out;
}

// Turns a failure into a string beginning "ERROR: ", so a comparison with the wanted output fails
// and shows the message, and the empty Result is not dereferenced.
std::string runOk(const std::string& text, const Value& data) {
  auto r = run(text, data);
  if (!r) return "ERROR: " + r.error().text();
  return *r;
}

// One exact-output case: `text` is the template, `data` becomes its dot, and `want` is the whole
// output including the literal parts. `name` only labels a failure.
struct Expect {
  const char* name;
  const char* text;
  Value data;
  const char* want;
};

// Pins the bytes of each rule, which the looser character checks of the adversarial test cannot
// do. A change in, say, the case of hex digits shows up here.
TEST(EscapeTest, EachContextEscapesByItsRule) {
  // The same value comes out differently by position. At the start of a URL, "/tag/a&b" keeps its
  // ampersand as &amp;, but after "?q=" the ampersand of "a&b=c d/e" becomes %26, as it would
  // otherwise begin a new parameter. Contexts also stack: in onclick the value first becomes a
  // JavaScript literal and then has its quotes written as entities. Numbers in scripts are printed
  // with a blank on both sides, hence the double space before 42.
  const Expect cases[] = {
      // HTML text: < > & ' " + escaped as entities.
      {"text", "<p>{{.}}</p>", Value::text("<script>alert(1)</script>"),
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"text quotes", "<p>{{.}}</p>", Value::text("a'b\"c&d+e"),
       "<p>a&#39;b&#34;c&amp;d&#43;e</p>"},
      // Quoted attribute values: the same entities, so a quote cannot end the value.
      {"double-quoted attr", "<p title=\"{{.}}\">", Value::text("\" onmouseover=\"alert(1)"),
       "<p title=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"single-quoted attr", "<p title='{{.}}'>", Value::text("' onmouseover='alert(1)"),
       "<p title='&#39; onmouseover=&#39;alert(1)'>"},
      // Unquoted values: also blanks, '=' and '`', so the value cannot end early.
      {"unquoted attr", "<p title={{.}}>", Value::text("x onmouseover=alert(1)"),
       "<p title=x&#32;onmouseover&#61;alert(1)>"},
      {"unquoted attr empty", "<p title={{.}} id=a>", Value::text(""), "<p title=ZgotmplZ id=a>"},
      // URL attributes: unsafe scheme at the start becomes #ZgotmplZ.
      {"javascript url", "<a href=\"{{.}}\">", Value::text("javascript:alert(1)"),
       "<a href=\"#ZgotmplZ\">"},
      {"mixed-case url with blank", "<a href=\"{{.}}\">", Value::text(" JaVaScRiPt:alert(1)"),
       "<a href=\"#ZgotmplZ\">"},
      {"data url", "<img src=\"{{.}}\">", Value::text("data:text/html;base64,PHNjcmlwdD4="),
       "<img src=\"#ZgotmplZ\">"},
      {"entity-encoded scheme", "<a href=\"{{.}}\">", Value::text("&#106;avascript:alert(1)"),
       "<a href=\"#ZgotmplZ\">"},
      {"http url normalised", "<a href=\"{{.}}\">", Value::text("http://ex.com/a b?c=\"d\""),
       "<a href=\"http://ex.com/a%20b?c=%22d%22\">"},
      {"relative url keeps reserved", "<a href=\"{{.}}\">", Value::text("/tag/a&b"),
       "<a href=\"/tag/a&amp;b\">"},
      {"url path part", "<a href=\"/server/{{.}}\">", Value::text("x\"><script>"),
       "<a href=\"/server/x%22%3e%3cscript%3e\">"},
      {"url query part", "<a href=\"/search?q={{.}}\">", Value::text("a&b=c d/e"),
       "<a href=\"/search?q=a%26b%3dc%20d%2fe\">"},
      {"data-*url attribute", "<div data-url=\"{{.}}\">", Value::text("javascript:x"),
       "<div data-url=\"#ZgotmplZ\">"},
      // Script bodies: values become JavaScript literals.
      {"script string", "<script>var x = {{.}};</script>",
       Value::text("</script><script>alert(1)</script>"),
       "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";"
       "</script>"},
      {"script number", "<script>var n = {{.}};</script>", Value::integer(42),
       "<script>var n =  42 ;</script>"},
      {"script list", "<script>var l = {{.}};</script>",
       Value::list({Value::integer(1), Value::text("a&b"), Value::boolean(true), Value()}),
       "<script>var l = [1,\"a\\u0026b\",true,null];</script>"},
      {"inside JS string", "<script>var s = \"{{.}}\";</script>", Value::text("\";alert(1);//"),
       "<script>var s = \"\\u0022;alert(1);\\/\\/\";</script>"},
      {"inside single-quoted JS string", "<script>var s = '{{.}}';</script>",
       Value::text("'\n</script>"),
       "<script>var s = '\\u0027\\n\\u003c\\/script\\u003e';</script>"},
      {"line separator in JS string", "<script>var s = \"{{.}}\";</script>",
       Value::text("a\xE2\x80\xA8"
                   "b"),
       "<script>var s = \"a\\u2028b\";</script>"},
      {"JS regexp", "<script>var r = /{{.}}/;</script>", Value::text("a.b/c"),
       "<script>var r = /a\\.b\\/c/;</script>"},
      {"event handler", "<button onclick=\"f({{.}})\">", Value::text("');alert(1);//"),
       "<button onclick=\"f(&#34;&#39;);alert(1);//&#34;)\">"},
      {"event handler string in entities", "<button onclick=\"f(&quot;{{.}}&quot;)\">",
       Value::text("\");alert(1);//"),
       "<button onclick=\"f(&quot;\\u0022);alert(1);\\/\\/&quot;)\">"},
      // Style: values filtered to a safe subset.
      {"style attr plain", "<p style=\"color: {{.}}\">", Value::text("red"),
       "<p style=\"color: red\">"},
      {"style attr expression", "<p style=\"width: {{.}}\">", Value::text("expression(alert(1))"),
       "<p style=\"width: ZgotmplZ\">"},
      {"style attr url", "<p style=\"color: {{.}}\">",
       Value::text("red;background:url(javascript:alert(1))"), "<p style=\"color: ZgotmplZ\">"},
      {"css escaped expression", "<style>p { width: {{.}} }</style>",
       Value::text("\\65 xpression(alert(1))"), "<style>p { width: ZgotmplZ }</style>"},
      {"css comment opener", "<style>p { color: {{.}} }</style>", Value::text("red--"),
       "<style>p { color: ZgotmplZ }</style>"},
      {"css string", "<style>p { font-family: \"{{.}}\" }</style>", Value::text("a\"</style>"),
       "<style>p { font-family: \"a\\22\\3c\\2fstyle\\3e \" }</style>"},
      // Attribute names: only plain alphanumeric names that are not script, style or URL.
      {"attr name ok", "<input {{.}}>", Value::text("checked"), "<input checked>"},
      {"attr name event", "<input {{.}}>", Value::text("onclick"), "<input ZgotmplZ>"},
      {"attr name injection", "<input {{.}}>", Value::text("x=1 onload"), "<input ZgotmplZ>"},
      {"attr name href", "<a {{.}}=\"x\">", Value::text("href"), "<a ZgotmplZ=\"x\">"},
      // RCDATA elements.
      {"textarea", "<textarea>{{.}}</textarea>", Value::text("</textarea><script>"),
       "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      {"title", "<title>{{.}}</title>", Value::text("A & B"), "<title>A &amp; B</title>"},
      // HTML comments are dropped, actions inside them print nothing.
      {"comment dropped", "a<!-- secret {{.}} -->b", Value::text("x"), "ab"},
      {"comment in text dropped", "<p>x<!-- y --></p>", Value(), "<p>x</p>"},
      // Safe-content wrappers pass where they are trusted.
      {"safe html in text", "<p>{{.}}</p>", own(HTML{"<b>ok</b>"}), "<p><b>ok</b></p>"},
      {"safe html in attr loses tags", "<p title=\"{{.}}\">", own(HTML{"<b>a&amp;b</b>"}),
       "<p title=\"a&amp;b\">"},
      {"safe url passes filter", "<a href=\"{{.}}\">", own(URL{"javascript:void(0)"}),
       "<a href=\"javascript:void%280%29\">"},
      {"safe js in script", "<script>{{.}}</script>", own(JS{"f(1)"}), "<script>f(1)</script>"},
      {"safe css in style", "<p style=\"{{.}}\">", own(CSS{"color: red"}),
       "<p style=\"color: red\">"},
      {"safe attr as name", "<input {{.}}>", own(HTMLAttr{"checked=\"checked\""}),
       "<input checked=\"checked\">"},
      {"safe html is text elsewhere", "<script>var h = {{.}};</script>", own(HTML{"<b>"}),
       "<script>var h = \"\\u003cb\\u003e\";</script>"},
      // Context follows through branches, loops and called templates.
      {"template called in attribute",
       "{{define \"v\"}}{{.}}{{end}}<a title=\"{{template \"v\" .}}\" href=\"{{template \"v\" "
       ".}}\">",
       Value::text("javascript:\"x"), "<a title=\"javascript:&#34;x\" href=\"#ZgotmplZ\">"},
      {"range in script",
       "<script>var a = [{{range $i, $e := .}}{{if $i}},{{end}}{{$e}}{{end}}];</script>",
       Value::list({Value::text("<"), Value::integer(2)}),
       "<script>var a = [\"\\u003c\", 2 ];</script>"},
      {"if in attribute", "<p class=\"{{if .}}on{{else}}off{{end}}\" title=\"{{.}}\">",
       Value::text("\"x"), "<p class=\"on\" title=\"&#34;x\">"},
      {"end of script resets context", "<script>var a = 1;</script><p>{{.}}</p>",
       Value::text("<i>"), "<script>var a = 1;</script><p>&lt;i&gt;</p>"},
      {"string containing </script in template text", "<script>var s = \"</scr\" + {{.}};</script>",
       Value::text("x"), "<script>var s = \"</scr\" + \"x\";</script>"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
  // the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runOk(c.text, c.data), c.want);
  }
}

// --- The adversarial table: every vector in every context -----------------

const char* const kVectors[] = {
    "<script>alert(1)</script>",
    "\"><script>alert(1)</script>",
    "'><script>alert(1)</script>",
    "' onmouseover='alert(1)",
    "\" onmouseover=\"alert(1)",
    "x onmouseover=alert(1)",
    "javascript:alert(1)",
    " JaVaScRiPt:alert(1)",
    "java\tscript:alert(1)",
    "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
    "vbscript:msgbox(1)",
    "</script><script>alert(1)</script>",
    "</SCRIPT ><script>alert(1)</script>",
    "\";alert(1);//",
    "\\\";alert(1);//",
    "';alert(1);//",
    "`;alert(1);//",
    "expression(alert(1))",
    "red;background:url(javascript:alert(1))",
    "\\65 xpression(alert(1))",
    "-moz-binding:url(x)",
    "&lt;script&gt;alert(1)&lt;/script&gt;",
    "&#106;avascript:alert(1)",
    "&#x6A;avascript:alert(1)",
    "\\u003cscript\\u003ealert(1)",
    "<img src=x onerror=alert(1)>",
    "<svg/onload=alert(1)>",
    "a\xE2\x80\xA8"
    "b\xE2\x80\xA9"
    "c",
    "<!--<script>",
    "-->",
    "]]><script>alert(1)</script>",
    "\xEF\xBC\x9C"
    "script\xEF\xBC\x9E",      // fullwidth < and >
    "nul",                     // stands for "nul\0byte"
    "\xC0\xBCscript\xC0\xBE",  // overlong encodings of < and >
    "=x`y",
    "{{.}}",
};

// Tells whether the '&' at index `i` begins an entity the escaper may produce. Quotes and '+' are
// expected in numeric form, so &quot; is not accepted.
bool isEntityAt(std::string_view s, size_t i) {
  // "&" must start &amp; &lt; &gt; &#NN; or &#xHH; in escaped output.
  for (std::string_view e : {"&amp;", "&lt;", "&gt;"})
    if (s.substr(i).starts_with(e)) return true;
  // The semicolon must lie within eight bytes of the '&'. For "&#43;" the distance is 4. Without
  // the bound, a stray "&#" would be accepted because of some unrelated semicolon later in the
  // text.
  if (s.substr(i).starts_with("&#")) {
    size_t semi = s.find(';', i);
    return semi != std::string_view::npos && semi - i <= 8;
  }
  return false;
}

// Reports whether a URL value has a scheme the filter must refuse, so http, https and mailto give
// false, as does a value without a colon. Blanks and entities are left in place: "
// JaVaScRiPt:alert(1)" is compared as " javascript", matches no allowed name and gives true.
bool hasScheme(std::string_view v) {
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view s = v.substr(0, colon);
  // A slash before the first colon means the colon belongs to a path. A slash after it does not
  // matter: "data:text/html" is cut to "data" and still counts as a scheme.
  if (s.find('/') != std::string_view::npos) return false;
  std::string l;
  // The cast matters because std::tolower is undefined for negative values other than EOF, and a
  // plain char above 0x7F may be negative.
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l != "http" && l != "https" && l != "mailto";
}

// Crosses every vector with every context. The checks state which characters must not survive
// instead of exact output, so a new vector or context needs no hand-written results.
TEST(EscapeTest, AdversarialVectorsAreInertInEveryContext) {
  // `pre` and `post` are the literal template text on either side of the action and so determine
  // its context. `check` gets the original vector as well as the output, since the URL rules
  // depend on what went in.
  struct Ctx {
    const char* name;
    std::string pre, post;
    std::function<void(std::string_view vec, const std::string& got)> check;
  };
  // The base rule for markup: no raw angle bracket or quote, and no '&' that does not start an
  // entity. Several checks below call it first and then add their own limits.
  auto noMarkup = [](std::string_view, const std::string& got) {
    for (char c : std::string_view("<>\"'")) {
      EXPECT_EQ(got.find(c), std::string::npos) << c;
    }
    // Looks at each '&' in turn, since one correct entity says nothing about the next. The vector
    // "&lt;script" must have its own '&' escaped, and the resulting &amp; passes here.
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == '&') {
        EXPECT_TRUE(isEntityAt(got, i)) << got.substr(i);
      }
    }
  };
  // Without quotes around it, a value ends at the first blank, so "x onmouseover=alert(1)" would
  // add an attribute. '=' and '`' are barred too and have to appear as entities.
  auto unquoted = [&](std::string_view v, const std::string& got) {
    noMarkup(v, got);
    for (char c : std::string_view(" \t\n\r\f=`")) EXPECT_EQ(got.find(c), std::string::npos) << c;
  };
  // For a value that makes up the whole URL. Reserved characters such as '?' may stay, but blanks
  // must be encoded.
  auto url = [&](std::string_view v, const std::string& got) {
    noMarkup(v, got);
    for (char c : std::string_view(" \t\n\r")) EXPECT_EQ(got.find(c), std::string::npos);
    // A refused scheme must leave exactly the placeholder, with no part of the value before or
    // after it. The leading '#' makes it a harmless fragment link, unlike the bare ZgotmplZ used
    // in CSS and attribute names.
    if (hasScheme(v)) {
      EXPECT_EQ(got, "#ZgotmplZ");
    }
  };
  // For a value inside a query. ':', '&', '=', '#' and '?' would change how the URL is divided, so
  // they must be percent-encoded. Barring '&' outright also means that no entity may appear here.
  auto urlPart = [&](std::string_view v, const std::string& got) {
    noMarkup(v, got);
    for (char c : std::string_view(" \t\n\r:&=#?")) EXPECT_EQ(got.find(c), std::string::npos) << c;
  };
  // For a value that stands alone as a JavaScript expression, where the escaper adds the quotes
  // itself. Blanks around the literal are trimmed first because they do not affect the script.
  auto jsLiteral = [](std::string_view, const std::string& got) {
    // One JSON string literal: quoted, no raw quote, angle bracket, ampersand
    // or line terminator inside.
    std::string t = got;
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    // Needed before front(), back() and the substr below: a lone quote would pass both quote
    // checks and make size() - 2 wrap around. A failure leaves only this lambda, and the outer
    // loops go on.
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t.front(), '"');
    EXPECT_EQ(t.back(), '"');
    std::string inner = t.substr(1, t.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      // Skips the backslash together with the character it escapes, so that an escaped quote is
      // not taken for the end of the literal.
      if (inner[i] == '\\') {
        ++i;
        continue;
      }
      EXPECT_NE(inner[i], '"');
    }
    for (char c : std::string_view("<>&\n\r")) EXPECT_EQ(inner.find(c), std::string::npos) << c;
    // These three bytes are U+2028 in UTF-8, which older JavaScript engines treat as a line
    // terminator inside a string literal.
    EXPECT_EQ(inner.find("\xE2\x80\xA8"), std::string::npos);
  };
  auto jsString = [](std::string_view, const std::string& got) {
    for (char c : std::string_view("<>&\"'`\n\r")) EXPECT_EQ(got.find(c), std::string::npos) << c;
    EXPECT_EQ(got.find("\xE2\x80\xA8"), std::string::npos);
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == '\\') {
        // A backslash at the very end would escape the template's closing quote and let the string
        // run on into the script.
        ASSERT_LT(i + 1, got.size());
        // Only known escapes; a backslash never escapes the closing quote.
        EXPECT_NE(std::string_view("\\utnrf/").find(got[i + 1]), std::string_view::npos)
            << got.substr(i);
        ++i;
      }
    }
  };
  // The escaper either replaces the value with the placeholder or lets it through. In the second
  // case nothing that could end the declaration, open a string or block, or start a function call
  // may remain.
  auto css = [](std::string_view, const std::string& got) {
    if (got == "ZgotmplZ") return;
    for (char c : std::string_view("\"'();/<>\\{}[]@`:"))
      EXPECT_EQ(got.find(c), std::string::npos) << c;
    // Compared in lower case, because CSS keywords and function names ignore case.
    std::string l;
    for (char c : got) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(l.find("expression"), std::string::npos);
  };
  // Only letters and digits may form an attribute name. Anything else, such as the vector with a
  // NUL byte, must have become the placeholder.
  auto attrName = [](std::string_view, const std::string& got) {
    if (got == "ZgotmplZ") return;
    for (char c : got) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << got;
  };
  auto dropped = [](std::string_view, const std::string& got) { EXPECT_EQ(got, ""); };

  // The first three columns build the template and the last judges the result. The inline lambdas
  // hold the named checks by reference, which works because all of them live until the test ends.
  const Ctx contexts[] = {
      {"text", "<p>", "</p>", noMarkup},
      {"title", "<title>", "</title>", noMarkup},
      {"textarea", "<textarea>", "</textarea>", noMarkup},
      {"double-quoted attr", "<p title=\"", "\">", noMarkup},
      {"single-quoted attr", "<p title='", "'>", noMarkup},
      {"unquoted attr", "<p title=", ">", unquoted},
      {"href", "<a href=\"", "\">", url},
      {"src unquoted", "<img src=", ">",
       [&](std::string_view v, const std::string& g) {
         // The URL rule and the unquoted rule apply together here, so '=' and '`' must not be raw
         // even where a URL would allow them.
         unquoted(v, g);
         if (hasScheme(v)) {
           EXPECT_EQ(g, "#ZgotmplZ");
         }
       }},
      {"formaction", "<button formaction='", "'>", url},
      {"url path", "<a href=\"/server/", "\">",
       [&](std::string_view v, const std::string& g) {
         // The value follows "/server/", so a colon in it cannot form a scheme and hasScheme is
         // not consulted. Parentheses must be percent-encoded, as in %28 and %29.
         noMarkup(v, g);
         for (char c : std::string_view(" \t\n\r()")) {
           EXPECT_EQ(g.find(c), std::string::npos) << c;
         }
       }},
      {"url query", "<a href=\"/x?q=", "\">", urlPart},
      {"script", "<script>var x = ", ";</script>", jsLiteral},
      {"JS string", "<script>var s = \"", "\";</script>", jsString},
      {"JS single string", "<script>var s = '", "';</script>", jsString},
      {"onclick", "<button onclick=\"f(", ")\">",
       [&](std::string_view v, const std::string& g) { noMarkup(v, g); }},
      {"style attr", "<p style=\"color: ", "\">", css},
      {"style element", "<style>p { color: ", " }</style>", css},
      {"attr name", "<input ", ">", attrName},
      {"html comment", "a<!--", "-->b", dropped},
  };
  // The number of renders is the product of the two tables, and the trace names both the context
  // and the vector of a failing pair.
  for (const auto& ctx : contexts) {
    for (const char* vec0 : kVectors) {
      // Constructing a string from a char pointer stops at the first NUL, so this vector is built
      // with its explicit length: 3 + 1 + 4 = 8 bytes.
      std::string vec =
          std::string_view(vec0) == "nul" ? std::string("nul\0byte", 8) : std::string(vec0);
      SCOPED_TRACE(std::string(ctx.name) + " / " + vec);
      std::string text = ctx.pre + "{{.}}" + ctx.post;
      auto r = run(text, Value::text(vec));
      ASSERT_TRUE(r) << r.error().text();
      // The comment's delimiters vanish along with its content, so the output does not start with
      // `pre` and the prefix test below would fail. The whole output is compared instead.
      if (std::string_view(ctx.name) == "html comment") {
        EXPECT_EQ(*r, "ab");
        continue;
      }
      // The literal text must come through unchanged on both sides, or the slice taken below would
      // not be the action's own output.
      ASSERT_TRUE(r->starts_with(ctx.pre)) << *r;
      ASSERT_TRUE(r->ends_with(ctx.post)) << *r;
      // With "<p>" and "</p>" around it, the value starts at byte 3 and is 7 bytes shorter than
      // the whole output.
      std::string got = r->substr(ctx.pre.size(), r->size() - ctx.pre.size() - ctx.post.size());
      ctx.check(vec, got);
    }
  }
}

// The data is the same non-empty text throughout, so only one side of each `if` could run. The
// errors about differing branches therefore show that both sides are analysed, whatever the data.
TEST(EscapeTest, UnescapableContextsAreErrors) {
  // `want` is a fragment of the message, which leaves the position and the rest of the wording
  // free to change.
  const struct {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"inside tag name", "<{{.}}>", "appears inside a tag name"},
      {"inside end tag name", "</{{.}}>", "appears inside a tag name"},
      {"unclosed attribute", "<a href=\"{{.}}", "ends in a non-text context"},
      {"unclosed tag", "<p {{.}}", "ends in a non-text context"},
      {"unclosed script", "<script>{{.}}", "ends in a non-text context"},
      {"JS template literal", "<script>var s = `{{.}}`;</script>", "JS template literal"},
      {"quote in unquoted value", "<a title={{.}}\"x\">", "in unquoted attr"},
      {"quote in attribute name", "<a ti\"tle=\"{{.}}\">", "in attribute name"},
      {"branches differ", "{{if .}}<a href=\"{{else}}<b>{{end}}x\">",
       "branches end in different contexts"},
      {"ambiguous url part", "<a href=\"{{if .}}?{{end}}{{.}}\">",
       "ambiguous context within a URL"},
      {"division or regexp", "<script>{{if .}}a{{else}}({{end}}/x/</script>",
       "could start a division or regexp"},
      {"template call ends in attribute",
       "{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}",
       "ends in a non-text context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.text, Value::text("x"));
    // If a template is accepted by mistake, the rendered text is printed to show what it produced.
    ASSERT_FALSE(r) << *r;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("template: ")) << r.error().text();
  }
}

// The second line has two blanks and a '<' before the action, so its opening braces stand in
// column 4, counting from 1. The message also quotes the action as written.
TEST(EscapeTest, ErrorNamesTemplateLineAndColumn) {
  auto r = run("<p>\n  <{{.}}>", Value::text("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "template: t:2:4: {{.}} appears inside a tag name");
}

// Every range body is escaped again from the context its first run ended in.
// Deeply nested ranges whose bodies change the context must still be escaped
// once per distinct context, not twice per level (which would never finish at
// this depth), with the same result.
TEST(EscapeTest, DeeplyNestedRangesThatChangeContext) {
  // Analysing each body twice per level would mean about 2 to the power of 60 passes, so a lost
  // cache shows up as a test that hangs.
  constexpr int kDepth = 60;
  std::string chain = "{{.}}";
  Value data = Value::text("</script>");
  for (int i = 0; i < kDepth; ++i) {
    // In JS, "x" leaves a division context and "=" a regexp context.
    chain = "{{range .}}x" + chain + "{{end}}=";
    // Each range takes off one level of list, so the data must be wrapped once for every loop put
    // around the template. One entry per list makes each body print once.
    data = Value::list({data});
  }
  // The value comes out once, after 60 'x' from the loop bodies and before 60 '=' from the text
  // behind each loop.
  EXPECT_EQ(runOk("<script>" + chain + "</script>", data),
            "<script>" + std::string(kDepth, 'x') + "\"\\u003c/script\\u003e\"" +
                std::string(kDepth, '=') + "</script>");

  // The same chain inside a string that the outer range body leaves open:
  // the outer body's second run starts inside the string, so the loop is
  // rejected after the nested ranges have been analysed again.
  auto r = run("<script>{{range .}}\"" + chain + "{{end}}</script>", Value::list({data}));
  // The outer range needs one more list around the data. That list has a single entry, so the body
  // would not repeat at run time. The error comes from the analysis, which must allow for any
  // number of rounds.
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().text().find("on range loop re-entry"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace tolvane::tmpl
