// The page templates, their functions per language, and rendering a page model.
#include "server/core/render.h"

#include <stdexcept>
#include <vector>

#include "backup/protocol.h"
#include "base/format.h"
#include "base/strings.h"
#include "embedded/embedded.h"
#include "http/headers.h"
#include "http/response.h"
#include "i18n/languages.h"
#include "runnercfg/tip.h"
#include "server/core/pagefuncs.h"
#include "server/core/server.h"
#include "server/core/view.h"

namespace wendrix::server {

const Error errDict("dict");

namespace {

// Page output gathered before it is sent on.
constexpr std::size_t kRenderChunk = 64 << 10;

using tmpl::Kind;
using tmpl::Value;
using Args = std::span<const Value>;

Status wantArgs(std::string_view name, Args args, std::size_t n) {
  if (args.size() == n) return {};
  return Fail(Error(
      base::Sprintf("wrong number of arguments for %s: want %d, got %d", name, n, args.size())));
}

Result<std::string> text(std::string_view name, const Value& v) {
  if (v.IsNull()) return std::string();
  if (v.kind() != Kind::kText && v.kind() != Kind::kHtml) {
    return Fail(Error(base::Sprintf("%s: want text, not %s", name, v.KindName())));
  }
  return std::string(v.Text());
}

Result<std::int64_t> integer(std::string_view name, const Value& v) {
  if (v.kind() == Kind::kInt) return v.AsInt();
  if (v.kind() == Kind::kFloat) return static_cast<std::int64_t>(v.AsFloat());
  return Fail(Error(base::Sprintf("%s: want a number, not %s", name, v.KindName())));
}

// A function of one text argument giving text.
template <class F>
tmpl::Func textFunc(std::string name, F f) {
  return [name, f](Args args) -> Result<Value> {
    TRY(wantArgs(name, args, 1));
    return Value(f(TRY(text(name, args[0]))));
  };
}

Result<Value> dict(Args args) {
  if (args.size() % 2 != 0) return Fail(errDict);
  tmpl::Map m;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i].kind() != Kind::kText) return Fail(errDict);
    m[std::string(args[i].Text())] = args[i + 1];
  }
  return Value(std::move(m));
}

// The fields of the page's draft (the model's "Draft") when it belongs to the form, else null.
const Value* draftFieldsOf(const Value& draft, const Value& form) {
  if (draft.IsNull() || form.kind() != Kind::kText) return nullptr;
  if (draft.Get("Form").Text() != form.Text()) return nullptr;
  return &draft.Get("Fields");
}

}  // namespace

