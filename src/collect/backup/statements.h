#pragma once
// The statements of the backup poll. Part of the program's protocol with
// the instances: the columns and their order are what the readers expect.

namespace tolvane::backup {

inline constexpr const char* kRowCountQuery =
    ";WITH CTE AS ( select database_name ,backup_start_date ,type "
    ",ROW_NUMBER() OVER(PARTITION BY database_name, type ORDER BY backup_start_date DESC) AS "
    "RowNumber ,bmf.physical_device_name from msdb.dbo.backupset bus join "
    "msdb.dbo.backupmediafamily bmf on bmf.media_set_id = bus.media_set_id ) "
    "SELECT COUNT(*) FROM CTE;";

// Major version 10 and below: no availability groups.
inline constexpr const char* kNewestQuery10 =
    ";WITH CTE AS ( select bus.server_name ,bus.database_name ,bus.backup_start_date ,bus.type "
    ",ROW_NUMBER() OVER(PARTITION BY database_name, type ORDER BY backup_start_date DESC) AS "
    "RowNumber ,bmf.physical_device_name from msdb.dbo.backupset bus join "
    "msdb.dbo.backupmediafamily bmf on bmf.media_set_id = bus.media_set_id ) "
    "SELECT server_name as host, @@serverName AS instance ,database_name, backup_start_date, "
    "type, physical_device_name FROM CTE WHERE RowNumber = 1 "
    "order by database_name, backup_start_date desc";

// Major version 11 and later: only databases that exist on the instance; the
// host is the availability group's name for a database in a group.
inline constexpr const char* kNewestQuery11 =
    ";WITH CTE AS ( select bus.server_name ,bus.database_name ,bus.backup_start_date ,bus.type "
    ",ROW_NUMBER() OVER(PARTITION BY database_name, type ORDER BY backup_start_date DESC) AS "
    "RowNumber ,bmf.physical_device_name from msdb.dbo.backupset bus join "
    "msdb.dbo.backupmediafamily bmf on bmf.media_set_id = bus.media_set_id ) "
    "SELECT COALESCE(ag.name, server_name) as host, @@SERVERNAME AS instance ,database_name, "
    "backup_start_date, type, physical_device_name FROM CTE "
    "JOIN sys.databases d ON d.[name] = CTE.database_name "
    "LEFT JOIN sys.availability_replicas r ON r.replica_id = d.replica_id "
    "LEFT JOIN sys.availability_groups ag on ag.group_id = r.group_id "
    "WHERE RowNumber = 1 order by database_name, backup_start_date desc";

}  // namespace tolvane::backup
