/*
 * Holds the T-SQL text sent to SQL Server as parameterless string constants, so the same text can
 * be run directly or sent ahead in a batch. Some statements answer with one row or one number,
 * while the CPU and wait statements return lists. Several of the numbers are running totals, so a
 * rate needs two samples.
 */
#pragma once
// The statements the poll steps send to every monitored instance. Each is
// part of the program's protocol with the instances: the columns they return
// and their order are what the steps read.

namespace tolvane::poll {

// SQL Server recreates tempdb at startup, so its creation date stands for the start time of the
// instance.
inline constexpr const char* kNameQuery =
    "SELECT @@SERVERNAME AS [ServerName], DEFAULT_DOMAIN() AS [DomainName], "
    "StartTime = (SELECT create_date FROM sys.databases WHERE name = 'tempdb')";

// SERVERPROPERTY returns sql_variant, hence the casts to fixed types. COALESCE covers two of the
// properties; the others can still come back null. The column order matches the fields of
// ServerInfo.
inline constexpr const char* kServerInfoQuery =
    "select cpu_count "
    ",CAST(SERVERPROPERTY('ProductLevel') AS NVARCHAR(128)) AS ProductLevel "
    ",CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(128)) AS ProductVersion "
    ",CAST(SERVERPROPERTY('Edition') AS NVARCHAR(128)) AS ProductEdition "
    ",CurrentTime = GETDATE() "
    ",CAST(SERVERPROPERTY('ComputerNamePhysicalNetBIOS') AS NVARCHAR(128)) AS PhysicalName "
    ",CAST(COALESCE(SERVERPROPERTY('EditionID'), 0) AS BIGINT) AS EditionID "
    ",CAST(COALESCE(SERVERPROPERTY('ProductUpdateLevel'), '') AS NVARCHAR(128)) AS "
    "ProductUpdateLevel "
    "from sys.dm_os_sys_info";

// Divides bytes down to KB: 8,589,934,592 gives 8,388,608.
inline constexpr const char* kMemory9Physical =
    "SELECT physical_memory_in_bytes / 1024 FROM sys.dm_os_sys_info;";
inline constexpr const char* kMemory9Used =
    "SELECT cntr_value FROM sys.dm_os_performance_counters WHERE counter_name IN ('Total Server "
    "Memory (KB)');";
inline constexpr const char* kMemoryPhysical =
    "select total_physical_memory_kb from sys.dm_os_sys_memory;";
inline constexpr const char* kMemoryUsed =
    "select physical_memory_in_use_kb from sys.dm_os_process_memory;";
// Gives MB, unlike the other memory statements, so 4,096 has to become 4,194,304 for MaxMemoryKB.
inline constexpr const char* kMemoryMax =
    "SELECT CAST(value_in_use AS BIGINT) AS max_memory FROM sys.configurations WHERE [name] = "
    "'max server memory (MB)'";

// Ascending order with TOP 1 picks the older of the two accounts. The doubled backslash is C++
// escaping; the server sees one.
inline constexpr const char* kInstallDateQuery =
    "SELECT TOP 1 CAST(COALESCE(create_date, '0001-01-01') AS DATETIME) AS installed "
    "FROM sys.server_principals WITH (NOLOCK) "
    "WHERE name = N'NT AUTHORITY\\SYSTEM' OR name = N'NT AUTHORITY\\NETWORK SERVICE' "
    "ORDER BY installed";

// The inner query takes the 60 newest records and the outer sort puts them oldest first. A
// record's age comes from its distance to the current ms_ticks: 120,000 ticks back means two
// minutes ago. Idle 70 and engine 20 leave 10 for other processes.
inline constexpr const char* kCpuQuery =
    "SET NOCOUNT ON; "
    "declare @ts_now bigint "
    "select @ts_now = ms_ticks from sys.dm_os_sys_info "
    "select event_utc_string = CONVERT(NVARCHAR(100), DATEADD(second, DATEDIFF(second, GETDATE(), "
    "GETUTCDATE()), dateadd (ms, (y.[timestamp] -@ts_now), GETDATE())), 126) + 'Z' "
    ",ticks = timestamp "
    ",SQLProcessUtilization "
    ",100 - SystemIdle - SQLProcessUtilization as OtherProcessUtilization "
    "from ( "
    "select record.value('(./Record/@id)[1]', 'int') as record_id, "
    "record.value('(./Record/SchedulerMonitorEvent/SystemHealth/SystemIdle)[1]', 'int') as "
    "SystemIdle, "
    "record.value('(./Record/SchedulerMonitorEvent/SystemHealth/ProcessUtilization)[1]', 'int') "
    "as SQLProcessUtilization, "
    "[timestamp] "
    "from ( "
    "select TOP 60 timestamp, convert(xml, record) as record "
    "from sys.dm_os_ring_buffers "
    "where ring_buffer_type = N'RING_BUFFER_SCHEDULER_MONITOR' "
    "and record like '%<SystemHealth>%' "
    "ORDER BY [timestamp] DESC "
    ") as x "
    ") as y "
    "where dateadd (ms, (y.[timestamp] -@ts_now), GETDATE()) > DATEADD(MINUTE, -65, GETDATE()) "
    "order by [timestamp] asc";

// Despite its name this counter is a running total in the view, so the rate comes from the
// difference between two samples.
inline constexpr const char* kSqlPerSecondQuery =
    "SELECT [cntr_value] FROM sys.dm_os_performance_counters WHERE [counter_name] = 'Batch "
    "Requests/sec'";
inline constexpr const char* kBytesReadQuery =
    "select SUM(num_of_bytes_read) from sys.dm_io_virtual_file_stats(NULL, NULL)";
inline constexpr const char* kBytesWrittenQuery =
    "select SUM(num_of_bytes_written) from sys.dm_io_virtual_file_stats(NULL, NULL)";
inline constexpr const char* kPleQuery =
    "SELECT [cntr_value] FROM sys.dm_os_performance_counters WHERE [counter_name] = 'Page life "
    "expectancy' and instance_name = ''";

// Times are cumulative milliseconds, so a wait type can be missing from one read and appear in the
// next.
inline constexpr const char* kWaitsQuery =
    "select wait_type, wait_time_ms from sys.dm_os_wait_stats where wait_time_ms > 0;";

}  // namespace tolvane::poll
