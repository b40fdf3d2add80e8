// The form routes of a repository's settings page and of a group's settings and members tabs
// (scope_forms.cpp): the general form (description, visibility, release visibility, CI pause,
// the stale manual-job limit), members of either scope, protected branch patterns, and the
// deletion of a repository or a group. Each is a thin layer over the shared administration
// operations: guard, form token, operation, then 303 to the tab it came from with a one-shot
// notice or error. Uses the admin area's operations and the settings guards.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// "POST /{owner}/{repo}/-/settings": every field is checked before any is saved, so a refused
// form changes nothing and comes back with what was typed.
void updateRepo(Server& srv, http::ResponseWriter& w, http::Request& r);
// "POST /{owner}/{repo}/-/members", "/-/members/remove" and the group's "/groups/{path}/members",
// "/groups/{path}/members/remove".
void repoMemberPost(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoMemberRemove(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupMemberPost(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupMemberRemove(Server& srv, http::ResponseWriter& w, http::Request& r);
// "POST /{owner}/{repo}/-/protected" and "/-/protected/remove" (branch patterns).
void addProtected(Server& srv, http::ResponseWriter& w, http::Request& r);
void removeProtected(Server& srv, http::ResponseWriter& w, http::Request& r);
// "POST /{owner}/{repo}/-/delete": the typed name; running do-not-interrupt jobs refuse.
void deleteRepo(Server& srv, http::ResponseWriter& w, http::Request& r);
// "POST /groups/{path}/settings" and "POST /groups/{path}/delete" (the typed name or path).
void saveGroup(Server& srv, http::ResponseWriter& w, http::Request& r);
void deleteGroup(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
