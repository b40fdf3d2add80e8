// The info page, the pipeline reference as JSON and the handlers of the two OpenAPI documents.
#include "server/info.h"

#include <string>
#include <utility>

#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "server/admin/update_panel.h"
#include "server/api_openapi.h"
#include "server/api_table.h"
#include "server/core/api.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "webhook/openapi.h"

namespace wendrix::server {

namespace {

// Both callers use this before anything has been written to the response, so the 500 status can
// still be sent.
void plain500(http::ResponseWriter& w, const Error& err) { http::WriteError(w, err.Text(), 500); }

// Sends a body that is already JSON text; openAPI holds a JSON value instead and goes through
// writeJSON. The headers are set before WriteHeader because they leave together with the status.
// Once the 200 is out, a failed write can no longer become an error answer, so its result is
// dropped.
void writeJSONDoc(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// An empty vector becomes an empty list value, not a missing one.
tmpl::Value textList(const std::vector<std::string>& texts) {
  tmpl::List out;
  for (const std::string& t : texts) out.push_back(tmpl::Value(t));
  return tmpl::Value(std::move(out));
}

// Every section carries all eight keys, with an empty list where it has no items, variables, lines
// or presets, so a template can loop over each without first testing the section's Kind.
tmpl::Value specValue(const cispec::Doc& doc) {
  tmpl::List sections;
  for (const cispec::Section& s : doc.Sections) {
    tmpl::List items;
    for (const cispec::Item& i : s.Items)
      items.push_back(tmpl::Value(tmpl::Map{{"Name", i.Name}, {"Summary", i.Summary}}));
    tmpl::List vars;
    for (const cispec::Variable& v : s.Variables) {
      vars.push_back(tmpl::Value(tmpl::Map{
          {"Name", v.Name}, {"Scope", v.Scope}, {"Where", v.Where}, {"Summary", v.Summary}}));
    }
    tmpl::List presets;
    for (const cispec::Preset& p : s.Presets) {
      presets.push_back(tmpl::Value(tmpl::Map{{"Name", p.Name},
                                              {"Runtime", p.Runtime},
                                              {"From", p.From},
                                              {"Tools", textList(p.Tools)},
                                              {"Mode", p.Mode}}));
    }
    sections.push_back(tmpl::Value(tmpl::Map{{"ID", s.ID},
                                             {"Title", s.Title},
                                             {"Intro", s.Intro},
                                             {"Kind", s.Kind},
                                             {"Items", tmpl::Value(std::move(items))},
                                             {"Variables", tmpl::Value(std::move(vars))},
                                             {"Lines", textList(s.Lines)},
                                             {"Presets", tmpl::Value(std::move(presets))}}));
  }
  return tmpl::Value(tmpl::Map{{"File", doc.File},
                               {"Example", doc.Example},
                               {"Sections", tmpl::Value(std::move(sections))}});
}

}  // namespace

// The one source of the reference for the page and for the JSON route. The JSON is encoded from
// the very Doc that is returned beside it, so the readable sections and the raw text cannot
// differ.
Result<CIDocument> ciDocument(const Server& srv, std::string_view lang) {
  auto overrides = srv.Cfg.CI.ImageOverrides();
  auto presets = images::Effective(overrides.value_or(std::map<std::string, images::Override>{}));
  if (!presets) return Fail(presets.error());
  CIDocument out;
  out.Doc = cispec::Build(lang, *presets);
  out.JSON = cispec::Marshal(out.Doc);
  return out;
}

void infoPage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // The reference is built before the view, so a refused preset ends in a plain 500 and not in a
  // half-filled page.
  auto doc = ciDocument(srv, langOf(r).Code());
  if (!doc) return plain500(w, doc.error());
  View v = srv.view(w, r, "title.info");
  v.Page = "info";
  v.Set("Info", true);
  v.Set("Spec", specValue(doc->Doc));
  // Both documents go into the page as they were encoded, so their records keep their order.
  v.Set("SpecJSON", tmpl::Value::Json(doc->JSON));
  v.Set("APIJSON", tmpl::Value::Json(apiIndex()));
  v.Set("HookDoc", std::string(webhook::Example()));
  v.Set("IssueDoc", std::string(webhook::IssueExample()));
  attachUpdate(srv, v, r);
  srv.render(w, "info", std::move(v));
}

void ciSpec(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // The JSON route does not look at the reader's own language as infoPage does: without "lang", or
  // with an empty one, the answer is English. A given value passes through i18n::Parse first, so
  // Build receives a language code and not the raw query text.
  std::string lang = "en";
  if (std::string asked = r.Query().Get("lang"); !asked.empty()) lang = i18n::Parse(asked).Code();
  auto doc = ciDocument(srv, lang);
  if (!doc) return plain500(w, doc.error());
  writeJSONDoc(w, doc->JSON);
}

void webhookSpec(Server&, http::ResponseWriter& w, http::Request&) {
  writeJSONDoc(w, webhook::OpenAPI());
}

void openAPI(Server&, http::ResponseWriter& w, http::Request&) { writeJSON(w, 200, openAPIDoc()); }

}  // namespace wendrix::server