tmpl::Funcs pageFuncs(const i18n::Lang& lang) {
  tmpl::Funcs f;
  // A form's draft (drafts.h): whether the page's draft is the form's; a field's first value
  // from it, else the fallback; whether a box or option of the field was chosen in it, else
  // the fallback. A draft of the form decides alone: a box it does not hold was left unticked.
  f["draftFor"] = [](Args args) -> Result<Value> {
    TRY(wantArgs("draftFor", args, 2));
    return Value(draftFieldsOf(args[0], args[1]) != nullptr);
  };
  f["draft"] = [](Args args) -> Result<Value> {
    TRY(wantArgs("draft", args, 4));
    const Value* fields = draftFieldsOf(args[0], args[1]);
    if (fields == nullptr) return args[3];
    const Value& values = fields->Get(TRY(text("draft", args[2])));
    if (values.AsList().empty()) return args[3];
    return values.AsList().front();
  };
  f["drafted"] = [](Args args) -> Result<Value> {
    TRY(wantArgs("drafted", args, 5));
    const Value* fields = draftFieldsOf(args[0], args[1]);
    if (fields == nullptr) return Value(args[4].Truthy());
    const std::string want = args[3].String();
    for (const Value& v : fields->Get(TRY(text("drafted", args[2]))).AsList()) {
      if (v.Text() == want) return Value(true);
    }
    return Value(false);
  };
  f["tip"] = [lang](Args args) -> Result<Value> {
    TRY(wantArgs("tip", args, 1));
    return tmpl::TrustedHtml(runnercfg::Tip(lang, TRY(text("tip", args[0]))));
  };
  // The page key, and whether the server runs CI.
  f["admintabs"] = [](Args args) -> Result<Value> {
    TRY(wantArgs("admintabs", args, 2));
    const CITab ci = args[1].Truthy() ? CITab::kShown : CITab::kLeftOut;
    return tmpl::ListOf(adminTabs(TRY(text("admintabs", args[0])), ci), [](const AdminTab& t) {
      return Value(tmpl::Map{{"Key", t.Key}, {"Href", t.Href}, {"On", t.On}});
    });
  };
  f["adminpage"] = [](Args args) -> Result<Value> {
    TRY(wantArgs("adminpage", args, 1));
    return Value(isAdminPage(TRY(text("adminpage", args[0]))));
  };
  f["short"] = textFunc("short", [](const std::string& s) {
    // Short commit ids: the first 10 bytes.
    return s.size() > 10 ? s.substr(0, 10) : s;
  });
  f["join"] = [](Args args) -> Result<Value> {
    TRY(wantArgs("join", args, 2));
    std::vector<std::string> parts;
    for (const Value& v : args[0].AsList()) parts.push_back(v.String());
    return Value(base::Join(parts, TRY(text("join", args[1]))));
  };
  f["initial"] = textFunc("initial", [](const std::string& s) { return initialOf(s); });
  f["tileHue"] = textFunc("tileHue", [](const std::string& s) { return tileHue(s); });
  f["splitPath"] = [](Args args) -> Result<Value> {
    TRY(wantArgs("splitPath", args, 1));
    const std::string path = TRY(text("splitPath", args[0]));
    if (path.empty()) return Value(tmpl::List{});
    return tmpl::ListOf(base::Split(path, "/"), [](const std::string& s) { return Value(s); });
  };
  f["urlPath"] = textFunc("urlPath", [](const std::string& s) { return urlPath(s); });
  f["iconOf"] = textFunc("iconOf", [](const std::string& s) { return fileIcon(s, "blob"); });
  f["t"] = [lang](Args args) -> Result<Value> {
    if (args.empty()) return Fail(Error("wrong number of arguments for t: want at least 1, got 0"));
    std::vector<base::Arg> rest;
    for (const Value& v : args.subspan(1)) rest.push_back(tmpl::FormatArg(v));
    return Value(i18n::T(lang, TRY(text("t", args[0])), std::span<const base::Arg>(rest)));
  };
  f["wxprotocol"] = [](Args args) -> Result<Value> {
    TRY(wantArgs("wxprotocol", args, 0));
    return Value(backup::Protocol);
  };
  f["wxminprotocol"] = [](Args args) -> Result<Value> {
    TRY(wantArgs("wxminprotocol", args, 0));
    return Value(backup::MinProtocol);
  };
  f["date"] = [lang](Args args) -> Result<Value> {
    TRY(wantArgs("date", args, 1));
    if (args[0].IsNull()) return Value("");
    if (args[0].kind() != Kind::kTime) {
      return Fail(Error(base::Sprintf("date: want a time, not %s", args[0].KindName())));
    }
    return Value(i18n::FormatDate(lang, args[0].AsTime()));
  };
  f["tn"] = [lang](Args args) -> Result<Value> {
    TRY(wantArgs("tn", args, 3));
    const std::int64_t n = TRY(integer("tn", args[0]));
    const std::string key = TRY(text("tn", args[n == 1 ? 1 : 2]));
    return Value(i18n::T(lang, key, static_cast<long long>(n)));
  };
  f["roleName"] = textFunc(
      "roleName", [lang](const std::string& role) { return i18n::T(lang, "role." + role); });
  f["visName"] =
      textFunc("visName", [lang](const std::string& vis) { return i18n::T(lang, "vis." + vis); });
  f["pushedLabel"] = [lang](Args args) -> Result<Value> {
    TRY(wantArgs("pushedLabel", args, 1));
    return Value(pushedLabel(lang, args[0].Get("PushedAt").AsTime()));
  };
  f["presetName"] = textFunc("presetName", [lang](const std::string& alias) {
    const std::string key = "set.preset." + alias;
    // The catalogs fall back to the key itself; English has every key there is, and cuneiform
    // rewrites even a missing key, so ask English whether the key exists.
    if (i18n::T(i18n::Lang("en"), key) == key) return alias;
    return i18n::T(lang, key);
  });
  f["printf"] = [](Args args) -> Result<Value> {
    if (args.empty()) {
      return Fail(Error("wrong number of arguments for printf: want at least 1, got 0"));
    }
    std::vector<base::Arg> rest;
    for (const Value& v : args.subspan(1)) rest.push_back(tmpl::FormatArg(v));
    return Value(base::Format(TRY(text("printf", args[0])), std::span<const base::Arg>(rest)));
  };
  f["mb"] = [](Args args) -> Result<Value> {
    TRY(wantArgs("mb", args, 1));
    return Value(static_cast<double>(TRY(integer("mb", args[0]))) / 1048576.0);
  };
  f["dict"] = dict;
  return f;
}

