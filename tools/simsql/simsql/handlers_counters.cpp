// CPU history (scheduler-monitor ring buffer) and performance counters.
#include <chrono>

#include <fmt/format.h>

#include "simsql/registry.h"

namespace tolvane::simsql {
namespace {

// CONVERT(..., 126) + 'Z': 2024-03-05T13:45:30.123Z (no fraction when it is 0).
std::string iso126(Time t) {
  using namespace std::chrono;
  // Rounds down to whole milliseconds, then splits the value into a calendar day and the time
  // within it. Both parts come from tp, so they cannot disagree around midnight.
  auto tp = floor<milliseconds>(t.sys());
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                              unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                              hms.minutes().count(), hms.seconds().count());
  // Three digits with leading zeros: 5 ms prints as .005, and an exact second prints no fraction.
  if (auto ms = hms.subseconds().count(); ms != 0) s += fmt::format(".{:03d}", ms);
  return s + "Z";
}

// One row with one BigInt cell. An empty name stands for a column the statement leaves without an
// alias.
Reply counter(std::string name, int64_t v) {
  return Reply::scalar(Column{std::move(name), SqlType::BigInt, 0}, v);
}

}  // namespace

void registerCounterHandlers(Registry& r) {
  // The SQL text serves as the key under which the handler is found and is not executed. The
  // lambda reproduces its columns and filter in C++, so a change to one needs the matching change
  // in the other.
  r.add(
      "SET NOCOUNT ON; declare @ts_now bigint select @ts_now = ms_ticks from sys.dm_os_sys_info "
      "select event_utc_string = CONVERT(NVARCHAR(100), DATEADD(second, DATEDIFF(second, "
      "GETDATE(), GETUTCDATE()), dateadd (ms, (y.[timestamp] -@ts_now), GETDATE())), 126) + 'Z' "
      ",ticks = timestamp ,SQLProcessUtilization ,100 - SystemIdle - SQLProcessUtilization as "
      "OtherProcessUtilization from ( select record.value('(./Record/@id)[1]', 'int') as "
      "record_id, record.value('(./Record/SchedulerMonitorEvent/SystemHealth/SystemIdle)[1]', "
      "'int') as SystemIdle, "
      "record.value('(./Record/SchedulerMonitorEvent/SystemHealth/ProcessUtilization)[1]', "
      "'int') as SQLProcessUtilization, [timestamp] from ( select TOP 60 timestamp, convert(xml, "
      "record) as record from sys.dm_os_ring_buffers where ring_buffer_type = "
      "N'RING_BUFFER_SCHEDULER_MONITOR' and record like '%<SystemHealth>%' ORDER BY [timestamp] "
      "DESC ) as x ) as y where dateadd (ms, (y.[timestamp] -@ts_now), GETDATE()) > "
      "DATEADD(MINUTE, -65, GETDATE()) order by [timestamp] asc",
      [](const Call& c) {
        ResultSet rs;
        rs.columns = {Column{"event_utc_string", SqlType::NVarChar, 101},
                      Column{"ticks", SqlType::BigInt, 0},
                      Column{"SQLProcessUtilization", SqlType::Int, 0},
                      Column{"OtherProcessUtilization", SqlType::Int, 0}};
        // The same 65 minutes as in the statement's WHERE clause, measured from the simulated
        // clock.
        Time cutoff = c.state.now.add(-std::chrono::minutes(65));
        // Asks for 60 records to match TOP 60. The age test comes afterwards, so fewer rows may
        // remain.
        for (const CpuRecord& rec : c.state.cpuRecords(60)) {
          // Strictly later, like the > in the statement: a record exactly 65 minutes old is left
          // out.
          if (!rec.at.after(cutoff)) continue;
          // The last cell is what neither the server nor idle time accounts for: idle 70 and SQL
          // 20 leave 10.
          rs.rows.push_back({iso126(rec.at), rec.ticks, int64_t{rec.sqlPercent},
                             int64_t{100 - rec.idlePercent - rec.sqlPercent}});
        }
        Reply reply = Reply::table(std::move(rs));
        // The statement opens with SET NOCOUNT ON.
        reply.noCount = true;
        return reply;
      });

  r.add(
      "SELECT [cntr_value] FROM sys.dm_os_performance_counters WHERE [counter_name] = 'Batch "
      "Requests/sec'",
      [](const Call& c) { return counter("cntr_value", c.state.batchRequests()); });
  // SUM has no alias here, hence the empty column name. This handler and the next read the same
  // fileIo counters that the file statistics use, so the totals agree with that view.
  r.add("select SUM(num_of_bytes_read) from sys.dm_io_virtual_file_stats(NULL, NULL)",
        [](const Call& c) { return counter("", c.state.fileIo().readBytes); });
  r.add("select SUM(num_of_bytes_written) from sys.dm_io_virtual_file_stats(NULL, NULL)",
        [](const Call& c) { return counter("", c.state.fileIo().writeBytes); });
  r.add(
      "SELECT [cntr_value] FROM sys.dm_os_performance_counters WHERE [counter_name] = 'Page life "
      "expectancy' and instance_name = ''",
      [](const Call& c) { return counter("cntr_value", c.state.pageLifeExpectancy()); });
}

}  // namespace tolvane::simsql
