// The events of pushes, merge requests and releases (hook_events.cpp), built from what their
// producers know; enrichment (enrich.h) adds the rest when they are dispatched. pushEvent
// builds a push's event; the merge-request operations dispatch mrEvent through their
// mrHook, release publishing releaseEvent. Summaries are English, whoever acted. Uses store,
// i18n and webhook.
#pragma once

#include <string_view>
#include <vector>

#include "store/merge_requests.h"
#include "store/releases.h"
#include "store/repos.h"
#include "webhook/event.h"

namespace wendrix::server {

class Server;

// The "push" event of one ref moving from old_id to new_id (all zeros: the ref was deleted);
// the push processing hands a push's events to dispatchPushEvents together.
webhook::Event pushEvent(Server& srv, std::string_view actor, std::string_view ref,
                         std::string_view old_id, std::string_view new_id, const store::Repo& repo);

// The "merge_request" event of an action ("opened", "merged", "commented"); comment is the
// text of a "commented" action. The event's merge request carries its number in ID.
webhook::Event mrEvent(Server& srv, std::string_view actor, std::string_view action,
                       std::string_view comment, const store::Repo& repo,
                       const store::MergeRequest& mr);

// The "release_published" event of a release with its assets in the given order.
webhook::Event releaseEvent(Server& srv, std::string_view tag, std::string_view name,
                            std::string_view commit, const store::Repo& repo,
                            const std::vector<store::ReleaseAsset>& assets);

}  // namespace wendrix::server
