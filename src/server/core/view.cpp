// The common page model (view) and its conversion to the templates' value tree.
#include "server/core/view.h"

#include <cassert>
#include <map>

#include "base/strings.h"
#include "base/utf8.h"
#include "http/request.h"
#include "i18n/i18n.h"
#include "i18n/languages.h"
#include "langpick/langpick.h"
#include "server/core/server.h"

namespace wendrix::server {
namespace {

// Kept in lower case, because isCrawler lowers the User-Agent before it searches for these names.
constexpr std::string_view kCrawlers[] = {
    "discordbot",  "slackbot",    "twitterbot",   "facebookexternalhit",
    "linkedinbot", "telegrambot", "whatsapp",     "embedly",
    "iframely",    "redditbot",   "pinterestbot", "skypeuripreview",
};

// The same names as the keys ToValue writes itself. A new common field belongs in both places,
// otherwise Set no longer catches a page that uses its name.
constexpr std::string_view kCommonFields[] = {
    "Title",    "BaseURL",      "RunnerName",   "User",     "CSRF",  "Notice",
    "Err",      "StorageUnset", "BackupCompat", "LangPick", "Page",  "Lang",
    "HTMLLang", "Cunei",        "Langs",        "Social",   "Draft", "CIOn",
};

// The runner's name when the configuration leaves it blank.
constexpr std::string_view kDefaultRunnerName = "Tovel";

// Codes not named here fall back to "en", so a further language needs its own case to be announced
// as itself.
std::string htmlLang(const std::string& code) {
  if (code == "de" || code == "fr" || code == "nl") return code;
  return "en";
}

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid; the order is that of i18n::kLanguages.
const std::vector<LangChoice>& langChoices() {
  static const std::vector<LangChoice> kChoices = [] {
    std::vector<LangChoice> out;
    for (const i18n::Language& l : i18n::kLanguages) {
      out.push_back({std::string(l.code), std::string(l.name)});
    }
    return out;
  }();
  return kChoices;
}

// A second call with the same name replaces the first value. In a build without assertions a
// common name is stored too, but ToValue then overwrites it.
void View::Set(std::string name, tmpl::Value value) {
  for (std::string_view common : kCommonFields) {
    // A page that sets a common field by name is a bug: the field has its own member.
    assert(name != common && "common View fields are set through their members");
    (void)common;
  }
  fields_[std::move(name)] = std::move(value);
}

// Starts from a copy of the page's own fields and writes the common ones over them, so a common
// field wins whatever Set stored. An absent User or Draft still gets its key, with a null value.
tmpl::Value View::ToValue() const {
  tmpl::Map m = fields_;
  m["Title"] = Title;
  m["BaseURL"] = BaseURL;
  m["RunnerName"] = RunnerName;
  m["User"] = User ? userValue(*User) : tmpl::Value();
  m["CSRF"] = CSRF;
  m["Notice"] = Notice;
  m["Err"] = Err;
  m["StorageUnset"] = StorageUnset;
  m["CIOn"] = CIOn;
  m["BackupCompat"] = BackupCompat;
  // Marked as trusted HTML, unlike the other strings here, so whatever is put into LangPick must
  // already be escaped.
  m["LangPick"] = tmpl::TrustedHtml(LangPick);
  m["Page"] = Page;
  m["Lang"] = Lang;
  m["HTMLLang"] = HTMLLang;
  m["Cunei"] = Cunei;
  m["Langs"] = tmpl::ListOf(Langs, [](const LangChoice& c) {
    return tmpl::Value(tmpl::Map{{"Code", c.Code}, {"Label", c.Label}});
  });
  m["Social"] = Social;
  m["Draft"] = Draft ? draftValue(*Draft) : tmpl::Value();
  return tmpl::Value(std::move(m));
}

// Groups the entries by field name, since a form may send a name more than once: the entries
// tag=a, title=x, tag=b become tag: [a, b] and title: [x]. A field with one value is a list too.
tmpl::Value draftValue(const FormDraft& d) {
  std::map<std::string, tmpl::List, std::less<>> lists;
  for (const auto& [key, value] : d.Fields.Entries()) lists[key].push_back(tmpl::Value(value));
  tmpl::Map fields;
  for (auto& [key, list] : lists) fields.emplace(key, tmpl::Value(std::move(list)));
  return tmpl::Value(tmpl::Map{{"Form", d.Form}, {"Fields", tmpl::Value(std::move(fields))}});
}

// Written out by hand: a field added to store::User reaches the templates only once it is listed
// here.
tmpl::Value userValue(const store::User& u) {
  return tmpl::Value(tmpl::Map{
      {"ID", u.ID},
      {"AuthID", u.AuthID},
      {"Username", u.Username},
      {"AvatarURL", u.AvatarURL},
      {"AvatarSource", u.AvatarSource},
      {"AvatarMIME", u.AvatarMIME},
      {"AuthAdmin", u.AuthAdmin},
      {"InstanceAdmin", u.InstanceAdmin},
      {"Language", u.Language},
      {"DisplayName", u.DisplayName},
      {"Bio", u.Bio},
      {"CreatedAt", u.CreatedAt},
  });
}

// Set on a request whose page builds its card itself (Server::deferCard).
const http::AttrKey<bool> kCardLater{"cardLater"};

// Looks for the names anywhere in the header, so "Mozilla/5.0 (compatible; Discordbot/2.0)"
// matches through "discordbot".
bool isCrawler(const http::Request& r) {
  const std::string agent = base::ToLower(r.Header().Get("User-Agent"));
  for (std::string_view name : kCrawlers) {
    if (agent.find(name) != std::string::npos) return true;
  }
  return false;
}

// Reads the principal that withSession put on the request; without one the page is an anonymous
// visitor's. takeFlash clears its cookies through w, so this has to run before the answer's
// headers are sent.
View Server::view(http::ResponseWriter& w, http::Request& r, std::string_view title) {
  View v;
  const i18n::Lang lang = langOf(r);
  v.Lang = lang.Code();
  v.HTMLLang = htmlLang(v.Lang);
  v.Cunei = v.Lang == "cuneiform";
  v.Langs = langChoices();
  v.Title = title.starts_with("title.") ? i18n::T(lang, title) : std::string(title);
  v.BaseURL = Cfg.BaseURL;
  v.RunnerName = base::Trim(Cfg.Runner.Name);
  if (v.RunnerName.empty()) v.RunnerName = kDefaultRunnerName;

  const principal& p = who(r);
  // A crawler gets neither user nor form token even when it sends a valid session cookie, so the
  // picker below is built without a token too.
  if (p.OK && !isCrawler(r)) {
    v.User = p.User;
    v.CSRF = p.Session.CSRF;
  }
  Flash f = takeFlash(w, r);
  v.Notice = std::move(f.notice);
  v.Err = std::move(f.err);
  v.Draft = takeDraft(*this, w, r);
  v.StorageUnset = StoragePath().empty();
  v.CIOn = Cfg.CI.Enabled;

  // The picker posts the page's own address back, escaped as it was sent (a decoded path could
  // hold blanks, which the return-address check refuses); langpick escapes every value.
  std::string back = r.RawPath();
  // For "/a%20b" with the query "x=1" this gives "/a%20b?x=1"; without a query no "?" is added.
  if (!r.RawQuery().empty()) back += "?" + r.RawQuery();
  v.LangPick =
      langpick::HTML(lang, "/-/lang", base::MakeValidUTF8(back), v.User ? "csrf" : "", v.CSRF);
  // Comes last, so the card callback sees a model whose other common fields are filled. Only the
  // attribute's presence counts, not its value.
  if (!r.Attr(kCardLater)) pageCard(r, v);
  return v;
}

// Has no effect after view, which tests the mark once; the page must then call pageCard itself or
// it goes out without a card.
void Server::deferCard(http::Request& r) { r.SetAttr(kCardLater, true); }

// Without the callback Social keeps its null value.
void Server::pageCard(http::Request& r, View& v) {
  if (PageCard) PageCard(r.Context(), r.Path(), r.RawQuery(), v);
}

}  // namespace wendrix::server
