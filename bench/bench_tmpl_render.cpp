// Renders a 1,000-row server table through the template engine: a layout
// with blocks, a page that overrides them, a range over bound records with
// method calls, and escaping in text, attribute and URL contexts.
// Prints timing lines and, last, ms_per_render=X.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "web/tmpl/template.h"

namespace {

using namespace tolvane;

// The templates reach these members through the names registered in main, so a member renamed here
// or in the markup needs its registration changed too.
struct Server {
  std::string MapKey, FriendlyName, ServerName, Domain, LastPollError;
  int64_t DataSizeKB = 0, LogSizeKB = 0, PhysicalMemoryKB = 0, SqlServerMemoryKB = 0;
  int CpuCount = 0, LastCpu = 0;
  Time LastPollTime;

  std::string URL() const { return "/server/" + MapKey; }
  std::string DisplayName() const { return FriendlyName.empty() ? ServerName : FriendlyName; }
  // Divides by 1024 until the value is below 1024 or the unit is TB, which has no larger unit to
  // move to. 48 << 20 KB takes two divisions and gives "48 GB"; 5000 KB takes one and gives "4.9
  // MB", since values under 10 keep one decimal.
  std::string KBToString(int64_t kb) const {
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(kb);
    int u = 0;
    while (v >= 1024 && u < 3) v /= 1024, ++u;
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
  }
  std::string GetTableCssClass() const { return LastPollError.empty() ? "" : "danger"; }
};

// TagList is a std::map, so its keys are held in text order: tag1, tag10, tag11, and tag2 only
// after tag19.
struct Page {
  std::string Title;
  std::vector<Server> Servers;
  std::map<std::string, int> TagList;
};

// The blocks have empty bodies, so a page that does not define one adds nothing there; kIndex
// leaves "menu-line-2" that way.
const char* kBase = R"tmpl(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{{.Title}}</title>
<link href="/static/css/bootstrap.min.css" rel="stylesheet">
{{block "head" .}}{{end}}</head>
<body><nav class="navbar"><ul class="nav">
{{range $k, $v := .TagList}}<li><a href="/tag/{{$k}}">{{$k}} ({{$v}})</a></li>{{end}}
</ul></nav>
{{block "menu-line-2" .}}{{end}}
<div class="container-fluid">{{block "content" .}}{{end}}</div></body></html>
)tmpl";

// The tmpl delimiter is needed: the markup contains a closing parenthesis followed by a quote,
// which would end a plain raw string. Title lands inside a script here but in an HTML element in
// kBase, so one value needs two kinds of escaping.
const char* kIndex = R"tmpl({{define "head"}}<script>var pageTitle = {{.Title}};</script>{{end}}
{{define "content"}}
<table id="serverlist" class="table">
<thead><tr><th>Instance</th><th>CPU</th><th>Memory</th><th>Data</th><th>Log</th><th>Cores</th><th>Error</th><th></th></tr></thead>
<tbody>
{{range $i, $s := .Servers}}<tr class="{{$s.GetTableCssClass}}">
<td><a href="{{$s.URL}}" title="{{$s.ServerName}} ({{$s.Domain}})">{{$s.DisplayName}}</a></td>
<td><div class="progress-bar" style="width: {{$s.LastCpu}}%">{{$s.LastCpu}}%</div></td>
<td title="Physical: {{$s.KBToString $s.PhysicalMemoryKB}}">{{$s.KBToString $s.SqlServerMemoryKB}}</td>
<td>{{if $s.DataSizeKB}}{{$s.KBToString $s.DataSizeKB}}{{end}}</td>
<td>{{if gt $s.LogSizeKB 0}}{{$s.KBToString $s.LogSizeKB}}{{end}}</td>
<td>{{$s.CpuCount}} core{{if ne $s.CpuCount 1}}s{{end}}</td>
<td title="{{$s.LastPollError}}">{{printf "%.45s" $s.LastPollError}}</td>
<td><a href="/settings/servers/edit/{{$s.MapKey}}" title="Edit server settings">edit</a></td>
</tr>
{{end}}</tbody></table>
{{end}})tmpl";

}  // namespace

