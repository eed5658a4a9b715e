#pragma once
// The one-time import file servers.txt beside the executable: one server
// per row (address or ODBC connection string, friendly name, tags), stored
// into the connections file, after which the file is renamed to
// servers_imported_<local stamp>.txt so it is not imported again.

#include <string>
#include <string_view>

#include "fleet/server_list.h"
#include "util/error.h"

namespace tolvane {

// Imports servers.txt if present (nothing is logged when it is absent).
// All rows are stored together, with one read and one save of the
// connections file; a row the store refuses is logged and skipped.
// Malformed rows are logged between lines of 57 asterisks and skipped; a
// failed store ("addsqlserver") or rename ("rename") ends the import with
// the file left in place. A row with an empty address is logged and
// skipped. A leading UTF-8 byte-order mark is ignored. Passwords are never
// logged (connection strings are shown through corvex::MaskPasswords).
Status importCSV(ServerList& list);

}  // namespace tolvane
