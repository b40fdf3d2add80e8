// Link previews: which card a page gets (cardForPath), for the page's preview tags, the card
// picture and the oEmbed answer. Cards are chosen as for a visitor who is not signed in: a
// page of something that is not public gets the locked card, one of something that does not
// exist the site card. Uses card and the card builders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "card/card.h"
#include "card/urls.h"
#include "tmpl/value.h"

namespace wendrix::http {
class Values;
}
namespace wendrix::store {
struct Repo;
}

namespace wendrix::server {

class Server;
struct View;

// The card of the page at the decoded path, raw query and fragment; never fails.
card::Render cardForPath(Server& s, const base::Context& ctx, std::string_view path,
                         std::string_view raw_query, std::string_view fragment);
// The card of a public repository's page, by the path's segments after owner and name.
card::Render publicRepoCard(Server& s, const base::Context& ctx,
                            const std::vector<std::string>& rest, const http::Values& values,
                            std::string_view fragment, const store::Repo& repo,
                            const card::URLs& urls);

// The card as page models carry it (View::Social): its fields by name and its Blurb.
tmpl::Value socialValue(const card::Meta& card);
// What Server::PageCard does: the page's card into the model.
void setPageCard(Server& s, const base::Context& ctx, const std::string& path,
                 const std::string& raw_query, View& v);

}  // namespace wendrix::server