int main() {
  // Registration comes before the first render; each string must match the name used after the dot
  // in the templates.
  tmpl::Record<Server>("SqlServer")
      .field("MapKey", &Server::MapKey)
      .field("FriendlyName", &Server::FriendlyName)
      .field("ServerName", &Server::ServerName)
      .field("Domain", &Server::Domain)
      .field("LastPollError", &Server::LastPollError)
      .field("DataSizeKB", &Server::DataSizeKB)
      .field("LogSizeKB", &Server::LogSizeKB)
      .field("PhysicalMemoryKB", &Server::PhysicalMemoryKB)
      .field("SqlServerMemoryKB", &Server::SqlServerMemoryKB)
      .field("CpuCount", &Server::CpuCount)
      .field("LastCpu", &Server::LastCpu)
      .field("LastPollTime", &Server::LastPollTime)
      .method("URL", &Server::URL)
      .method("DisplayName", &Server::DisplayName)
      .method("KBToString", &Server::KBToString)
      .method("GetTableCssClass", &Server::GetTableCssClass);
  tmpl::Record<Page>("Page")
      .field("Title", &Page::Title)
      .field("Servers", &Page::Servers)
      .field("TagList", &Page::TagList);

  Page page;
  page.Title = "Servers & <Instances>";
  for (int i = 0; i < 1000; ++i) {
    Server s;
    // The backslash goes into the href values through URL and MapKey, giving the URL escaping work
    // on every row.
    s.MapKey = "srv" + std::to_string(i) + "\\inst";
    // Rows 0, 3, 6 and so on get a name with quotes; the others leave it empty, so DisplayName
    // falls back to ServerName.
    s.FriendlyName = i % 3 ? "" : "Payroll \"" + std::to_string(i) + "\"";
    s.ServerName = "SQL" + std::to_string(i);
    s.Domain = "CORP";
    // One row in ten has this 52-character error. It appears whole in the title attribute, while
    // the cell cuts it to 45 characters, ending in "more te", and the row takes the danger class.
    s.LastPollError = i % 10 ? "" : "Login failed for user 'x' <timeout> & more text here";
    // Runs from 1024 KB ("1.0 MB") to 2^29 KB ("512 GB") over each 20 rows, so the number of
    // divisions in KBToString varies.
    s.DataSizeKB = int64_t{1} << (10 + i % 20);
    // Row 0 has no log size, which takes the false branch of the gt test.
    s.LogSizeKB = i * 1000;
    s.PhysicalMemoryKB = int64_t{64} << 20;
    s.SqlServerMemoryKB = int64_t{48} << 20;
    s.CpuCount = 1 + i % 16;
    s.LastCpu = i % 100;
    s.LastPollTime = Time::now();
    page.Servers.push_back(std::move(s));
  }
  for (int i = 0; i < 20; ++i) page.TagList["tag" + std::to_string(i)] = i;

  // Returns false after printing the error of the step that failed. Parsing and cloning happen
  // inside, so they count in the measured time.
  auto renderOnce = [&](std::string& out) -> bool {
    // As the web layer does per request: parse (cached) layout and page, escape, execute.
    tmpl::Set layout("index");
    if (auto st = layout.parse("base", kBase); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return false;
    }
    // The page is parsed into a copy, after the layout, so its definitions replace the blocks
    // there and not in the layout itself.
    tmpl::Set set = layout.clone();
    if (auto st = set.parse("index", kIndex); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return false;
    }
    out.clear();
    if (auto st = set.executeToString("base", tmpl::ref(page), out); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return false;
    }
    return true;
  };

  std::string out;
  out.reserve(1 << 20);
  // An untimed first render, which brings out template errors before the clock starts and lets the
  // buffer reach its size.
  if (!renderOnce(out)) return 1;
  const int iterations = 50;
  auto start = std::chrono::steady_clock::now();
  std::clock_t cpuStart = std::clock();
  for (int i = 0; i < iterations; ++i)
    if (!renderOnce(out)) return 1;
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      iterations;
  // The cast comes before the divisions, so no fraction is lost: with 1,000,000 ticks a second,
  // 250,000 ticks over 50 renders give 5 ms each.
  double cpuMs =
      1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC / iterations;
  std::printf("rows=1000 bytes_per_render=%zu iterations=%d\n", out.size(), iterations);
  std::printf("cpu_ms_per_render=%.3f\n", cpuMs);
  std::printf("ms_per_render=%.3f\n", ms);
  return 0;
}
