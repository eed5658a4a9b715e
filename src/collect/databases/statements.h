/*
 * Holds the SQL text for the database list and the snapshot list, put together at compile time.
 * Two macros carry the parts both database statements share, and each statement sets its own host
 * expression between them as the last column, index 24 for the reader. Adjacent literals are
 * joined as they stand, so a blank must separate the pieces. NULLs in the mirroring columns become
 * -1 or an empty text, which the mirroring score relies on. The database and snapshot statements
 * split sys.databases by source_database_id, so no entry is in both.
 */
#pragma once
// The statements of the database and snapshot steps. Part of the program's
// protocol with the instances: the columns and their order are what the
// readers expect.

namespace tolvane::databases {

// The 25 columns of a database row, shared by both versions up to the host.
#define TOLVANE_DATABASE_COLUMNS                                                             \
  "SELECT d.database_id, d.[name] "                                                          \
  ",COALESCE(f.data_size_kb, 0) AS data_size_kb ,COALESCE(f.log_size_kb, 0) AS log_size_kb " \
  ",d.state_desc ,d.recovery_model_desc "                                                    \
  ",COALESCE(d.compatibility_level, 0) AS compatibility_level "                              \
  ",COALESCE(d.collation_name, 'Unknown') AS collation_name "                                \
  ",COALESCE(CAST(m.mirroring_guid AS NVARCHAR(36)), '') AS mirroring_guid "                 \
  ",CAST(CASE WHEN m.mirroring_guid IS NULL THEN 0 ELSE 1 END AS BIT) AS is_mirrored "       \
  ",CAST(CASE WHEN m.mirroring_role = 1 THEN 1 ELSE 0 END AS BIT) AS is_principal "          \
  ",COALESCE(CAST(m.mirroring_state AS INT), -1) AS mirroring_state "                        \
  ",COALESCE(m.mirroring_state_desc, '') AS mirroring_state_desc "                           \
  ",COALESCE(CAST(m.mirroring_role AS INT), -1) AS mirroring_role "                          \
  ",COALESCE(m.mirroring_role_desc, '') AS mirroring_role_desc "                             \
  ",COALESCE(CAST(m.mirroring_safety_level AS INT), -1) AS mirroring_safety_level "          \
  ",COALESCE(m.mirroring_safety_level_desc, '') AS mirroring_safety_level_desc "             \
  ",COALESCE(m.mirroring_partner_name, '') AS mirroring_partner_name "                       \
  ",COALESCE(m.mirroring_witness_name, '') AS mirroring_witness_name "                       \
  ",COALESCE(CAST(m.mirroring_witness_state AS INT), -1) AS mirroring_witness_state "        \
  ",COALESCE(m.mirroring_witness_state_desc, '') AS mirroring_witness_state_desc "           \
  ",COALESCE((SELECT MAX(pc.cntr_value) FROM sys.dm_os_performance_counters pc "             \
  "WHERE pc.counter_name = 'Log Send Queue KB' AND pc.instance_name = d.[name]), 0) "        \
  "AS log_send_queue_kb "                                                                    \
  ",COALESCE((SELECT MAX(pc.cntr_value) FROM sys.dm_os_performance_counters pc "             \
  "WHERE pc.counter_name = 'Redo Queue KB' AND pc.instance_name = d.[name]), 0) "            \
  "AS redo_queue_kb "                                                                        \
  ",d.create_date "

// Sizes in master_files are pages of 8 KB, hence the factor 8: 128 pages give 1024 KB. The cast to
// BIGINT comes before the SUM because a sum of INT values stays INT and would overflow at 2^31
// pages, 16 TB. Whatever is not a log file counts as data. Files are summed per database before
// the join, so a database stays one row instead of one per file. The left joins keep databases
// that have no file or mirroring row.
#define TOLVANE_DATABASE_FILES                                                                   \
  "FROM master.sys.databases d "                                                                 \
  "LEFT JOIN (SELECT database_id "                                                               \
  ",8 * SUM(CAST(CASE WHEN type_desc <> 'LOG' THEN size ELSE 0 END AS BIGINT)) AS data_size_kb " \
  ",8 * SUM(CAST(CASE WHEN type_desc = 'LOG' THEN size ELSE 0 END AS BIGINT)) AS log_size_kb "   \
  "FROM master.sys.master_files GROUP BY database_id) f ON f.database_id = d.database_id "       \
  "LEFT JOIN master.sys.database_mirroring m ON m.database_id = d.database_id "

// Major version 10 and below.
inline constexpr const char* kDatabasesQuery10 = TOLVANE_DATABASE_COLUMNS
    ",@@SERVERNAME AS [HostName] " TOLVANE_DATABASE_FILES "WHERE d.source_database_id IS NULL";

// Major version 11 and later: the host of a database in an availability
// group is the group's name.
inline constexpr const char* kDatabasesQuery11 = TOLVANE_DATABASE_COLUMNS
    ",COALESCE(ag.[name], @@SERVERNAME) AS [HostName] " TOLVANE_DATABASE_FILES
    "LEFT JOIN sys.availability_replicas r ON r.replica_id = d.replica_id "
    "LEFT JOIN sys.availability_groups ag on ag.group_id = r.group_id "
    "WHERE d.source_database_id IS NULL";

#undef TOLVANE_DATABASE_COLUMNS
#undef TOLVANE_DATABASE_FILES

// Bytes on disk are summed per database first, so a snapshot with many files gives one row. The
// left join with COALESCE keeps a snapshot without file figures at size 0, while the inner join
// drops one whose source is not listed. The leading semicolon ends any statement before it, as
// WITH requires in a batch. querySnapshots scans the four columns in this order.
inline constexpr const char* kSnapshotsQuery =
    ";WITH CTE AS ( SELECT dbid as database_id, SUM(BytesOnDisk) as bytes_on_disk "
    "FROM fn_virtualfilestats(NULL,NULL) group by dbid) "
    "SELECT snap.[name] ,src.[name] ,snap.create_date ,COALESCE(bytes_on_disk, 0) AS "
    "bytes_on_disk FROM sys.databases snap "
    "JOIN sys.databases src on src.database_id = snap.source_database_id "
    "LEFT JOIN CTE on CTE.database_id = snap.database_id "
    "WHERE snap.source_database_id IS NOT NULL ORDER BY snap.[name];";

}  // namespace tolvane::databases
