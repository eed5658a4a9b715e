// libFuzzer target: random templates and data through the parser, the
// contextual escaper and the executor. Built and run by scripts/fuzz.
//
// Input layout: layout text, "\x01", page text, "\x01", data seed. Missing
// parts are empty.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/tmpl/template.h"

namespace {

using namespace tolvane;
using namespace tolvane::tmpl;

// Splits the fuzzer's bytes into a layout, a page and a seed, builds template data from the seed
// and renders both templates under limits. This record gives templates a C++ object with fields, a
// list and a method to reach by name. It has to be registered before any template touches it, so
// the entry point does that first. Errors from parsing and execution are ignored, as only crashes
// and sanitizer reports count.
struct Row {
  std::string Name;
  int64_t N = 0;
  std::vector<std::string> Tags;
  std::string Label(int64_t k) const { return Name + "#" + std::to_string(k); }
};

// The static initialiser runs the registration on the first call only, although the fuzzer calls
// the entry point again and again in one process.
void registerOnce() {
  static bool done = [] {
    Record<Row>("Row")
        .field("Name", &Row::Name)
        .field("N", &Row::N)
        .field("Tags", &Row::Tags)
        .method("Label", &Row::Label);
    return true;
  }();
  (void)done;
}

// "fails" takes the executor through its error path, and the two "safe" functions yield the
// wrapper types that the escaper treats differently from plain text.
FuncMap funcs() {
  FuncMap f;
  f.add("upper", [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  });
  f.add("fails", [](int64_t) -> Result<std::string> { return fail("fails"); });
  f.add("safeHTML", [](std::string s) { return HTML{std::move(s)}; });
  f.add("safeURL", [](std::string s) { return URL{std::move(s)}; });
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  registerOnce();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    // The third part is not searched, so further \x01 bytes stay in the seed.
    size_t sep = i < 2 ? in.find('\x01') : std::string_view::npos;
    parts[i] = in.substr(0, sep);
    in = sep == std::string_view::npos ? std::string_view() : in.substr(sep + 1);
  }
  std::string seed(parts[2]);
  std::vector<Row> rows;
  // The seed "AB" gives the rows {"AB", 1, {"", "<script>"}} and {"B", 2, {"A", "<script>"}}.
  for (size_t i = 0; i < seed.size() && i < 8; ++i) {
    rows.push_back(
        Row{seed.substr(i), static_cast<int64_t>(seed[i]) - 64, {seed.substr(0, i), "<script>"}});
  }
  Value root = Value::map({
      {"S", Value::text(seed)},
      {"N", Value::integer(static_cast<int64_t>(seed.size()) - 3)},
      {"F", Value::number(seed.empty() ? 0.5 : seed[0] / 3.0)},
      {"B", Value::boolean(seed.size() % 2 == 1)},
      {"L", Value::list({Value::text("javascript:alert(1)"), Value::integer(7), Value()})},
      {"M", Value::map({{"z", Value::text("\"'<>&")}, {"a", Value::uinteger(9)}})},
      {"R", own(std::move(rows))},
      {"H", own(HTML{seed})},
  });

  Set set("t", funcs());
  if (!set.parse("t", parts[0])) return 0;
  // Cloned after the layout is parsed, so the page can call or redefine the layout's templates.
  Set page = set.clone();
  (void)page.parse("p", parts[1]);
  Limits limits;
  // Small inputs with nested ranges can produce huge output, so both size and steps are capped.
  limits.maxOutputBytes = 1 << 20;
  limits.maxSteps = 200000;
  for (const char* name : {"t", "p"}) {
    if (!page.has(name)) continue;
    std::string out;
    StringSink sink(out);
    (void)page.execute(name, root, sink, limits);
  }
  return 0;
}
