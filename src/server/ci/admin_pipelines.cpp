// The administration page and API rows of the installation's stale-manual day count, and the
// sweep on demand.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "http/form.h"
#include "http/request.h"
#include "server/admin/setup.h"
#include "server/ci/stale_manual.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "store/ci/stale_manual.h"
#include "store/repos.h"

namespace wendrix::server {

namespace {

using ojson = nlohmann::ordered_json;

// Lets an instance administrator read and change the installation's stale-manual day count and run
// the sweep on demand, through a page with a form and through the JSON API. Each handler checks
// for the administrator before its first store call. Both ways of saving end in
// store::SetStaleManualDays, which judges the range, and then in one audit line. The page handlers
// answer by rendering or redirecting, the API handlers by handing a text or an error to
// answerJSONText.
constexpr std::string_view kPipelinesPage = "/admin/pipelines";

// Both callers come here only after the store took the value, so a refused change leaves no audit
// line. Without a logger nothing is written.
void auditStaleDays(Server& srv, const store::User& by, std::int64_t days) {
  if (srv.Log) srv.Log->Info("admin audit", {{"by", by.Username}, {"stale_manual_days", days}});
}

// Answers PUT as well as GET: the value is read back from the store, so a PUT reports what was
// stored, not what was sent.
Result<std::string> settingsJSON(Server& srv, const base::Context& ctx) {
  auto days = store::StaleManualDays(*srv.Store, ctx);
  if (!days) return Fail(opError(500, days.error()));
  return jsonText(ojson{{"stale_manual_days", *days}, {"default", store::kDefaultStaleManualDays}});
}

// The PUT body's day count; none for a body that is not an object with an integer under
// "stale_manual_days".
std::optional<std::int64_t> bodyDays(const nlohmann::json& body) {
  const nlohmann::json* it = bodyMember(body, "stale_manual_days");
  // The parser keeps 7.0 and numbers beyond 64 bits as floating point, so both end here.
  if (!it || !it->is_number_integer()) return std::nullopt;
  // The parser stores 9223372036854775808 as unsigned; converted to int64 it would turn negative,
  // so anything above the signed maximum is refused first.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

void adminPipelines(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!adminOnly(w, r)) return;
  auto days = store::StaleManualDays(*srv.Store, r.Context());
  View v = srv.view(w, r, "title.admin");
  v.Page = "adminpipelines";
  // A failed read still renders the page, with 0 as the day count.
  v.Set("StaleDays", days ? *days : 0);
  v.Set("StaleDaysDefault", store::kDefaultStaleManualDays);
  srv.render(w, "adminpipelines", std::move(v));
}

void adminPipelinesSave(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto me = adminOnly(w, r);
  if (!me || !csrfOK(w, r)) return;
  keepDraft(r, "stale", {"stale_manual_days"});
  // The number the field sends ("1e1" is 10); the store judges its range.
  const auto days = http::FormInt(r.FormValue("stale_manual_days"));
  // The order matters: *days may be read only once the parse succeeded. Text that is no number and
  // a value the store refuses get the same message.
  if (!days || !store::SetStaleManualDays(*srv.Store, r.Context(), *days)) {
    srv.redirect(w, r, kPipelinesPage, "", tr(r, "stale.err.days"));
    return;
  }
  auditStaleDays(srv, *me, *days);
  srv.redirect(w, r, kPipelinesPage, tr(r, "flash.saved"), "");
}

void apiAdminPipelineSettings(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const store::User caller = apiUser(r);
  answerJSONText(srv, w, r, [&]() -> Result<std::string> {
    if (!caller.InstanceAdmin) return Fail(forbidden());
    if (r.Method() == "PUT") {
      auto body = readJSON(r);
      if (!body) return Fail(errJSON());
      const auto days = bodyDays(*body);
      if (!days) return Fail(errJSON());
      if (auto set = store::SetStaleManualDays(*srv.Store, r.Context(), *days); !set)
        return Fail(opError(400, shownAs(set.error(), Error::Localised("stale.err.days"))));
      auditStaleDays(srv, caller, *days);
    }
    return settingsJSON(srv, r.Context());
  }());
}

void apiAdminExpireStale(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const store::User caller = apiUser(r);
  answerJSONText(srv, w, r, [&]() -> Result<std::string> {
    if (!caller.InstanceAdmin) return Fail(forbidden());
    TRY(noBody(r));
    std::vector<store::ExpiredManual> expired;
    auto swept = store::SweepStaleManual(*srv.Store, r.Context(), base::Now(), expired);
    // Logged before swept is checked, so jobs already listed in expired when a sweep fails are
    // still recorded.
    logExpired(srv, r.Context(), expired);
    if (!swept) return Fail(opError(500, swept.error()));
    // Starts as an array so that a sweep that expired nothing answers [] and not null.
    ojson out = ojson::array();
    for (const store::ExpiredManual& e : expired) {
      // A repository that can't be loaded leaves "project" empty; the entry is still listed.
      auto repo = store::RepoByID(*srv.Store, r.Context(), e.RepoID);
      out.push_back({{"project", repo ? repo->FullPath() : ""},
                     {"pipeline_id", e.PipelineID},
                     {"ref", e.Ref},
                     {"jobs", e.Jobs},
                     {"reason", e.Reason}});
    }
    return jsonText(out);
  }());
}

}  // namespace wendrix::server
