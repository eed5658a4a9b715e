#pragma once
// The shared-credential administration pages: the list, and the add, edit
// and delete forms. They change only the connections file; a server that
// logs in with a credential picks up a changed login or password when it is
// next saved on its edit page, or at the next start.
//
// Reading is open to everyone; saving needs settings::CanSave, and every
// form post has first passed settings::checkStateChange. A stored password never
// reaches a page: the pages are given names and logins only.
//
// Handlers keep no state and are thread-safe.

#include "web/http.h"

namespace tolvane::admin {

// GET /settings/credentials
void credentialListPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET and POST /settings/credentials/add, /edit/:credential, /delete/:credential
void credentialAddPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void credentialEditPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void credentialDeletePage(ResponseWriter& w, const HttpRequest& r, const Params& ps);

// Plugs the handlers above into the web server's route table; call once
// before the web server starts.
void registerCredentialPages();

}  // namespace tolvane::admin
