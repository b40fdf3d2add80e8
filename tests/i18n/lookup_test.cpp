/*
 * Checks how a text key, a stored English line or an error becomes the string a reader sees, and
 * how language codes, dates, ages and contribution captions are rendered. The fallback and
 * stored-line tests run on two small catalogs assembled in memory, each built once and then shared
 * read-only between cases. Other tests go through T, Text and the date helpers to the built-in
 * catalogs, so their wanted strings change with the shipped texts. Most tests are tables whose
 * loop uses EXPECT and prints the case on failure, so one bad row does not hide the next.
 */
#include <gtest/gtest.h>

#include "i18n/catalog.h"
#include "i18n/cuneiform.h"
#include "i18n/i18n.h"

namespace wendrix::i18n {
namespace {

// Small catalogs that hold every case of the fallback contract.
const Catalogs& testCatalogs() {
  // Each key isolates one rule. An empty English text is a real answer and stays empty, while null
  // counts as absent and ends in the key itself. The text under "percent" holds both a verb and a
  // bare percent sign, to show that text looked up without arguments is not run through the
  // formatter.
  static const std::string en_base = R"({
    "only.en": "English only",
    "de.empty": "English for an empty German text",
    "en.empty": "",
    "with.arg": "tag %q cannot be used",
    "percent": "%d left, 100% sure",
    "replaced": "old",
    "unwritten": null
  })";
  // Replaces one key of the base file and adds another, so a merge in the wrong order would show
  // up as "old" instead of "new".
  static const std::string en_feature = R"({"replaced": "new", "feature.only": "from a feature"})";
  static const std::string de_base = R"({
    "de.empty": "",
    "with.arg": "Tag %q kann nicht verwendet werden",
    "replaced": "alt"
  })";
  static const std::string de_feature = R"({"replaced": "neu"})";
  // The JSON ends inside a string and cannot be parsed. French must then behave like a language
  // with no texts of its own, without spoiling the other catalogs.
  static const std::string broken = R"({"only.en": "broken)";
  // Assembled on the first call only. The source strings are statics constructed earlier, so they
  // outlive the catalogs whatever Assemble keeps of them.
  static const Catalogs c = Assemble({
      // Out of order on purpose: base.json is merged first whatever the order given.
      {"catalogs/en/zz_feature.json", en_feature},
      {"catalogs/en/base.json", en_base},
      {"catalogs/de/a_feature.json", de_feature},
      {"catalogs/de/base.json", de_base},
      {"catalogs/fr/base.json", broken},
      {"templates/x.json", R"({"only.en": "not a catalog"})"},
  });
  return c;
}

// Builds Lang straight from the code, without Parse, so the case and spelling reach Lookup as
// written. Leaving out args matters too: with none, the text comes back unformatted.
std::string lookup(const char* lang, const char* key, base::Args args = {}) {
  return Lookup(testCatalogs(), Lang(lang), key, args);
}

