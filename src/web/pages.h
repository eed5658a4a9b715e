#pragma once
// The fleet pages: the home page (every server with the fleet totals) and
// the same page filtered by a tag. Handlers copy the records they show and
// render from the copies; no lock is held while rendering.

#include <vector>

#include "fleet/sql_server.h"
#include "web/http.h"
#include "web/render.h"

namespace tolvane {

using SqlServerArray = std::vector<SqlServer>;

// Fleet totals over server copies: servers never polled successfully are
// skipped; an instance (Domain\ServerName) counts once, and so does a
// machine (Domain\PhysicalName).
TotalLine getTotal(const SqlServerArray& list);

// GET /
void Home(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET /tag/:tag
void tagPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);

}  // namespace tolvane
