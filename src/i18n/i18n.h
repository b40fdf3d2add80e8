// Localisation: language codes, the message lookup with its fallbacks (the language's text,
// else English, else the key itself), the rendering of errors for a person, and the date,
// relative-time and contribution captions. The catalogs are data files built into the
// program (catalogs/<lang>/*.json); "cuneiform" renders the English texts in cuneiform signs.
// Linking this module also makes every localisable Error print its English text.
// Uses base and embedded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace wendrix::i18n {

// A language code: "en", "nl", "de", "fr" or "cuneiform" when it comes from Parse; any text
// otherwise (a code without a catalog reads English).
class Lang {
 public:
  Lang() : code_("en") {}
  explicit Lang(std::string code) : code_(std::move(code)) {}
  const std::string& Code() const { return code_; }
  // "English", "Nederlands", "Deutsch", "Français", "Cuneiform"; "English" for any other code.
  std::string_view Name() const;
  bool operator==(const Lang& o) const = default;

 private:
  std::string code_;
};

// Normalises a code from a cookie, form, stored preference or query: blanks and case do not
// matter; anything but "nl", "de", "fr" and "cuneiform" is "en".
Lang Parse(std::string_view text);

// The text of the key in the language. With arguments the text is a format whose verbs they
// fill (the key itself is the format when no catalog has it); without arguments it is returned
// exactly as written, "%" and all.
std::string T(const Lang& lang, std::string_view key, std::span<const base::Arg> args);
inline std::string T(const Lang& lang, std::string_view key, const base::Args& args) {
  return T(lang, key, std::span<const base::Arg>(args));
}
template <class... A>
std::string T(const Lang& lang, std::string_view key, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return T(lang, key, std::span<const base::Arg>());
  } else {
    const base::Arg list[] = {base::Arg(args)...};
    return T(lang, key, std::span<const base::Arg>(list));
  }
}

// An error for a person: the first localisable part of its chain, from the outside inwards,
// in the language (the wrapping texts are dropped); otherwise the error's own text. No error
// gives the empty text.
std::string Text(const Lang& lang, const Error& err);
std::string Text(const Lang& lang, const Error* err);

// A message that was stored as its English text (a job log line, a delivery error), in the
// language: the key under one of the prefixes whose English text spells the whole stored text,
// its verbs standing for arguments, written in the language with those arguments as they stood
// (when several keys fit, the one with the most fixed text). A text that no key spells, such as
// one from outside or one cut short, comes back unchanged.
std::string FromEnglish(const Lang& lang, std::string_view stored,
                        std::span<const std::string_view> prefixes);

// "17 November 2026": day, month name and year of the time as it stands (UTC); empty for the
// zero time.
std::string FormatDate(const Lang& lang, base::Time t);

// The short month name, month 1 to 12.
std::string MonthShort(const Lang& lang, int month);

// How long ago a Unix time was, relative to now: "just now", "3 days ago", ...; empty for
// seconds of 0 or less. A time in the future is "just now".
std::string Ago(const Lang& lang, std::int64_t unix_seconds, base::Time now = base::Now());

// The contribution calendar's caption: for the whole year (the day label unused) or for one
// day (day_label is that day's FormatDate). A count below 0 counts as 0.
std::string Contrib(const Lang& lang, std::int64_t count, std::string_view day_label,
                    bool whole_year);

}  // namespace wendrix::i18n