TEST(Lookup, FallbackContract) {
  struct Case {
    const char* name;
    const char* lang;
    const char* key;
    base::Args args;
    std::string want;
  };
  // The order tried is the language's own text, then English, then the key. For "de.empty" the
  // empty German text is passed over for the English one, but for "en.empty" the empty English
  // text ends the search and the key is not shown. "DE" is not lowered, finds no catalog and gives
  // the English "new", not "neu". When the key itself is returned it still serves as the format:
  // "no.such %s" with "x" gives "no.such x", and an argument with no verb is reported at the end.
  const Case cases[] = {
      {"own text", "de", "with.arg", {"a b"}, "Tag \"a b\" kann nicht verwendet werden"},
      {"english directly", "en", "with.arg", {"x"}, "tag \"x\" cannot be used"},
      {"missing in language", "de", "only.en", {}, "English only"},
      {"empty in language", "de", "de.empty", {}, "English for an empty German text"},
      {"empty in english, en", "en", "en.empty", {}, ""},
      {"empty in english, de", "de", "en.empty", {}, ""},
      {"empty in english, cuneiform", "cuneiform", "en.empty", {}, ""},
      {"language without catalog", "es", "with.arg", {"x"}, "tag \"x\" cannot be used"},
      {"broken catalog falls back", "fr", "only.en", {}, "English only"},
      {"codes compare exactly", "DE", "replaced", {}, "new"},
      {"key found nowhere", "de", "no.such.key", {}, "no.such.key"},
      {"null text counts as missing", "en", "unwritten", {}, "unwritten"},
      {"key as the format", "en", "no.such %s", {"x"}, "no.such x"},
      {"key with surplus argument", "en", "no.such.key", {"x"}, "no.such.key%!(EXTRA string=x)"},
      {"no arguments, no formatting", "en", "percent", {}, "%d left, 100% sure"},
      {"later file replaces", "en", "replaced", {}, "new"},
      {"later file replaces, de", "de", "replaced", {}, "neu"},
      {"feature key", "de", "feature.only", {}, "from a feature"},
      {"files outside catalogs ignored", "en", "only.en", {}, "English only"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.lang, c.key, c.args), c.want) << c.name;
  // The broken French file still leaves an entry, the file under templates adds none, and looking
  // up "es" or "DE" does not create one.
  EXPECT_EQ(testCatalogs().size(), 3u);  // en, de and the (empty) fr
}

// The wanted strings are put together word by word with Transliterate, so this test pins down
// which parts are rendered and which pass through, not which signs a word gets.
TEST(Lookup, CuneiformRendersEnglishAndTheFormattedArguments) {
  // "tag" is TAG, and the quoted argument "x" is rendered too: x → k s → KA SA.
  EXPECT_EQ(lookup("cuneiform", "with.arg", {"x"}),
            Transliterate("tag") + " \"" + Transliterate("x") + "\" " + Transliterate("cannot") +
                " " + Transliterate("be") + " " + Transliterate("used"));
  // Without arguments the verbs survive, so the caller can format later; "% s" reads as a
  // verb with the blank flag, as a formatter would read it.
  EXPECT_EQ(lookup("cuneiform", "percent"),
            "%d " + Transliterate("left") + ", 100% s" + Transliterate("ure"));
}

// Small catalogs of stored messages: verbs of every kind, two texts that spell the same line,
// and a text that no language but English has.
const Catalogs& storedCatalogs() {
  // The line "Using docker image a for b ..." fits both image texts: the shorter one would take "a
  // for b" as a single argument. The "log.onlyEn" text has no German version, so even a successful
  // match ends in English.
  static const Catalogs c = Assemble({
      {"catalogs/en/base.json", R"({
        "log.image": "Using docker image %s ...",
        "log.imageFor": "Using docker image %s for %s ...",
        "log.retry": "retrying (%d/%d) after %s",
        "log.name": "job %s uses unknown stage %q",
        "log.plain": "canceled by a user",
        "log.onlyEn": "kept %s",
        "other.plain": "canceled by a user, really"
      })"},
      {"catalogs/de/base.json", R"({
        "log.image": "Docker-Image %s wird verwendet ...",
        "log.imageFor": "Docker-Image %s für %s wird verwendet ...",
        "log.retry": "Neuer Versuch (%d/%d) nach %s",
        "log.name": "Job %s nutzt die unbekannte Stage %q",
        "log.plain": "von einer Person abgebrochen"
      })"},
  });
  return c;
}

