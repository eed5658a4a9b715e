#include "web/pages.h"

#include <algorithm>
#include <set>

#include "fleet/server_list.h"
#include "fleet/tags.h"

namespace tolvane {

TotalLine getTotal(const SqlServerArray& list) {
  TotalLine t;
  std::set<std::string> instances;
  std::set<std::string> machines;
  for (const SqlServer& s : list) {
    if (s.Domain.empty() || s.PhysicalName.empty() || s.ServerName.empty()) continue;
    if (instances.insert(s.Domain + "\\" + s.ServerName).second) {
      t.Count++;
      t.DataSizeKB += s.DataSizeKB;
      t.LogSizeKB += s.LogSizeKB;
      t.SQLServerMemoryKB += s.SqlServerMemoryKB;
      t.Databases += s.DatabaseCount;
      t.CoreUsageFactor += s.LastSQLCPU;
      t.CoresUsedSQL += s.CoresUsedSQL;
      t.SQLPerSecond += s.GetLastSqlPerSecond();
      const int64_t seconds = s.DiskIODelta.SampleMS / 1000;
      if (seconds > 0) {
        t.DiskIO.Reads += s.DiskIODelta.Reads / seconds;
        t.DiskIO.ReadBytes += s.DiskIODelta.ReadBytes / seconds;
        t.DiskIO.Writes += s.DiskIODelta.Writes / seconds;
        t.DiskIO.WriteBytes += s.DiskIODelta.WriteBytes / seconds;
      }
    }
    if (machines.insert(s.Domain + "\\" + s.PhysicalName).second) {
      t.MachineCount++;
      t.CPUCount += s.CpuCount;
      t.PhysicalMemoryKB += s.PhysicalMemoryKB;
      t.CoresUsedOther += s.CoresUsedOther;
      t.MemoryCapKB += std::min(s.MaxMemoryKB, s.PhysicalMemoryKB);
    }
  }
  return t;
}

void Home(ResponseWriter& w, const HttpRequest&, const Params&) {
  // The fleet pages fill the context themselves: one copy of the list
  // serves both the rows and the error banner.
  Context c;
  c.Title = "Tolvane";
  c.Servers = servers.CloneAll();
  c.ErrorList = serverErrorList(c.Servers);
  c.TagList = globalTagList.getTags();
  c.AppConfig = getGlobalConfig();
  c.TotalLine = getTotal(c.Servers);
  renderFS(w, "index", c);
}

void tagPage(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  const std::string key = lowerASCII(ps.ByName("tag"));
  const auto tags = globalTagList.getTags();
  auto it = tags->find(key);
  if (it == tags->end()) {
    renderErrorPage("Invalid Tag", "Tag Not Found: " + key, w);
    return;
  }
  Context c = getContext(key + " - Tolvane");
  c.TagList = tags;
  for (const auto& [mapKey, carried] : it->second.Servers) {
    auto [copy, found] = servers.CloneOne(mapKey);
    if (found) c.Servers.push_back(std::move(copy));
  }
  c.TotalLine = getTotal(c.Servers);
  c.SelectedTag = key;
  renderFS(w, "index", c);
}

}  // namespace tolvane
