// The catalogs and the lookup. This is the one source that parses the catalog files, and the
// one that registers the English rendering of localisable errors.
#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "embedded/embedded.h"
#include "i18n/catalog.h"
#include "i18n/cuneiform.h"
#include "i18n/i18n.h"

namespace wendrix::i18n {
namespace {

// Serves both to list the embedded files and to strip their paths in Assemble. The closing slash
// matters: what follows it is read as the language, "nl" in "catalogs/nl/base.json".
constexpr std::string_view kRoot = "catalogs/";

using Texts = std::map<std::string, std::string, std::less<>>;

void mergeFile(const CatalogFile& file, Texts& into) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object either,
  // so the one test below catches both cases.
  nlohmann::json doc = nlohmann::json::parse(file.json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    std::fprintf(stderr, "wendrix: message catalog %s is not a JSON object; skipped\n",
                 file.path.c_str());
    return;
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // A value that is not a string, null included, is passed over, so a text that an earlier file
    // gave the key stays.
    if (it.value().is_string()) into[it.key()] = it.value().get<std::string>();
  }
}

// Null means no such catalog or no such key; an empty text still gives a pointer, and Lookup
// relies on that difference. The pointer leads into the catalog and is valid only as long as it
// is.
const std::string_view* find(const Catalogs& catalogs, std::string_view code,
                             std::string_view key) {
  auto cat = catalogs.find(code);
  if (cat == catalogs.end()) return nullptr;
  auto it = cat->second.find(key);
  return it == cat->second.end() ? nullptr : &it->second;
}

std::string renderEnglish(const std::string& key, const base::Args& args) {
  return T(Lang("en"), key, args);
}

// The constructor runs during static initialisation and only stores the function; the catalogs are
// not assembled until a text is first looked up.
struct EnglishRegistrar {
  EnglishRegistrar() { SetEnglishRenderer(&renderEnglish); }
} const kRegistrar;

}  // namespace

// The sizes are added up first because the block cannot grow once views point into it. The map's
// key order carries over to entries_, and FromEnglishIn needs it for its binary search.
Catalog::Catalog(const Texts& texts) {
  std::size_t bytes = 0;
  for (const auto& [key, text] : texts) bytes += key.size() + text.size();
  block_ = std::make_unique<char[]>(bytes == 0 ? 1 : bytes);
  char* at = block_.get();
  auto put = [&at](const std::string& s) {
    std::copy(s.begin(), s.end(), at);
    std::string_view view(at, s.size());
    at += s.size();
    return view;
  };
  entries_.reserve(texts.size());
  for (const auto& [key, text] : texts) {
    std::string_view k = put(key);
    entries_.emplace_back(k, put(text));
  }
  // At most half the slots taken, so a probe ends soon at a free one.
  std::size_t n = 4;
  while (n < 2 * entries_.size()) n *= 2;
  // The size is a power of two, so masking with n - 1 wraps a probe around the end: 1,500 texts
  // get 4,096 slots.
  slots_.assign(n, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t s = StringHash()(entries_[i].first) & (n - 1);
    while (slots_[s] != 0) s = (s + 1) & (n - 1);
    // Stored one higher than the index because 0 marks a free slot; find subtracts it again.
    slots_[s] = static_cast<std::uint32_t>(i + 1);
  }
}

Catalog::const_iterator Catalog::find(std::string_view key) const {
  // A default-constructed catalog has no slots at all, and the mask below would be meaningless for
  // it.
  if (slots_.empty()) return end();
  const std::size_t mask = slots_.size() - 1;
  // Ends at the key or at the first free slot. There is always a free one, since at most half are
  // taken.
  for (std::size_t s = StringHash()(key) & mask; slots_[s] != 0; s = (s + 1) & mask) {
    const Entry& e = entries_[slots_[s] - 1];
    if (e.first == key) return entries_.begin() + (slots_[s] - 1);
  }
  return end();
}

std::string_view Catalog::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no catalog text for " + std::string(key));
  return it->second;
}

Catalogs Assemble(const std::vector<CatalogFile>& files) {
  // Per language: "base.json" first, then the others in name order.
  std::map<std::string, std::vector<const CatalogFile*>> by_lang;
  for (const CatalogFile& f : files) {
    std::string_view path = f.path;
    if (!path.starts_with(kRoot) || !path.ends_with(".json")) continue;
    std::string_view rest = path.substr(kRoot.size());
    auto slash = rest.find('/');
    // A file directly under the root names no language and is skipped.
    if (slash == std::string_view::npos || slash == 0) continue;
    by_lang[std::string(rest.substr(0, slash))].push_back(&f);
  }
  Catalogs out;
  for (auto& [lang, list] : by_lang) {
    const std::string base = std::string(kRoot) + lang + "/base.json";
    std::sort(list.begin(), list.end(), [&](const CatalogFile* a, const CatalogFile* b) {
      // Without this test "admin.json" would sort before "base.json" and have its texts replaced
      // by the base ones.
      bool a_base = a->path == base, b_base = b->path == base;
      if (a_base != b_base) return a_base;
      return a->path < b->path;
    });
    Texts texts;
    for (const CatalogFile* f : list) mergeFile(*f, texts);
    // The catalog copies the characters into its own block, so texts may go at the end of each
    // round.
    out.emplace(lang, Catalog(texts));
  }
  return out;
}

const Catalogs& Builtin() {
  // A function-local static is initialised once, thread-safely; reads take no lock afterwards.
  static const Catalogs catalogs = [] {
    std::vector<CatalogFile> files;
    for (const std::string& path : embedded::List(kRoot)) {
      // CatalogFile holds only a view of the JSON, and Assemble reads it after this loop, so the
      // bytes must outlast the loop.
      if (auto bytes = embedded::Open(path)) files.push_back({path, *bytes});
    }
    return Assemble(files);
  }();
  return catalogs;
}

std::string Lookup(const Catalogs& catalogs, const Lang& lang, std::string_view key,
                   std::span<const base::Arg> args) {
  const std::string& code = lang.Code();
  const bool cuneiform = code == "cuneiform";
  const std::string_view* text = nullptr;
  if (code != "en" && !cuneiform) {
    text = find(catalogs, code, key);
    // An empty translation counts as missing, so the reader sees the English text instead of a
    // blank.
    if (text && text->empty()) text = nullptr;
  }
  if (!text) text = find(catalogs, "en", key);
  std::string out(text ? *text : key);
  if (!args.empty()) out = base::Format(out, args);
  // Comes after the formatting, so words brought in by the arguments are turned into signs too.
  if (cuneiform) out = Transliterate(out);
  return out;
}

std::string T(const Lang& lang, std::string_view key, std::span<const base::Arg> args) {
  return Lookup(Builtin(), lang, key, args);
}

}  // namespace wendrix::i18n

// Named by the module's link options (see CMakeLists.txt), so the registrar above is linked.
extern "C" void wendrix_i18n_anchor() {}
