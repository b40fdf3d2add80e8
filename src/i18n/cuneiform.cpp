/*
 * Turns the words of a text into cuneiform signs and copies everything else as it stands.
 * Transliterate decodes the text and gathers each run of letters and apostrophes, phonemes reduces
 * that word to a small alphabet of sounds, and encodeWord cuts the sounds from left to right into
 * the longest syllables the sign table holds. The steps share one condition: the table must have a
 * sign for each vowel and for each consonant followed by "a", because encodeWord falls back on
 * those. A new sound in phonemes therefore needs its entry in the table as well.
 */
#include "i18n/cuneiform.h"

#include <unordered_map>

#include "base/utf8.h"

namespace wendrix::i18n {
namespace {

// Phonemes are single characters: the vowels a e i u and the consonants
// b d g h k l m n p r s S t w y z, where "S" stands for š.
bool isVowel(char p) { return p == 'a' || p == 'e' || p == 'i' || p == 'u'; }
// The 0 that encodeWord reads past the end of a word is neither vowel nor consonant, so the end
// has to be tested for separately.
bool isConsonant(char p) { return p != 0 && !isVowel(p); }

// Syllable to sign: the sign named "CUNEIFORM SIGN" and the syllable (š written SH), except
// where the comment names another sign.
const std::unordered_map<std::string_view, char32_t>& signs() {
  // Keys are case-sensitive: "sa" and "Sa" are different syllables. Some syllables share a sign
  // ("bu" and "pu", or "pi" and the w row), so signs cannot be turned back into sounds.
  static const std::unordered_map<std::string_view, char32_t> table = {
      {"a", 0x12000},   {"e", 0x1208A},   {"i", 0x1213F},   {"u", 0x1230B},   {"ba", 0x12040},
      {"bi", 0x12049},  {"bu", 0x1204D},  {"pu", 0x1204D},  // BU
      {"da", 0x12055},  {"di", 0x12072},  {"du", 0x1207A},  {"ga", 0x120B5},  {"gi", 0x12100},
      {"gu", 0x12116},  {"ha", 0x12129},  {"hi", 0x1212D},  {"hu", 0x12137},  {"ka", 0x12157},
      {"ki", 0x121A0},  {"ku", 0x121AA},  {"la", 0x121B7},  {"li", 0x121F7},  {"lu", 0x121FB},
      {"ma", 0x12220},  {"me", 0x12228},  {"mi", 0x1222A},  {"mu", 0x1222C},  {"na", 0x1223E},
      {"ne", 0x12248},  {"ni", 0x1224C},  {"nu", 0x12261},  {"pa", 0x1227A},  {"pi", 0x1227F},
      {"ra", 0x1228F},  {"ri", 0x12291},  {"ru", 0x12292},  {"sa", 0x12293},  {"si", 0x122DB},
      {"su", 0x122E2},  {"Sa", 0x122AD},  {"Se", 0x122BA},  {"Si", 0x12146},  // IGI
      {"Su", 0x122D7},  {"ta", 0x122EB},  {"te", 0x122FC},  {"ti", 0x122FE},  {"tu", 0x12305},
      {"wa", 0x1227F},  {"we", 0x1227F},  {"wi", 0x1227F},  // PI
      {"wu", 0x1227F},                                      // PI
      {"ya", 0x12140},                                      // I A
      {"za", 0x1235D},  {"zi", 0x12363},  {"zu", 0x1236A},  {"ab", 0x1200A},  {"ad", 0x1201C},
      {"ak", 0x1201D},  {"al", 0x12020},  {"an", 0x1202D},  {"aS", 0x12038},  {"el", 0x12096},
      {"en", 0x12097},  {"eS", 0x120A0},  // ESH2
      {"ib", 0x12141},  {"ig", 0x12145},  {"il", 0x1214B},  {"im", 0x1214E},  {"in", 0x12154},
      {"ir", 0x12155},  {"iS", 0x12156},  {"ub", 0x12312},  {"ud", 0x12313},  {"um", 0x1231D},
      {"un", 0x12326},  {"ur", 0x12328},  {"uS", 0x12351},  {"bad", 0x12041}, {"bal", 0x12044},
      {"bar", 0x12047}, {"dag", 0x12056}, {"dam", 0x1206E}, {"dar", 0x1206F}, {"dib", 0x12073},
      {"dim", 0x12074}, {"din", 0x12077}, {"dub", 0x1207E}, {"dug", 0x12081}, {"dun", 0x12084},
      {"gal", 0x120F2}, {"gam", 0x120F5}, {"gan", 0x120F6}, {"gar", 0x120FB}, {"gul", 0x12122},
      {"gur", 0x12125}, {"hal", 0x1212C}, {"kal", 0x12197}, {"kin", 0x121A5}, {"kul", 0x121B0},
      {"kur", 0x121B3}, {"lal", 0x121F2}, {"lam", 0x121F4}, {"lum", 0x1221D}, {"mar", 0x12225},
      {"nam", 0x12246}, {"nun", 0x12263}, {"pad", 0x1227B}, {"pap", 0x1227D}, {"rab", 0x12290},
      {"sag", 0x12295}, {"sar", 0x122AC}, {"tab", 0x122F0}, {"tag", 0x122F3}, {"tar", 0x122FB},
      {"tum", 0x12308}, {"tur", 0x12309}, {"zag", 0x12360},
  };
  return table;
}

// The length of the printf-style verb that starts at s[0], or 0: "%%", or "%" with flags, an
// optional argument index "[n]", width, precision ".n" and a verb letter.
std::size_t printfVerb(std::u32string_view s) {
  // Each optional part moves i past itself, and the verb letter must then stand at i. For "%-5.2f"
  // the flag, the width and the precision bring i to 5, where "f" gives the length 6.
  if (s.size() < 2 || s[0] != '%') return 0;
  if (s[1] == '%') return 2;
  std::size_t i = 1;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  while (i < s.size() && (s[i] == '#' || s[i] == '0' || s[i] == '-' || s[i] == '+' || s[i] == ' '))
    ++i;
  // An index counts only when it is closed: "%[1]q" moves i to 4 and gives 5, while in "%[1q" i
  // stays on the bracket and the result is 0.
  if (i < s.size() && s[i] == '[' && digit(i + 1)) {
    std::size_t k = i + 1;
    while (digit(k)) ++k;
    if (k < s.size() && s[k] == ']') i = k + 1;
  }
  while (digit(i)) ++i;
  if (i < s.size() && s[i] == '.' && digit(i + 1)) {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] < 0x80 &&
      std::u32string_view(U"bcdefgopqstvwxEGTUX").find(s[i]) != std::u32string_view::npos) {
    return i + 1;
  }
  return 0;
}

// Works from left to right with the longest spellings first, and letters taken by one rule are not
// read again: "knight" gives k, n, then e for "igh", then t, so "knet".
std::string phonemes(std::string_view word) {
  std::string w;
  // Lowering the case first keeps a capital S in the input from being mistaken for the sound š.
  for (char c : word) w += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;

  struct Pair {
    std::string_view from, to;
  };
  // Each spelling here must be two letters long, since the loop below steps over exactly two.
  static constexpr Pair kPairs[] = {
      {"ph", "p"}, {"oo", "u"}, {"ou", "u"}, {"th", "t"}, {"wh", "w"}, {"qu", "kw"}, {"sh", "S"},
      {"ch", "S"}, {"ea", "i"}, {"ee", "i"}, {"ng", "n"}, {"ck", "k"}, {"ai", "e"},  {"ay", "e"}};
  std::string out;
  std::size_t i = 0;
  while (i < w.size()) {
    std::string_view rest = std::string_view(w).substr(i);
    if (rest.starts_with("eigh")) {
      out += 'e';
      i += 4;
      continue;
    }
    // Must come before the single letters, or "igh" would be read as i, g and h.
    if (rest.starts_with("igh")) {
      out += 'e';
      i += 3;
      continue;
    }
    bool paired = false;
    for (const Pair& p : kPairs) {
      if (rest.starts_with(p.from)) {
        out += p.to;
        i += 2;
        paired = true;
        break;
      }
    }
    if (paired) continue;
    char c = w[i];
    char next = i + 1 < w.size() ? w[i + 1] : 0;
    // This is the previous letter of the spelling, not the last sound written.
    char prev = i > 0 ? w[i - 1] : 0;
    switch (c) {
      case 'a':
      case 'e':
      case 'i':
      case 'u':
        out += c;
        break;
      case 'c':
        out += (next == 'e' || next == 'i' || next == 'y') ? 's' : 'k';
        break;
      case 'f':
        out += 'p';
        break;
      case 'j':
        out += 'y';
        break;
      case 'o':
        out += 'u';
        break;
      case 'q':
        out += 'k';
        break;
      case 'v':
        out += 'b';
        break;
      case 'x':
        out += "ks";
        break;
      case 'y':
        // At the start of a word or after a vowel y is a consonant, as in "yes"; elsewhere it is
        // the vowel i, so "city" becomes "siti".
        if (prev == 0 || std::string_view("aeiouy").find(prev) != std::string_view::npos) {
          out += 'y';
        } else {
          out += 'i';
        }
        break;
      case 'b':
      case 'd':
      case 'g':
      case 'h':
      case 'k':
      case 'l':
      case 'm':
      case 'n':
      case 'p':
      case 'r':
      case 's':
      case 't':
      case 'w':
      case 'z':
        out += c;
        break;
      default:  // The apostrophe.
        break;
    }
    ++i;
  }
  // A doubled consonant counts once; equal vowels in a row all stay.
  std::string kept;
  // The comparison is on sounds, not letters: in "matthew" the t and the "th" both give t, and one
  // is kept.
  for (char p : out) {
    if (isConsonant(p) && !kept.empty() && kept.back() == p) continue;
    kept += p;
  }
  return kept;
}

// Throws std::out_of_range for a syllable without a sign, so callers either check the table first
// or pass a syllable it is sure to hold.
void appendSign(std::string& out, std::string_view syllable) {
  base::AppendRune(out, signs().at(syllable));
}

// Tries three sounds, then two, then one at each position. "garden" becomes "gar", then "di"
// because "de" has no sign, then "na" for the n left over.
std::string encodeWord(std::string_view word) {
  const std::string p = phonemes(word);
  const auto& table = signs();
  auto at = [&](std::size_t k) -> char { return k < p.size() ? p[k] : 0; };
  std::string out;
  std::size_t i = 0;
  while (i < p.size()) {
    char a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // The sound after the syllable must not be a vowel, because the last consonant would then
    // belong to the next syllable: "gala" is cut as "ga", "la" although "gal" has a sign.
    if (isConsonant(a) && isVowel(b) && isConsonant(c) && (d == 0 || isConsonant(d))) {
      std::string cvc{a, b, c};
      if (table.count(cvc)) {
        appendSign(out, cvc);
        i += 3;
        continue;
      }
    }
    if (isConsonant(a) && isVowel(b)) {
      std::string cv{a, b};
      if (!table.count(cv) && b == 'e') cv = std::string{a, 'i'};
      if (table.count(cv)) {
        appendSign(out, cv);
        i += 2;
        continue;
      }
    }
    if (isVowel(a) && isConsonant(b) && (c == 0 || isConsonant(c))) {
      std::string vc{a, b};
      if (table.count(vc)) {
        appendSign(out, vc);
        i += 2;
        continue;
      }
    }
    // Takes a single sound, so the loop moves on whatever the word holds. This is where "yes" ends
    // up, as "ya", "e", "sa".
    appendSign(out, isVowel(a) ? std::string{a} : std::string{a, 'a'});
    ++i;
  }
  return out;
}

// Digits and accented letters are not part of a word: "café" gives the signs for "caf" followed by
// an unchanged é. Words are thus plain ASCII, which phonemes and the cast to char in Transliterate
// count on.
bool wordChar(char32_t r) { return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || r == '\''; }

}  // namespace

std::string Transliterate(std::string_view text) {
  std::u32string runes;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    runes += base::DecodeRune(text.substr(i), &len);
    i += len;
  }
  std::string out, word;
  // Must run before anything else is written to out, or the pending word would appear after the
  // character that ended it.
  auto flush = [&] {
    if (!word.empty()) out += encodeWord(word);
    word.clear();
  };
  std::u32string_view rs(runes);
  for (std::size_t i = 0; i < rs.size();) {
    // Tested before the word letters, since the "d" of "%d" would otherwise be gathered as a word
    // and the verb lost.
    if (std::size_t n = printfVerb(rs.substr(i))) {
      flush();
      for (std::size_t k = 0; k < n; ++k) base::AppendRune(out, rs[i + k]);
      i += n;
      continue;
    }
    if (wordChar(rs[i])) {
      word += static_cast<char>(rs[i]);
    } else {
      flush();
      base::AppendRune(out, rs[i]);
    }
    ++i;
  }
  // A text that ends in a word has no later character to trigger the flush.
  flush();
  return out;
}

}  // namespace wendrix::i18n
