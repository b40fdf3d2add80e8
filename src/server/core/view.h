// The page model: one flat record handed to every page template. `view` fills the fields every
// page shares (title, user, form token, one-shot messages, language and its picker, link
// preview); each page then adds the fields of its own kind by name (Set) and hands the model to
// `render` (render.h). Uses tmpl, i18n, langpick and the request pipeline.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/drafts.h"
#include "store/users.h"
#include "tmpl/value.h"

namespace wendrix::http {
class Request;
}

namespace wendrix::server {

// One entry of the language list pages offer.
struct LangChoice {
  std::string Code;
  std::string Label;
};

// The five languages in the order pages list them.
const std::vector<LangChoice>& langChoices();

struct View {
  std::string Title;                // Translated when given as a "title." key.
  std::string BaseURL;              // base_url as configured.
  std::string RunnerName;           // runner.name trimmed; "Tovel" when blank.
  std::optional<store::User> User;  // The signed-in user; absent for visitors and crawlers.
  std::string CSRF;                 // The session's form token, under the same condition.
  std::string Notice;               // The one-shot notice.
  std::string Err;                  // The one-shot error.
  // What the user typed into a form of this page that was refused (drafts.h); shown once.
  std::optional<FormDraft> Draft;
  bool StorageUnset = false;  // No storage path is set yet.
  bool CIOn = false;          // The server runs CI (ci.enabled).
  // One row per connected backup server whose protocol does not fit ours; render fills it
  // for instance administrators.
  tmpl::List BackupCompat;
  std::string LangPick;  // The language picker, trusted HTML (every value in it escaped).
  std::string Page;      // The page key ("dashboard", "files", ...), set by the page.
  std::string Lang;      // The page language.
  std::string HTMLLang;  // The document's lang attribute: "en" for English and cuneiform.
  bool Cunei = false;    // Lang is "cuneiform".
  std::vector<LangChoice> Langs;
  tmpl::Value Social;  // The link preview of the page, or null.

  // The fields of the page's own kind, by the names its templates use ("Repo", "Heat", ...).
  // A page field never replaces a common one.
  void Set(std::string name, tmpl::Value value);
  const tmpl::Map& Fields() const { return fields_; }

  // The whole model as the templates see it.
  tmpl::Value ToValue() const;

 private:
  tmpl::Map fields_;
};

// A draft as templates see it: "Form", and "Fields" mapping each field to its list of values.
tmpl::Value draftValue(const FormDraft& d);

// A user record as templates see it: every field under its own name.
tmpl::Value userValue(const store::User& u);

// Whether the request comes from a link-preview crawler (by its User-Agent); such a request
// sees every page as a visitor who is not signed in.
bool isCrawler(const http::Request& r);

}  // namespace wendrix::server
