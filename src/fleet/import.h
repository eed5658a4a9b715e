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
// The file is first renamed to servers_imported_<local stamp>.txt and read
// from there; a file that cannot be renamed is not imported ("rename"; the
// reason is logged and kept for importNotice). All rows are stored
// together, with one read and one save of the connections file; a row the
// store refuses is logged and skipped, and a failed store
// ("addsqlserver") renames the file back. Malformed rows are logged
// between lines of 57 asterisks and skipped. A row with an empty address
// is logged and skipped. A leading UTF-8 byte-order mark is ignored.
// Passwords are never logged (connection strings are shown through
// corvex::MaskPasswords).
Status importCSV(ServerList& list);

// Why the import file was left where it is, for the polling page ("" when
// nothing is wrong).
std::string importNotice();

}  // namespace tolvane