// Goes the opposite way from Lookup: a finished English line is matched against the English texts,
// the arguments are read back from where the verbs stood, and the reader's text is formatted with
// them. A line that matches nothing comes back unchanged.
TEST(FromEnglish, StoredEnglishInTheReadersLanguage) {
  // Key prefixes that limit which English texts are tried.
  const std::string_view log[] = {"log."};
  struct Case {
    const char* name;
    const char* lang;
    const char* stored;
    const char* want;
  };
  // "retrying (1/2) after script_failure" fits "retrying (%d/%d) after %s" with 1, 2 and
  // script_failure, which then fill the German text. With "(x/2)" the first %d finds no number, so
  // nothing matches. The whole line must fit: "Using docker image busy" lacks the closing " ..."
  // and stays as it is. For %q the quotes are part of the match, and they are written again in the
  // result.
  const Case cases[] = {
      {"no verbs", "de", "canceled by a user", "von einer Person abgebrochen"},
      {"a text argument", "de", "Using docker image busybox ...",
       "Docker-Image busybox wird verwendet ..."},
      {"the text with the most fixed words wins", "de", "Using docker image a for b ...",
       "Docker-Image a für b wird verwendet ..."},
      {"numbers", "de", "retrying (1/2) after script_failure",
       "Neuer Versuch (1/2) nach script_failure"},
      {"numbers only where numbers stood", "de", "retrying (x/2) after y",
       "retrying (x/2) after y"},
      {"a quoted argument keeps its quotes", "de", "job a b uses unknown stage \"de ploy\"",
       "Job a b nutzt die unbekannte Stage \"de ploy\""},
      {"quotes where %q stood", "de", "job a uses unknown stage deploy",
       "job a uses unknown stage deploy"},
      {"English stays", "en", "Using docker image busybox ...", "Using docker image busybox ..."},
      {"a language without the text reads English", "de", "kept x", "kept x"},
      {"a text of another family", "de", "canceled by a user, really",
       "canceled by a user, really"},
      {"a text cut short", "de", "Using docker image busy", "Using docker image busy"},
      {"a text from outside", "de", "exit status 1", "exit status 1"},
      {"an empty text", "de", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromEnglishIn(storedCatalogs(), Lang(c.lang), c.stored, log), c.want) << c.name;
  }
  // These catalogs hold no cuneiform texts, so the result is made from the English line.
  EXPECT_EQ(FromEnglishIn(storedCatalogs(), Lang("cuneiform"), "canceled by a user", log),
            Transliterate("canceled by a user"));
  // The built-in catalogs, as the pages use them.
  const std::string_view hooks[] = {"err.wh"};
  // The wanted side asks T for the key, so a reworded translation does not break these checks. A
  // reworded English text does, because the stored line is spelled out here.
  EXPECT_EQ(FromEnglish(Lang("nl"), "webhook URL is invalid", hooks), T(Lang("nl"), "err.whURL"));
  EXPECT_EQ(FromEnglish(Lang("fr"), "10.0.0.1 is in a blocked range", hooks),
            T(Lang("fr"), "err.whBlockedIP", "10.0.0.1"));
}

TEST(Parse, NormalisesCodes) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Outer blanks and case are forgiven, but what remains must be a known code exactly: "english"
  // is not cut to "en", and the blank inside "n l" is not removed. Anything else becomes English.
  const Case cases[] = {{" NL ", "nl"}, {"de", "de"},      {"Fr", "fr"}, {"es", "en"},
                        {"", "en"},     {"english", "en"}, {"en", "en"}, {"Cuneiform", "cuneiform"},
                        {"n l", "en"}};
  for (const auto& c : cases) EXPECT_EQ(Parse(c.in).Code(), c.want) << c.in;
}

TEST(Lang, Names) {
  EXPECT_EQ(Lang("en").Name(), "English");
  EXPECT_EQ(Lang("nl").Name(), "Nederlands");
  EXPECT_EQ(Lang("de").Name(), "Deutsch");
  EXPECT_EQ(Lang("fr").Name(), "Français");
  EXPECT_EQ(Lang("cuneiform").Name(), "Cuneiform");
  // An unknown code is accepted by the constructor and takes the English name, while a default
  // Lang already carries the code "en".
  EXPECT_EQ(Lang("es").Name(), "English");
  EXPECT_EQ(Lang().Code(), "en");
}

