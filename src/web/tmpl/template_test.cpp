// Language and execution features of the template engine, table-driven.

#include "web/tmpl/template.h"

#include "web/tmpl/internal/ast.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

namespace tolvane::tmpl {
namespace {

// Record with plain fields, const methods and a failing method, so that templates can reach each
// kind of member through the same dot syntax.
struct Server {
  std::string ServerName;
  int64_t PhysicalMemoryKB = 0;
  int CpuCount = 0;
  std::vector<std::string> Tags;

  // Integer division drops the remainder: 2048 gives "2 MB" and 1048576 gives "1024 MB".
  std::string KBToString(int64_t kb) const { return std::to_string(kb / 1024) + " MB"; }
  std::string Greet(std::string who, int times) const {
    std::string s;
    for (int i = 0; i < times; ++i) s += "hi " + who + ";";
    return s;
  }
  // Serves two purposes: the error tables check how "boom" is reported, and the and/or cases use
  // it as an operand that would turn the output into an error if short-circuiting evaluated it.
  Result<std::string> Fails() const { return fail("boom"); }
};

struct Context {
  std::string Title;
  std::vector<Server> Servers;
};

// Dot for most renders. Title and Servers come from the base class, so reaching them from a
// template depends on the inherit<Context>() call in registerTypes().
struct Page : Context {
  std::optional<Server> OneServer;
  std::map<std::string, int> TagList;
  std::map<std::string, Server> ByName;
  std::vector<int> Nums;
  // samplePage() leaves this empty, which is what sends the else branches of if, range and with
  // down their path.
  std::vector<int> Empty;
  std::vector<std::vector<int>> Matrix;
  // Signed, 64-bit unsigned and 8-bit unsigned members sit side by side so that lt, le, gt, ge and
  // eq can be checked across integer kinds.
  int CountN = 2;
  uint64_t Big = 3;
  uint8_t Small = 3;
  double Ratio = 0.25;
  bool Flag = true;
  Time When;
  Duration Dur{};
  std::string Html = "<b>x</b>";
};

void registerTypes() {
  // The initializer of a function-local static runs once, so repeated calls do not register the
  // records again.
  static bool done = [] {
    Record<Server>("Server")
        .field("ServerName", &Server::ServerName)
        .field("PhysicalMemoryKB", &Server::PhysicalMemoryKB)
        .field("CpuCount", &Server::CpuCount)
        .field("Tags", &Server::Tags)
        .method("KBToString", &Server::KBToString)
        .method("Greet", &Server::Greet)
        .method("Fails", &Server::Fails)
        .method("Upper", [](const Server& s) {
          std::string u = s.ServerName;
          // std::toupper is undefined for negative arguments other than EOF, and a plain char may
          // be negative, hence the cast to unsigned char first.
          for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return u;
        });
    Record<Context>("Context").field("Title", &Context::Title).field("Servers", &Context::Servers);
    Record<Page>("Page")
        .inherit<Context>()
        .field("OneServer", &Page::OneServer)
        .field("TagList", &Page::TagList)
        .field("ByName", &Page::ByName)
        .field("Nums", &Page::Nums)
        .field("Empty", &Page::Empty)
        .field("Matrix", &Page::Matrix)
        .field("CountN", &Page::CountN)
        .field("Big", &Page::Big)
        .field("Small", &Page::Small)
        .field("Ratio", &Page::Ratio)
        .field("Flag", &Page::Flag)
        .field("When", &Page::When)
        .field("Dur", &Page::Dur)
        .field("Html", &Page::Html)
        .field("SafeHtml", [](const Page& p) { return HTML{p.Html}; });
    return true;
  }();
  (void)done;
}

// The expected strings in the tables below are written against these exact values, so changing one
// here means updating the cases that print it.
Page samplePage() {
  Page p;
  p.Title = "Hello <World>";
  p.Servers = {{"alpha", 2048, 4, {"prod"}}, {"beta", 4096, 8, {}}};
  p.OneServer = Server{"one", 1048576, 2, {}};
  // std::map orders by key, so ranging gives alpha, mid, zeta although zeta is listed first.
  // ByName below is likewise given out of order, and yields "ay" before "bee".
  p.TagList = {{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
  p.ByName = {{"b", Server{"bee", 1, 1, {}}}, {"a", Server{"ay", 1, 1, {}}}};
  // Unsorted, so a range that reordered list elements would show up: the expected order is 3, 1,
  // 2, 5.
  p.Nums = {3, 1, 2, 5};
  p.Matrix = {{1, 2}, {3, 4}};
  p.When = Time::fromUnix(1709287323, 500000000);  // 2024-03-01 10:02:03.5 UTC
  // The parts add up to 3600 + 120 + 3.5 = 3723.5 seconds, which the default form prints as
  // 1h2m3.5s.
  p.Dur = std::chrono::hours(1) + std::chrono::minutes(2) + std::chrono::milliseconds(3500);
  return p;
}

// Starts from the general functions and adds one for each parameter shape: an integer, a list, a
// record and a raw argument span.
FuncMap testFuncs() {
  FuncMap f = generalFuncs();
  f.add("double", [](int64_t n) { return n * 2; });
  f.add("join", [](std::vector<std::string> parts) {
    std::string s;
    // The separator goes in front of every element but the first, so a single tag gives "prod"
    // with no comma, and an empty list gives an empty string.
    for (size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
    return s;
  });
  f.add("serverName", [](const Server& s) { return s.ServerName; });
  // Taking the whole argument span makes the function variadic: it sees the values unconverted and
  // may be called with any number of them. `count 1 2 3` returns 3.
  f.add("count", [](std::span<const Value> args) -> Result<Value> {
    return Value::integer(static_cast<int64_t>(args.size()));
  });
  return f;
}

class TemplateTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The records have to be registered before any
  // template touches a field of page_.
  static void SetUpTestSuite() {
    // Times are formatted in the local zone, so the expected "+0000 UTC" holds only with TZ fixed.
    // tzset() makes the C library pick up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    registerTypes();
  }

  // Renders `text` as template "t"; returns output or "ERROR: <text>".
  std::string render(const std::string& text) {
    // A new set for each call, because a set refuses further parsing once it has been executed.
    Set s("t", testFuncs());
    if (auto st = s.parse("t", text); !st) return "ERROR: " + st.error().text();
    std::string out;
    auto st = s.executeToString("t", ref(page_), out);
    // Parse and execution failures come back in the same "ERROR: " form, so one table can mix
    // both. Output written before the failure is dropped here; tests that check partial output
    // call the set directly.
    if (!st) return "ERROR: " + st.error().text();
    return out;
  }

  // The framework constructs a new fixture object for each test, so a change made to the page in
  // one test cannot leak into another.
  Page page_ = samplePage();
};

// One table row. LanguageFeatures compares `want` with the whole output, while the error tables
// only look for it as a substring.
struct Case {
  const char* name;
  const char* text;
  const char* want;
};

// Renders each row against page_ and compares the complete output. Results pass through HTML
// escaping, so a plus sign is expected as &#43; and quotes as &#34; or &#39;, even where the case
// is about printf or time formatting.
TEST_F(TemplateTest, LanguageFeatures) {
  // Some rows worth tracing. "break and continue" walks 3, 1, 2, 5: it prints 3, skips 1 and stops
  // at 2, so 5 is not reached. "variable scope" prints the inner 5, then the outer 1, because :=
  // inside the if declares a second variable, whereas = in "declare and assign" changes the outer
  // one. `len "héllo"` is 6 because bytes are counted and é takes two. 'a' is a number, 97. The
  // pluralize row gives an empty string for 1.
  const Case cases[] = {
      {"plain text", "plain", "plain"},
      {"field escaped in text", "{{.Title}}", "Hello &lt;World&gt;"},
      {"trim markers", "a  {{- .Flag -}}  \n b", "atrueb"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"trimmed comment", "a  {{- /* note */ -}}  b", "ab"},
      {"if else-if else", "{{if eq .CountN 1}}one{{else if eq .CountN 2}}two{{else}}many{{end}}",
       "two"},
      {"if else", "{{if .Empty}}yes{{else}}no{{end}}", "no"},
      {"range with index", "{{range $i, $v := .Nums}}{{$i}}={{$v}};{{end}}", "0=3;1=1;2=2;3=5;"},
      {"range one variable gets element", "{{range $v := .Nums}}{{$v}}{{end}}", "3125"},
      {"range map ascending keys", "{{range $k, $v := .TagList}}{{$k}}:{{$v}} {{end}}",
       "alpha:2 mid:3 zeta:1 "},
      {"range map of records", "{{range .ByName}}{{.ServerName}},{{end}}", "ay,bee,"},
      {"range else", "{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"range integer", "{{range 3}}{{.}}{{end}}", "012"},
      {"break and continue",
       "{{range .Nums}}{{if eq . 1}}{{continue}}{{end}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}",
       "3"},
      {"with", "{{with .OneServer}}{{.ServerName}}{{else}}none{{end}}", "one"},
      {"with else", "{{with .Empty}}x{{else}}none{{end}}", "none"},
      {"else with", "{{with .Empty}}x{{else with .Title}}{{len .}}{{end}}", "13"},
      {"nested range variables",
       "{{range $s := .Servers}}{{range $.Nums}}{{$s.ServerName}}{{.}} {{end}}{{end}}",
       "alpha3 alpha1 alpha2 alpha5 beta3 beta1 beta2 beta5 "},
      {"root variable in with", "{{with .OneServer}}{{$.CountN}}{{end}}", "2"},
      {"declare and assign", "{{$x := 1}}{{if .Flag}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"variable scope ends with control", "{{$x := 1}}{{if .Flag}}{{$x := 5}}{{$x}}{{end}}{{$x}}",
       "51"},
      {"pipeline last argument", "{{\"abc\" | printf \"%s-%s\" \"x\"}}", "x-abc"},
      {"pipeline into len", "{{.Nums | len}}", "4"},
      {"parenthesised pipeline", "{{printf \"%d\" (len .Nums)}}", "4"},
      {"chained field on parenthesis", "{{(index .Servers 1).ServerName}}", "beta"},
      {"map field access", "{{.TagList.alpha}}", "2"},
      {"missing map key gives zero", "{{.TagList.nope}}", "0"},
      {"method with field argument", "{{.OneServer.KBToString .OneServer.PhysicalMemoryKB}}",
       "1024 MB"},
      {"method with two arguments", "{{.OneServer.Greet \"bob\" 2}}", "hi bob;hi bob;"},
      {"method gets piped value", "{{2048 | .OneServer.KBToString}}", "2 MB"},
      {"lambda method", "{{(index .Servers 0).Upper}}", "ALPHA"},
      {"inherited fields", "{{.Title | len}} {{len .Servers}}", "13 2"},
      {"literals", "{{printf \"%v|%v|%v|%v|%q|%v|%v|%v\" 12 1.5 true nil `raw` 'a' 0x1F -7}}",
       "12|1.5|true|&lt;nil&gt;|&#34;raw&#34;|97|31|-7"},
      {"and returns deciding value", "{{and 1 0 2}}|{{and 1 2}}", "0|2"},
      {"or returns deciding value", "{{or 0 \"\" \"x\"}}|{{or 0 \"\"}}", "x|"},
      {"and short-circuits", "{{and false .OneServer.Fails}}", "false"},
      {"or short-circuits", "{{or true .OneServer.Fails}}", "true"},
      {"not", "{{not .Empty}} {{not 1}}", "true false"},
      {"eq several operands", "{{eq .CountN 1 2 3}} {{eq .CountN 5 6}}", "true false"},
      {"eq strings", "{{eq .OneServer.ServerName \"one\"}}", "true"},
      {"ne", "{{ne .CountN 2}} {{ne \"a\" \"b\"}}", "false true"},
      {"comparisons across integer kinds",
       "{{lt .Big 5}} {{le .Small 3}} {{gt .CountN .Big}} {{ge .Big .Small}} {{eq .Big 3}}",
       "true true false true true"},
      {"float comparison", "{{lt .Ratio 0.5}} {{gt 2.5 1.5}}", "true true"},
      {"index list map nested",
       "{{index .Nums 2}} {{index .TagList \"mid\"}} {{index .Matrix 1 0}}", "2 3 3"},
      {"len of map and text", "{{len .TagList}} {{len \"héllo\"}}", "3 6"},
      {"print", "{{print 1 2 \"a\" 3}}", "1 2a3"},
      {"println", "{{println 1 \"a\"}}", "1 a\n"},
      {"printf forms",
       "{{printf \"[%5d|%-5d|%05d|%x|%X|%.1f|%s|%v|%8.2f|%+d|%o|%%]\" 42 42 42 255 255 3.14159 "
       "\"s\" .Nums 2.5 3 8}}",
       "[   42|42   |00042|ff|FF|3.1|s|[3 1 2 5]|    2.50|&#43;3|10|%]"},
      {"printf quoted and bad verb", "{{printf \"%q %d\" \"a\\\"b\" \"x\"}}",
       "&#34;a\\&#34;b&#34; %!d(string=x)"},
      {"printf quoted non-printing and wide runes",
       "{{printf \"%q\" \"\xC2\xAD|\xF0\xA8\x9A\x9D|\xEF\xBF\xBD\"}}",
       "&#34;\\u00ad|\xF0\xA8\x9A\x9D|\xEF\xBF\xBD&#34;"},
      {"printf missing and extra", "{{printf \"%d %d\" 1}}|{{printf \"%d\" 1 2}}",
       "1 %!d(MISSING)|1%!(EXTRA int=2)"},
      {"html builtin not escaped twice", "{{html \"<a href='x'>\"}}", "&lt;a href=&#39;x&#39;&gt;"},
      {"urlquery builtin", "{{urlquery \"a b&c\"}}", "a&#43;b%26c"},
      {"js builtin", "{{js \"it's <x>\"}}", "it\\&#39;s \\u003Cx\\u003E"},
      {"program functions",
       "{{.CountN | double}} server{{pluralize \"s\" 1}} server{{pluralize \"s\" 2}}",
       "4 server servers"},
      {"function with list argument", "{{join (index .Servers 0).Tags}}", "prod"},
      {"function with record argument", "{{serverName (index .Servers 1)}}", "beta"},
      {"variadic function", "{{count 1 2 3}}", "3"},
      {"general functions",
       "{{length .Nums}} {{length .TagList}} {{length \"abc\"}} {{.CountN | pluralize \"s\"}}"
       "|{{1 | pluralize \"s\"}}| {{intcomma 1234567}} {{intcomma -1234}} {{intcomma 999}} "
       "{{intcomma .Big}}",
       "4 3 3 s|| 1,234,567 -1,234 999 3"},
      {"define and template with argument",
       "{{define \"row\"}}<td>{{.}}</td>{{end}}{{range .Nums}}{{template \"row\" .}}{{end}}",
       "<td>3</td><td>1</td><td>2</td><td>5</td>"},
      {"template without argument has nil dot", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\"}}",
       "[]"},
      {"block default", "{{block \"b\" .CountN}}n={{.}}{{end}}", "n=2"},
      {"time default form", "{{.When}}", "2024-03-01 10:02:03.5 &#43;0000 UTC"},
      {"duration default form", "{{.Dur}} {{.Dur.Seconds}}", "1h2m3.5s 3723.5"},
      {"time method", "{{.When.IsZero}} {{.When.Unix}}", "false 1709287323"},
      {"float default forms", "{{.Ratio}} {{1000000.0}} {{123456.0}} {{0.00001}}",
       "0.25 1e&#43;06 123456 1e-05"},
      {"list and map default forms", "{{.Nums}} {{.TagList}}",
       "[3 1 2 5] map[alpha:2 mid:3 zeta:1]"},
      {"safe html passes in text", "{{.SafeHtml}}|{{.Html}}", "<b>x</b>|&lt;b&gt;x&lt;/b&gt;"},
      {"optional unset is falsy", "{{if .OneServer}}set{{end}}", "set"},
      {"slice", "{{slice .Nums 1 3}} {{slice \"hello\" 1 3}}", "[1 2] el"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the loop go on after a mismatch, so one run reports every failing row, each
    // labelled with its case name by the trace above.
    EXPECT_EQ(render(c.text), c.want);
  }
}

// Follows the way pages are built: one parsed layout, cloned for each page, with the page's text
// parsed into the clone. The template executed is "base" although the sets' main name is "index".
TEST_F(TemplateTest, LayoutBlocksOverriddenByLaterDefine) {
  // "content" is called here but not defined. Parsing accepts that, since the name is resolved
  // later, once a page has supplied the definition. "title" and "menu" are blocks and so bring
  // their own defaults.
  const std::string base =
      "<title>{{block \"title\" .}}Default{{end}}</title>"
      "{{block \"menu\" .}}{{end}}<main>{{template \"content\" .}}</main>";
  const std::string page =
      "{{define \"title\"}}Page {{.Title}}{{end}}\n"
      "{{define \"content\"}}{{range .Servers}}<p>{{.ServerName}}</p>{{end}}{{end}}\n";
  Set layout("index", testFuncs());
  ASSERT_TRUE(layout.parse("base", base));
  Set p1 = layout.clone();
  // The page's "title" replaces the layout's default because a later definition takes over the
  // name in the set's tree map.
  ASSERT_TRUE(p1.parse("index", page));
  std::string out;
  ASSERT_TRUE(p1.executeToString("base", ref(page_), out));
  EXPECT_EQ(out, "<title>Page Hello &lt;World&gt;</title><main><p>alpha</p><p>beta</p></main>");

  // The layout itself still has its own blocks and no content.
  Set p2 = layout.clone();
  // The title is "Default" again: the first page's definitions went into its own clone's map and
  // left the layout's untouched.
  ASSERT_TRUE(p2.parse("other", "{{define \"content\"}}x{{end}}{{define \"menu\"}}m{{end}}"));
  // Rendering appends to the string, so it has to be emptied before being reused for the next
  // comparison.
  out.clear();
  ASSERT_TRUE(p2.executeToString("base", ref(page_), out));
  EXPECT_EQ(out, "<title>Default</title>m<main>x</main>");

  // A page file whose top level is blank does not replace a template of its name.
  Set p3 = layout.clone();
  // The file's own top-level tree is also named "base", but it holds only blanks and a comment, so
  // Set::parse() skips it and still stores "content". Without that skip the blank text would take
  // the layout's place and the output would lose its title and main element.
  ASSERT_TRUE(p3.parse("base", "  {{/* only defines */}} {{define \"content\"}}y{{end}}"));
  out.clear();
  ASSERT_TRUE(p3.executeToString("base", ref(page_), out));
  EXPECT_EQ(out, "<title>Default</title><main>y</main>");
}

// Uses data built from Value factories instead of a registered record, and writes through a stream
// instead of a string.
TEST_F(TemplateTest, OwnedValuesAndStreams) {
  // The keys are given as b, a, yet the range visits a first. The list prints in its default form,
  // with the text inside it still escaped: [1 &lt;x&gt;].
  Value data = Value::map(
      {{"b", Value::list({Value::integer(1), Value::text("<x>")})}, {"a", Value::boolean(true)}});
  Set s("t");
  // The missing key at the end prints nothing, unlike a missing key in a map of int, which gives 0
  // in LanguageFeatures.
  ASSERT_TRUE(s.parse("t", "{{range $k, $v := .}}{{$k}}={{$v}};{{end}}{{.missing}}"));
  std::ostringstream os;
  StreamSink sink(os);
  ASSERT_TRUE(s.execute("t", data, sink));
  EXPECT_EQ(os.str(), "a=true;b=[1 &lt;x&gt;];");
}

// Pins which values if, with, and, or and not treat as false: nil, false, numeric zero and empty
// text, lists and maps, plus the zero time and duration.
TEST_F(TemplateTest, Truthiness) {
  // The rows that are easy to get wrong: the text "0" is true because it isn't empty, a list
  // holding one nil is true because its length is 1, and Unix time 0 is true because it differs
  // from a default-constructed Time.
  struct T {
    Value v;
    bool want;
  } cases[] = {
      {Value(), false},
      {Value::boolean(false), false},
      {Value::integer(0), false},
      {Value::integer(-1), true},
      {Value::uinteger(0), false},
      {Value::number(0.0), false},
      {Value::number(0.1), true},
      {Value::text(""), false},
      {Value::text("0"), true},
      {Value::list({}), false},
      {Value::list({Value()}), true},
      {Value::map({}), false},
      {Value::time(Time()), false},
      {Value::time(Time::fromUnix(0)), true},
      {Value::duration(Duration(0)), false},
      {ref(page_), true},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the type and printed value identify the one that failed.
    SCOPED_TRACE(c.v.typeName() + " " + c.v.str());
    EXPECT_EQ(c.v.truthy(), c.want);
  }
}

// Positions are line:column, both counted from 1. In "ab\n  {{.Foo" the action opens after two
// blanks on the second line, giving 2:3. In "{{if .Flag}}x" the input is 13 characters long, so
// the end of input is reported at 1:14. Errors about a name point at the name itself: `nosuch` is
// at 2:4, after one blank and the two braces.
TEST_F(TemplateTest, ParseErrorsNameTemplateLineAndColumn) {
  const Case cases[] = {
      {"missing value", "{{if}}{{end}}", "template: t:1:5: missing value for if"},
      {"unclosed action", "ab\n  {{.Foo", "template: t:2:3: unclosed action"},
      {"stray end", "a\n{{end}}", "template: t:2:1: unexpected {{end}}"},
      {"undefined variable", "{{$x}}", "template: t:1:3: undefined variable \"$x\""},
      {"unterminated string", "{{\"abc}}", "template: t:1:3: unterminated quoted string"},
      {"break outside range", "{{break}}", "template: t:1:1: {{break}} outside {{range}}"},
      {"missing end", "{{if .Flag}}x", "template: t:1:14: unexpected EOF"},
      {"bad number", "{{12ab}}", "template: t:1:3: bad number syntax: \"12ab\""},
      {"unclosed comment", "{{/* x", "template: t:1:1: unclosed comment"},
      {"literal in pipeline stage", "{{.Flag | 3}}", "non executable command in pipeline stage 2"},
      {"unknown function", "x\n {{nosuch 1}}", "template: t:2:4: function \"nosuch\" not defined"},
      {"no such template", "{{template \"nope\" .}}", "template: t:1:1: no such template \"nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = render(c.text);
    // Looks for a substring, since render() puts "ERROR: " in front and some rows give only the
    // part of the message that matters. The full text is printed on a mismatch.
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  // Nesting is bounded so that no input exhausts the stack.
  std::string deep = "{{" + std::string(200, '(') + "1" + std::string(200, ')') + "}}";
  // The parentheses are balanced, so the 200 levels of nesting are the one thing that can be
  // rejected.
  EXPECT_NE(render(deep).find("template nests too deeply"), std::string::npos);
  // The same bound has to hold for control blocks. Every if gets its end, so the input is well
  // formed apart from its depth.
  std::string deepIf;
  for (int i = 0; i < 200; ++i) deepIf += "{{if 1}}";
  for (int i = 0; i < 200; ++i) deepIf += "{{end}}";
  EXPECT_NE(render(deepIf).find("template nests too deeply"), std::string::npos);
}

// These templates parse, then fail while running. The message names the position, the template
// being executed and the action's source text.
TEST_F(TemplateTest, ExecutionErrorsNameTemplateAndActionAndKeepOutput) {
  const Case cases[] = {
      {"unknown field", "ok{{.OneServer.Nope}}",
       "template: t:1:5: executing \"t\" at <.OneServer.Nope>: can't evaluate field Nope in "
       "type Server"},
      {"failing method", "{{.OneServer.Fails}}",
       "executing \"t\" at <.OneServer.Fails>: error calling Fails: boom"},
      {"wrong argument count", "{{.OneServer.KBToString}}",
       "wrong number of args for KBToString: want 1 got 0"},
      {"wrong argument type", "{{.OneServer.KBToString \"x\"}}",
       "error calling KBToString: wrong type for value; expected integer; got string"},
      {"index out of range", "{{index .Nums 9}}", "error calling index: index out of range: 9"},
      {"field with arguments", "{{.CountN 1}}", "CountN has arguments but cannot be invoked"},
      {"nil receiver", "{{.TagList.nope.X}}", "can't evaluate field X in type int"},
      {"incompatible comparison", "{{eq 1 \"a\"}}", "incompatible types for comparison"},
      {"range over text", "{{range .Title}}{{end}}", "range can't iterate over"},
      {"error inside called template",
       "{{define \"d\"}}\n{{.Nope}}{{end}}{{template \"d\" .OneServer}}",
       "template: t:2:3: executing \"d\" at <.Nope>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = render(c.text);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }

  // What was written before the failing action stays written.
  Set s("t");
  // Calls the set directly because render() would discard the partial output. The text before the
  // action has reached the string by the time the method fails, and the text after it is not
  // written.
  ASSERT_TRUE(s.parse("t", "<p>before</p>{{.OneServer.Fails}}<p>after</p>"));
  std::string out;
  EXPECT_FALSE(s.executeToString("t", ref(page_), out));
  EXPECT_EQ(out, "<p>before</p>");
}

// Four threads run the same set at once, including its first execution, when the escaping results
// are still to be worked out and the executed mark is still unset.
TEST_F(TemplateTest, SetReusedAcrossThreadsAndParseCache) {
  Set s("t");
  ASSERT_TRUE(s.parse("t", "{{range .Servers}}{{.ServerName}}{{end}}"));
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vector does not reallocate while the threads hold
  // references into it. Each thread writes to its own element and needs no lock.
  std::vector<std::string> outs(4);
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run; the
    // rest is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        outs[i].clear();
        // A failing ASSERT returns from the lambda, which ends this thread's loop but not the
        // test.
        ASSERT_TRUE(s.executeToString("t", ref(page_), outs[i]));
      }
    });
  }
  // Joining comes before the strings are read, since until then a thread may still be writing to
  // them.
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_EQ(o, "alphabeta");
  // Parsing after execution is refused; a clone can be parsed into.
  EXPECT_FALSE(s.parse("u", "x"));
  Set c = s.clone();
  EXPECT_TRUE(c.parse("u", "x"));
}

TEST_F(TemplateTest, ParseIsCachedByNameAndText) {
  auto a = internal::parseFile("cache", "{{.Title}} one");
  // The same text as above, but assembled at run time in a different buffer, so a match has to
  // come from comparing contents and not addresses.
  auto b = internal::parseFile("cache", std::string("{{.Title}} ") + "one");
  auto c = internal::parseFile("cache", "{{.Title}} two");
  ASSERT_TRUE(a && b && c);
  // Comparing the raw pointers shows that both results are the same parsed file, not merely equal
  // ones. The third text differs in one word and must give a separate object although its name is
  // the same.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  // A failed parse is reported every time, not cached as a success.
  EXPECT_FALSE(internal::parseFile("cache", "{{"));
  EXPECT_FALSE(internal::parseFile("cache", "{{"));
}

// Names are looked up by number: a record registered after the template was
// parsed, a name that is a field on one record and a method on another, a
// program function named like a built-in, and functions whose table was
// copied and then destroyed all resolve as they would by text.
struct LateA {
  int Zorblat = 7;
};
struct LateB {
  std::string Zorblat() const { return "m"; }
};

// Parses first and registers the two records afterwards, so nothing about `Zorblat` can be settled
// at parse time.
TEST_F(TemplateTest, NamesResolveWhateverTheOrderOfParseAndRegistration) {
  Set s("t");
  {
    FuncMap funcs;
    // Takes the name of a built-in. `len 1 2` printing "mine" shows that the set's own function
    // wins.
    funcs.add("len", [](std::span<const Value>) -> Result<Value> { return Value::text("mine"); });
    funcs.add("quux9", [](int64_t n) { return n + 1; });
    Set withFuncs("t", funcs);
    // Replaces the state of `s` with the clone's; both `funcs` and `withFuncs` are destroyed at
    // the closing brace, and quux9 must still be callable afterwards.
    s = withFuncs.clone();
  }  // the original table is gone; the clone holds its own
  ASSERT_TRUE(s.parse("t",
                      "{{range .}}{{with .A}}{{.Zorblat}}{{end}}{{with .B}}{{.Zorblat}}{{end}}"
                      "{{end}}|{{len 1 2}}|{{quux9 41}}|{{eq 1 1}}"));
  Record<LateA>("LateA").field("Zorblat", &LateA::Zorblat);
  Record<LateB>("LateB").method("Zorblat", &LateB::Zorblat);
  const LateA a;
  const LateB b;
  // Each row has just one of the two keys. The `with` on the absent key is falsy and prints
  // nothing, so the first row gives the field's 7 and the second the method's "m".
  std::vector<std::map<std::string, Value>> rows = {{{"A", tmpl::ref(a)}}, {{"B", tmpl::ref(b)}}};
  std::string out;
  auto st = s.executeToString("t", tmpl::ref(rows), out);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(out, "7m|mine|42|true");
  // A name no record has is still an error naming it.
  Set bad("t");
  // `.Zorblat` resolves to the int 7 here, so the lookup that fails is `.Nope` on that int.
  ASSERT_TRUE(bad.parse("t", "{{.Zorblat.Nope}}"));
  out.clear();
  st = bad.executeToString("t", ref(a), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("can't evaluate field Nope"), std::string::npos)
      << st.error().text();
}

// The template calls itself without an end condition, writing "ab" at each level before going
// deeper.
TEST_F(TemplateTest, LimitsStopRunawayTemplates) {
  Set s("t");
  ASSERT_TRUE(s.parse("t", "{{define \"r\"}}ab{{template \"r\" .}}{{end}}{{template \"r\" .}}"));
  std::string out;
  StringSink sink(out);
  // No Limits are passed, so what stops the recursion is the engine's own bound on template depth,
  // which applies in any case.
  auto st = s.execute("t", Value(), sink);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("exceeded maximum template depth"), std::string::npos);
  out.clear();
  Limits lim;
  // Ten bytes hold five rounds of "ab", so the output limit is reached well before the depth bound
  // and is the error reported. The same set runs again after the earlier failure.
  lim.maxOutputBytes = 10;
  st = s.execute("t", Value(), sink, lim);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("output limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::tmpl
