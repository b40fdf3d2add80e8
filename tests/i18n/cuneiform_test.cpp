#include "i18n/cuneiform.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "base/utf8.h"

namespace wendrix::i18n {
namespace {

std::string signs(std::initializer_list<char32_t> cps) {
  std::string out;
  for (char32_t c : cps) base::AppendRune(out, c);
  return out;
}

constexpr char32_t A = 0x12000, U = 0x1230B, BI = 0x12049, BU = 0x1204D, DUN = 0x12084,
                   IGI = 0x12146, KA = 0x12157, LU = 0x121FB, NA = 0x1223E, NE = 0x12248,
                   NU = 0x12261, PA = 0x1227A, PI = 0x1227F, RA = 0x1228F, SA = 0x12293,
                   SHA = 0x122AD, SHU = 0x122D7, SI = 0x122DB, TA = 0x122EB, TI = 0x122FE,
                   YA = 0x12140, TAG = 0x122F3, AN = 0x1202D, ESH2 = 0x120A0;

TEST(Transliterate, Words) {
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {"Save", signs({SA, BI})},  // "be" falls back to "bi"
      {"just now", signs({YA, U, SA, TA}) + " " + signs({NU, PI})},
      {"Settings", signs({SI, TI, NA, SA})},  // "tt" counts once, "ng" is n
      {"church", signs({SHU, RA, SHA})},
      {"ship", signs({IGI, PA})},
      {"night", signs({NE, TA})},
      {"xylophone", signs({KA, SI, LU, BU, NE})},
      {"don't", signs({DUN, TA})},  // the apostrophe is dropped inside the word
      {"tag", signs({TAG})},
      {"an", signs({AN})},
      {"esh", signs({ESH2})},  // e + š: the sign ESH2
      {"a", signs({A})},
      {"", ""},
      {"'''", ""},
      {"' '", " "},
  };
  for (const auto& c : cases) EXPECT_EQ(Transliterate(c.in), c.want) << c.in;
}

TEST(Transliterate, LeavesVerbsAndNonWordsAlone) {
  const std::string save = Transliterate("Save");
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {"Save %d", save + " %d"},
      {"%dSave", "%d" + save},
      {"Save%-5sSave", save + "%-5s" + save},
      {"%[1]q Save", "%[1]q " + save},
      {"%#08.3fSave", "%#08.3f" + save},
      {"Save 100%", save + " 100%"},  // a lone "%" at the end is no verb
      {"100%%", "100%%"},
      // "%.s": "." without digits ends the verb; "%" and "." pass and "s" starts a word.
      {"%.s", "%." + Transliterate("s")},
      {"%.save", "%." + save},
      // "[" not followed by digits and "]" is no argument index.
      {"%[x]d", "%[" + Transliterate("x") + "]" + Transliterate("d")},
      {"%k", "%" + Transliterate("k")},
      {"Save, 12 <b>Save</b>!",
       save + ", 12 <" + Transliterate("b") + ">" + save + "</" + Transliterate("b") + ">!"},
      {"café", signs({KA, PA}) + "é"},
      {"Save\xff", save + "\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
      {"Save\xE2\x80\x99s", save + "\xE2\x80\x99" + Transliterate("s")},  // typographic ’
  };
  for (const auto& c : cases) EXPECT_EQ(Transliterate(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wendrix::i18n