TEST(Text, RendersTheFirstLocalisedPartOfAChain) {
  // The localised error sits below a 409 and a Wrap. Text finds it through both layers and renders
  // it alone, so "create repository" does not reach the reader.
  Error loc = Error::Localised("err.repoExists", {base::Arg("ann/garden")});
  Error wrapped = Wrap("create repository", opError(409, loc));
  EXPECT_EQ(Text(Lang("nl"), wrapped), "repository ann/garden bestaat al");
  EXPECT_EQ(Text(Lang("en"), wrapped), "repository ann/garden already exists");
  // The outermost localised part wins.
  Error outer = Errorf("%w", Error::Localised("err.notFound"));
  // The chain is y, z, x and then err.forbidden. The search has to pass Wrap as well as Errorf
  // with %w, and none of the three prefixes appears in the German result.
  Error two = Wrap("x", Error::Localised("err.forbidden"));
  EXPECT_EQ(Text(Lang("de"), Wrap("y", Errorf("%s: %w", "z", two))), "kein Zugriff");
  EXPECT_EQ(Text(Lang("de"), outer), "nicht gefunden");
  // Internal errors are not translated; no error is the empty text.
  EXPECT_EQ(Text(Lang("nl"), Wrap("config lezen", Error("kapot"))), "config lezen: kapot");
  EXPECT_EQ(Text(Lang("nl"), nullptr), "");
}

TEST(Text, LocalisedErrorsPrintInEnglishWhateverTheReader) {
  // The member Text() takes no language. Unlike the free function Text, it keeps the context added
  // by Wrap in front of the message.
  EXPECT_EQ(Error::Localised("err.hook.empty").Text(), "empty push");
  EXPECT_EQ(Error::Localised("err.hook.protected", {base::Arg("main")}).Text(),
            "branch main is protected; only a maintainer may change it");
  EXPECT_EQ(Wrap("pre-receive", Error::Localised("err.tag", {base::Arg("-x")})).Text(),
            "pre-receive: tag \"-x\" cannot be used");
}

TEST(T, BuiltinCatalogsAndVariadicArguments) {
  EXPECT_EQ(T(Lang("nl"), "err.hook.nowrite", "refs/heads/x"),
            "geen schrijfrechten op refs/heads/x");
  // Arguments of different types can be mixed in one call: 3 fills a number and the date fills a
  // text.
  EXPECT_EQ(T(Lang("de"), "heat.many.day", 3, "1 März 2025"), "3 Beiträge am 1 März 2025");
  // French keeps the short English word.
  EXPECT_EQ(T(Lang("fr"), "nav.admin"), "Admin");
  // The same rule as in Lookup: without arguments the %d is left in place.
  EXPECT_EQ(T(Lang("en"), "ago.days"), "%d days ago");
  // The key ending in the dot has a text of its own and is not treated as missing.
  EXPECT_EQ(T(Lang("en"), "role."), "None");
  EXPECT_EQ(T(Lang("en"), "err.secretForm", "1X"),
            "secret name \"1X\" must match [A-Za-z_][A-Za-z0-9_]*");
}

TEST(FormatDate, DayMonthYear) {
  // 2026-11-17 and 2025-03-03, at various times of day.
  EXPECT_EQ(FormatDate(Lang("en"), base::FromUnix(1794873600 + 3600)), "17 November 2026");
  // 1740960000 is midnight UTC on 3 March 2025, and adding 86399 gives the last second of that
  // day. Both must give the same date, so the day is counted in UTC.
  EXPECT_EQ(FormatDate(Lang("nl"), base::FromUnix(1740960000 + 86399)), "3 maart 2025");
  EXPECT_EQ(FormatDate(Lang("fr"), base::FromUnix(1740960000)), "3 mars 2025");
  // A zero time means there is no date to show, so the result is empty.
  EXPECT_EQ(FormatDate(Lang("en"), base::Time{}), "");
  EXPECT_EQ(FormatDate(Lang("cuneiform"), base::FromUnix(1740960000)),
            "3 " + Transliterate("March") + " 2025");
}

