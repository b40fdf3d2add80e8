// The issue JSON API (issue_api.cpp), served by the web router itself, not the API gateway:
// "/api/v1/repos/{owner}/{repo}/issues" (GET lists, POST creates), ".../issues/{number}"
// (GET, PUT, DELETE), ".../issues/{number}/notes" (POST comments), ".../labels" and
// ".../milestones" (GET lists, POST creates or changes one by name). The caller comes from
// issueAuth (a bearer token alone); errors are plain text; lists are not paged; objects carry
// their keys in alphabetical order. Changes raise the issue event (issue_hook.h). Uses the
// core, issueops, quick and the store's issue family.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;

void issuesAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void issueAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void issueNoteAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void labelsAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void milestonesAPI(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
