/*
 * Adds the outcome of the last self-update to a page model, and leaves the model untouched for
 * visitors without an account and for ordinary accounts.
 */
#include "server/admin/update_panel.h"

#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "tmpl/value.h"
#include "update/update.h"

namespace wendrix::server {

void attachUpdate(Server& srv, View& v, const http::Request& r) {
  if (!v.User || !v.User->InstanceAdmin) return;
  v.Set("ShowUpdate", true);
  auto s = update::ReadStatus(srv.StateDir);
  // ShowUpdate is already set by now, so an administrator without a recorded result gets the flag
  // but no Update map.
  if (!s || s->Result.empty()) return;
  const std::string key = "update.result." + s->Result;
  std::string label = tr(r, key);
  // A result without a text of its own ("waiting") is shown as the word itself.
  if (label == key) label = s->Result;
  v.Set("Update", tmpl::Map{{"When", s->Time},
                            {"SHA", s->SHA},
                            {"Result", s->Result},
                            {"ResultLabel", label},
                            {"Error", s->Error},
                            {"Has", true}});
}

}  // namespace wendrix::server