TEST(MonthShort, AllLanguages) {
  // Months count from 1, so 3 is March and 12 is December.
  EXPECT_EQ(MonthShort(Lang("en"), 3), "Mar");
  EXPECT_EQ(MonthShort(Lang("nl"), 3), "mrt");
  EXPECT_EQ(MonthShort(Lang("de"), 12), "Dez");
  EXPECT_EQ(MonthShort(Lang("fr"), 8), "août");
}

TEST(Ago, Table) {
  // A fixed moment passed in as now keeps the results independent of the clock.
  const base::Time now = base::FromUnix(2'000'000'000);
  const std::int64_t h = 3600, d = 24 * h;
  struct Case {
    std::int64_t elapsed;
    const char* want;
  };
  // Units are cut off, not rounded: 119 seconds is 1 minute and 729 days is 1 year. Rows come in
  // pairs on either side of a limit. Weeks start at 14 days and months at 60, so 59 days gives 59
  // / 7 = 8 weeks and 60 days gives 2 months. 364 days still counts as 12 months, and 365 starts
  // the years.
  const Case cases[] = {
      {0, "just now"},          {59, "just now"},
      {60, "1 minute ago"},     {119, "1 minute ago"},
      {120, "2 minutes ago"},   {3599, "59 minutes ago"},
      {h, "1 hour ago"},        {2 * h, "2 hours ago"},
      {119 * 60, "1 hour ago"}, {24 * h - 1, "23 hours ago"},
      {24 * h, "1 day ago"},    {47 * h + 59 * 60, "1 day ago"},
      {48 * h, "2 days ago"},   {13 * d, "13 days ago"},
      {14 * d, "2 weeks ago"},  {59 * d, "8 weeks ago"},
      {60 * d, "2 months ago"}, {364 * d, "12 months ago"},
      {365 * d, "1 year ago"},  {729 * d, "1 year ago"},
      {730 * d, "2 years ago"}, {-3 * d, "just now"},  // in the future
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ago(Lang("en"), base::Unix(now) - c.elapsed, now), c.want) << c.elapsed;
  }
  // A moment of zero or below counts as not set and gives no text, unlike a moment in the future,
  // which reads "just now".
  EXPECT_EQ(Ago(Lang("en"), 0, now), "");
  EXPECT_EQ(Ago(Lang("en"), -5, now), "");
  EXPECT_EQ(Ago(Lang("nl"), base::Unix(now) - 14 * d, now), "2 weken geleden");
  EXPECT_EQ(Ago(Lang("de"), base::Unix(now) - 60, now), "vor 1 Minute");
}

TEST(Contrib, Captions) {
  struct Case {
    const char* lang;
    std::int64_t count;
    bool year;
    const char* want;
  };
  // Zero and negative counts share the "No contributions" text, and 1 has its own singular. With
  // year set, the caption names the last 12 months and the date is not used.
  const Case cases[] = {
      {"en", 3, false, "3 contributions on 17 November 2026"},
      {"en", 1, false, "1 contribution on 17 November 2026"},
      {"en", 0, false, "No contributions on 17 November 2026"},
      {"en", -2, false, "No contributions on 17 November 2026"},
      {"en", 0, true, "No contributions in the last 12 months"},
      {"en", -1, true, "No contributions in the last 12 months"},
      {"en", 1, true, "1 contribution in the last 12 months"},
      {"en", 42, true, "42 contributions in the last 12 months"},
      {"nl", 3, false, "3 bijdragen op 17 November 2026"},
      {"fr", 5, true, "5 contributions au cours des 12 derniers mois"},
  };
  for (const auto& c : cases) {
    // The date goes in as given, so the Dutch caption keeps the English month name. The caller has
    // to format it for the reader first.
    EXPECT_EQ(Contrib(Lang(c.lang), c.count, "17 November 2026", c.year), c.want)
        << c.lang << " " << c.count << " " << c.year;
  }
}

}  // namespace
}  // namespace wendrix::i18n
