// The message catalogs: per language code ("en", "nl", "de", "fr") a table from key to text,
// assembled once on first use from the built-in files catalogs/<lang>/*.json and never changed
// afterwards, so readers need no lock. Per language "base.json" is merged first and the
// feature files follow in name order; a later file's text replaces an earlier one. A null text
// leaves its key absent. "cuneiform" has no catalog: it renders the English texts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "i18n/i18n.h"

namespace wendrix::i18n {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// One language's texts by key. The keys and texts are held in one block, the entries (in key
// order) point into it and a small open-addressed index finds an entry by key, so a catalog of
// some 1,500 texts costs little more than its characters. Built once from the merged texts;
// never changed afterwards.
class Catalog {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;  // Key and text.
  using const_iterator = std::vector<Entry>::const_iterator;

  Catalog() = default;
  explicit Catalog(const std::map<std::string, std::string, std::less<>>& texts);
  Catalog(Catalog&&) = default;
  Catalog& operator=(Catalog&&) = default;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator find(std::string_view key) const;
  std::size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The text of the key; throws std::out_of_range when there is none.
  std::string_view at(std::string_view key) const;

 private:
  std::unique_ptr<char[]> block_;  // Stays put when the catalog moves, so the views hold.
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // Entry index + 1 at the key's hash, 0 when free.
};
using Catalogs = std::unordered_map<std::string, Catalog, StringHash, std::equal_to<>>;

// One catalog file: its path ("catalogs/nl/base.json") and its JSON text.
struct CatalogFile {
  std::string path;
  std::string_view json;
};

// Builds the catalogs from files. A file that is not a JSON object is reported on standard
// error and skipped (its keys then fall back); the built-in files are checked by the tests.
Catalogs Assemble(const std::vector<CatalogFile>& files);

// The catalogs built into the program, assembled on first use.
const Catalogs& Builtin();

// The lookup that T performs, over the given catalogs:
// - "en" and "cuneiform" read English directly; other codes read their own catalog first and
//   take a text that is present and not empty (a code without a catalog finds nothing);
// - otherwise the English text, even when empty; when English lacks the key, the key itself;
// - with arguments the chosen text is formatted by base::Format; without, it is returned as is;
// - "cuneiform" transliterates the result.
std::string Lookup(const Catalogs& catalogs, const Lang& lang, std::string_view key,
                   std::span<const base::Arg> args);

// FromEnglish over the given catalogs.
std::string FromEnglishIn(const Catalogs& catalogs, const Lang& lang, std::string_view stored,
                          std::span<const std::string_view> prefixes);

}  // namespace wendrix::i18n
