#pragma once
// The alerting pages: /alerts (firing and recently resolved alerts,
// delivery state, muting a server or a tag until a time) and
// /settings/alerts (rules, thresholds, tags, delivery targets and a test
// alert). Every page is readable by anyone; changes need settings::CanSave
// and have passed settings::checkStateChange first. Handlers are thread-safe.

#include "web/http.h"

namespace tolvane::admin {

// Adds the routes beyond the page table; call once before the web server
// starts (later calls do nothing).
void registerAlertPages();

// GET and POST /alerts
void alertsPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET and POST /settings/alerts
void alertSettingsPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);

}  // namespace tolvane::admin