Result<std::shared_ptr<const Templates>> Templates::Parse(std::span<const tmpl::Source> files) {
  auto t = std::make_shared<Templates>();
  for (const i18n::Language& l : i18n::kLanguages) {
    t->byLang_[std::string(l.code)] = pageFuncs(i18n::Lang(std::string(l.code)));
  }
  auto set = tmpl::Set::Parse(files, &t->byLang_.at("en"));
  if (!set) return Fail(Wrap("web", set.error()));
  t->set_ = std::move(*set);
  return std::shared_ptr<const Templates>(std::move(t));
}

Result<std::shared_ptr<const Templates>> Templates::Builtin() {
  std::vector<tmpl::Source> files;
  for (const std::string& path : embedded::List("templates/")) {
    const std::string_view name =
        std::string_view(path).substr(std::string_view("templates/").size());
    if (name.find('/') != std::string_view::npos || !name.ends_with(".html")) continue;
    files.push_back({std::string(name), std::string(*embedded::Open(path))});
  }
  return Parse(files);
}

Status Templates::Execute(std::string& out, std::string_view name, const tmpl::Value& data,
                          std::string_view lang) const {
  return Execute(out, name, data, lang, tmpl::Set::Flush(), 0);
}

Status Templates::Execute(std::string& out, std::string_view name, const tmpl::Value& data,
                          std::string_view lang, const tmpl::Set::Flush& flush,
                          std::size_t flush_at) const {
  auto it = byLang_.find(lang);
  if (it == byLang_.end()) it = byLang_.find("en");
  return set_.Execute(out, name, data, it->second, flush, flush_at);
}

namespace {

// The built-in templates, parsed on first use by whichever thread comes first.
const std::shared_ptr<const Templates>& builtinTemplates() {
  static const std::shared_ptr<const Templates> kBuilt = [] {
    auto built = Templates::Builtin();
    if (!built) {
      // The templates are part of the program; one that does not parse stops start-up.
      throw std::runtime_error("templates: " + built.error().Text());
    }
    return *built;
  }();
  return kBuilt;
}

}  // namespace

void Server::mustTemplates() {
  if (!tmpl) tmpl = builtinTemplates();
}

namespace {

// Executes the page into a buffer and sends it; with stream, the buffer goes out whenever
// kRenderChunk bytes gathered, and a client that went away stops the writing.
void renderPage(Server& s, http::ResponseWriter& w, std::string_view name, View v, bool stream) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  if (v.User && v.User->InstanceAdmin && s.BackupBanner) v.BackupCompat = s.BackupBanner();
  const Templates& pages = s.tmpl ? *s.tmpl : *builtinTemplates();
  std::string page;
  bool gone = false;
  auto send = [&w, &gone](std::string& out) -> Status {
    auto sent = w.Write(out);
    out.clear();
    if (!sent) gone = true;
    return sent;
  };
  if (auto done = pages.Execute(page, name, v.ToValue(), v.Lang, stream ? send : tmpl::Set::Flush(),
                                kRenderChunk);
      !done) {
    if (gone) return;
    if (s.Log) s.Log->Error("sjabloon", {{"name", std::string(name)}, base::ErrAttr(done.error())});
    // Nothing of the page was sent yet, so the failure can still be told as one; else the
    // page is cut off, so it never looks whole.
    if (!w.HeadersSent()) return http::WriteError(w, http::StatusText(500), 500);
    return w.Abort();
  }
  (void)w.Write(page);
}

}  // namespace

void Server::render(http::ResponseWriter& w, std::string_view name, View v) {
  renderPage(*this, w, name, std::move(v), false);
}

void Server::renderStreamed(http::ResponseWriter& w, std::string_view name, View v) {
  renderPage(*this, w, name, std::move(v), true);
}

}  // namespace wendrix::server
