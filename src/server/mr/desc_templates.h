// Description templates on the new-issue and new-merge-request forms (desc_templates.cpp): the
// templates of a kind at the repository's default branch, and the filling of a form's
// description, chosen template and picker entries from the query's "template". The issue area
// uses these too. Uses desctpl and the core.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desctpl/desctpl.h"
#include "http/fwd.h"

namespace wendrix::store {
struct Repo;
}

namespace wendrix::server {

class Server;

// The templates of the kind ("issue" or "mr") at the default branch; none without storage, a
// default branch, template folders or a readable tree.
std::vector<desctpl::Template> descriptionTemplates(Server& srv, http::Request& r,
                                                    std::string_view kind, const store::Repo& repo);

// Lists the template names into names. Without a "template" parameter a blank description takes
// the default template (and its name as chosen); a prefilled one stays. With one, a name that
// Find matches replaces description and chosen name, one that matches nothing leaves both, and
// the empty value empties both.
void fillTpl(Server& srv, http::Request& r, std::string_view kind, std::string& description,
             std::string& chosen, std::vector<std::string>& names, const store::Repo& repo);

}  // namespace wendrix::server
