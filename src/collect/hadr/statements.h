#pragma once
// The statements of the availability-group step. Part of the program's
// protocol with the instances: the columns and their order are what the
// readers expect.

namespace tolvane::hadr {

inline constexpr const char* kGroupsQuery =
    "SELECT COALESCE(ag.[name], '(NULL)') AS [name], "
    "COALESCE(ags.primary_replica, '(NULL)') AS primary_replica, "
    "COALESCE(primary_recovery_health_desc, '(NULL)') AS primary_recovery_health_desc, "
    "COALESCE(synchronization_health_desc, '(NULL)') AS synchronization_health_desc, "
    "COALESCE(ag.group_id , '(NULL)') AS group_id "
    "FROM sys.availability_groups ag "
    "JOIN sys.dm_hadr_availability_group_states ags ON ags.group_id = ag.group_id";

// The replicas of every group the instance knows, with their queues, by
// group and replica name; the group id is the last column. Without
// parameters, so that it travels with the poll's other statements in one
// round trip.
inline constexpr const char* kGroupReplicasQuery =
    ";WITH Latency AS ( SELECT group_id, replica_id, SUM(log_send_queue_size) as SendQueue, "
    "SUM(log_send_rate) AS SendRate, SUM(redo_queue_size) AS RedoQueue, SUM(redo_rate) AS "
    "RedoRate FROM sys.dm_hadr_database_replica_states "
    "GROUP BY group_id, replica_id ) "
    "SELECT ar.replica_server_name, ar.availability_mode_desc, ar.failover_mode_desc, "
    "ars.role_desc, ars.connected_state_desc, ars.synchronization_health_desc "
    ",COALESCE(L.SendQueue, 0) ,COALESCE(L.SendRate, 0) ,COALESCE(L.RedoQueue, 0) "
    ",COALESCE(L.RedoRate, 0) ,ar.group_id FROM sys.availability_replicas ar "
    "JOIN sys.dm_hadr_availability_replica_states ars ON ars.replica_id = ar.replica_id "
    "LEFT JOIN Latency L ON L.group_id = ar.group_id AND L.replica_id = ar.replica_id "
    "ORDER BY ar.group_id, ar.replica_server_name";

}  // namespace tolvane::hadr
