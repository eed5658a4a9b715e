#pragma once
// Start-up of the alerting service: the evaluation task, the hook that
// wakes it after each poll, and the backup ignore file it shares with the
// backups page. Called once by the launcher before the poll tasks start.

namespace tolvane {

void startAlerting();

}  // namespace tolvane
