/*
 * Decodes, encodes, repairs, cuts and classifies UTF-8 text. DecodeRune drives the loops that
 * validate, count, trim and lower-case: each moves on by the length it reports, which is at least
 * 1 for non-empty input, so they end. kBadRune with length 1 means a bad byte, while a genuine
 * U+FFFD has length 3, and callers that must tell them apart test both. The classifiers take one
 * decoded code point, and ShowsAsNothing and HasBidiControl apply them to whole strings. CutBytes
 * works on raw bytes instead. Shared data is constant, apart from the locale LowerText creates on
 * first use.
 */
#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace wendrix::base {

// The lead byte gives the length and the first bits, and the following bytes add six bits each.
// *len is set to 1 early and raised only after every check has passed, so after a failure the
// caller resumes at the very next byte and a valid character there is not lost.
char32_t DecodeRune(std::string_view s, std::size_t* len) {
  if (s.empty()) {
    *len = 0;
    return kBadRune;
  }
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  std::size_t n;
  char32_t r;
  // The smallest value that needs this many bytes; anything below it is an overlong form.
  char32_t min;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong ASCII, and 0xF5
  // upward would pass U+10FFFF; all of them end in the last branch as bad.
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, r = c & 0x07, min = 0x10000;
  else
    return kBadRune;
  // A sequence cut off by the end of the text is bad; this test also keeps b(i) below within s.
  if (s.size() < n) return kBadRune;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kBadRune;
    // For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, ED A0 80 to the surrogate
  // U+D800, and F4 90 80 80 to 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBadRune;
  *len = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so what is appended is valid UTF-8 for any r.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kBadRune;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // The reverse of decoding: 0x20AC is split into 0x2, 0x02 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes are valid by themselves and skip the decoder.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t r = DecodeRune(s.substr(i), &len);
    // The length matters: text that really contains U+FFFD is valid and must not be refused.
    if (r == kBadRune && len == 1) return false;
    i += len;
  }
  return true;
}

std::string MakeValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // Only a starting size: each bad byte grows from one byte to three, so the string may still
  // reallocate.
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t r = DecodeRune(s.substr(i), &len);
    if (r == kBadRune && len == 1) {
      AppendRune(out, kBadRune);
    } else {
      // A genuine U+FFFD comes this way too and is copied with its three bytes.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// A bad byte counts as one character, so the count is the same before and after MakeValidUTF8.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    std::size_t len;
    DecodeRune(s.substr(i), &len);
    i += len;
    ++n;
  }
  return n;
}

std::string CutRunes(std::string_view s, std::size_t n) {
  // Repairing first lets the cut below fall on real character borders; n counts characters of the
  // repaired text, and the result can have more bytes than s even when nothing is cut.
  std::string v = MakeValidUTF8(s);
  std::size_t i = 0, count = 0;
  while (i < v.size() && count < n) {
    std::size_t len;
    DecodeRune(std::string_view(v).substr(i), &len);
    i += len;
    ++count;
  }
  v.resize(i);
  return v;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  // The run of fixed-width spaces. U+200B after it, the zero-width space, is not white space here
  // but a format character.
  return r >= 0x2000 && r <= 0x200A;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // start equal to s.size() means that no visible character was found yet; a real one begins
  // before the end, so the two cannot be confused.
  std::size_t i = 0, start = s.size(), end = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t r = DecodeRune(s.substr(i), &len);
    // A bad byte decodes as U+FFFD, which is no white space.
    if (!IsUnicodeSpace(r)) {
      if (start == s.size()) start = i;
      // Moves with each character that is not white space, so inner blanks stay: for " a b " start
      // is 1 and end is 4, leaving "a b".
      end = i + len;
    }
    i += len;
  }
  // Only white space: an empty view that still points to the end of s.
  if (start == s.size()) return s.substr(s.size());
  return s.substr(start, end - start);
}

// Works by exclusion: whatever none of the tests names counts as printable, including combining
// marks and unassigned code points outside these ranges.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // Private use.
  // The mask ignores the lowest bit and the plane, so this catches the last two code points of
  // every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // Noncharacters.
  return true;
}

bool IsFormatChar(char32_t r) {
  // The code points of category Cf in Unicode 15.
  switch (r) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x8E2:
    case 0x180E:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return true;
  }
  // U+2065 lies between two of these ranges because it is unassigned; showsBlank covers it
  // instead.
  return (r >= 0x600 && r <= 0x605) || (r >= 0x890 && r <= 0x891) || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) ||
         (r >= 0x2066 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) ||
         (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
         (r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0020 && r <= 0xE007F);
}

namespace {

// The combining marks: Unicode's general categories Mn, Mc and Me (Unicode 14), as ranges in
// ascending order.
constexpr std::pair<char32_t, char32_t> kMarks[] = {
    {0x300, 0x36F},     {0x483, 0x489},     {0x591, 0x5BD},     {0x5BF, 0x5BF},
    {0x5C1, 0x5C2},     {0x5C4, 0x5C5},     {0x5C7, 0x5C7},     {0x610, 0x61A},
    {0x64B, 0x65F},     {0x670, 0x670},     {0x6D6, 0x6DC},     {0x6DF, 0x6E4},
    {0x6E7, 0x6E8},     {0x6EA, 0x6ED},     {0x711, 0x711},     {0x730, 0x74A},
    {0x7A6, 0x7B0},     {0x7EB, 0x7F3},     {0x7FD, 0x7FD},     {0x816, 0x819},
    {0x81B, 0x823},     {0x825, 0x827},     {0x829, 0x82D},     {0x859, 0x85B},
    {0x898, 0x89F},     {0x8CA, 0x8E1},     {0x8E3, 0x903},     {0x93A, 0x93C},
    {0x93E, 0x94F},     {0x951, 0x957},     {0x962, 0x963},     {0x981, 0x983},
    {0x9BC, 0x9BC},     {0x9BE, 0x9C4},     {0x9C7, 0x9C8},     {0x9CB, 0x9CD},
    {0x9D7, 0x9D7},     {0x9E2, 0x9E3},     {0x9FE, 0x9FE},     {0xA01, 0xA03},
    {0xA3C, 0xA3C},     {0xA3E, 0xA42},     {0xA47, 0xA48},     {0xA4B, 0xA4D},
    {0xA51, 0xA51},     {0xA70, 0xA71},     {0xA75, 0xA75},     {0xA81, 0xA83},
    {0xABC, 0xABC},     {0xABE, 0xAC5},     {0xAC7, 0xAC9},     {0xACB, 0xACD},
    {0xAE2, 0xAE3},     {0xAFA, 0xAFF},     {0xB01, 0xB03},     {0xB3C, 0xB3C},
    {0xB3E, 0xB44},     {0xB47, 0xB48},     {0xB4B, 0xB4D},     {0xB55, 0xB57},
    {0xB62, 0xB63},     {0xB82, 0xB82},     {0xBBE, 0xBC2},     {0xBC6, 0xBC8},
    {0xBCA, 0xBCD},     {0xBD7, 0xBD7},     {0xC00, 0xC04},     {0xC3C, 0xC3C},
    {0xC3E, 0xC44},     {0xC46, 0xC48},     {0xC4A, 0xC4D},     {0xC55, 0xC56},
    {0xC62, 0xC63},     {0xC81, 0xC83},     {0xCBC, 0xCBC},     {0xCBE, 0xCC4},
    {0xCC6, 0xCC8},     {0xCCA, 0xCCD},     {0xCD5, 0xCD6},     {0xCE2, 0xCE3},
    {0xD00, 0xD03},     {0xD3B, 0xD3C},     {0xD3E, 0xD44},     {0xD46, 0xD48},
    {0xD4A, 0xD4D},     {0xD57, 0xD57},     {0xD62, 0xD63},     {0xD81, 0xD83},
    {0xDCA, 0xDCA},     {0xDCF, 0xDD4},     {0xDD6, 0xDD6},     {0xDD8, 0xDDF},
    {0xDF2, 0xDF3},     {0xE31, 0xE31},     {0xE34, 0xE3A},     {0xE47, 0xE4E},
    {0xEB1, 0xEB1},     {0xEB4, 0xEBC},     {0xEC8, 0xECD},     {0xF18, 0xF19},
    {0xF35, 0xF35},     {0xF37, 0xF37},     {0xF39, 0xF39},     {0xF3E, 0xF3F},
    {0xF71, 0xF84},     {0xF86, 0xF87},     {0xF8D, 0xF97},     {0xF99, 0xFBC},
    {0xFC6, 0xFC6},     {0x102B, 0x103E},   {0x1056, 0x1059},   {0x105E, 0x1060},
    {0x1062, 0x1064},   {0x1067, 0x106D},   {0x1071, 0x1074},   {0x1082, 0x108D},
    {0x108F, 0x108F},   {0x109A, 0x109D},   {0x135D, 0x135F},   {0x1712, 0x1715},
    {0x1732, 0x1734},   {0x1752, 0x1753},   {0x1772, 0x1773},   {0x17B4, 0x17D3},
    {0x17DD, 0x17DD},   {0x180B, 0x180D},   {0x180F, 0x180F},   {0x1885, 0x1886},
    {0x18A9, 0x18A9},   {0x1920, 0x192B},   {0x1930, 0x193B},   {0x1A17, 0x1A1B},
    {0x1A55, 0x1A5E},   {0x1A60, 0x1A7C},   {0x1A7F, 0x1A7F},   {0x1AB0, 0x1ACE},
    {0x1B00, 0x1B04},   {0x1B34, 0x1B44},   {0x1B6B, 0x1B73},   {0x1B80, 0x1B82},
    {0x1BA1, 0x1BAD},   {0x1BE6, 0x1BF3},   {0x1C24, 0x1C37},   {0x1CD0, 0x1CD2},
    {0x1CD4, 0x1CE8},   {0x1CED, 0x1CED},   {0x1CF4, 0x1CF4},   {0x1CF7, 0x1CF9},
    {0x1DC0, 0x1DFF},   {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2D7F, 0x2D7F},
    {0x2DE0, 0x2DFF},   {0x302A, 0x302F},   {0x3099, 0x309A},   {0xA66F, 0xA672},
    {0xA674, 0xA67D},   {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},   {0xA802, 0xA802},
    {0xA806, 0xA806},   {0xA80B, 0xA80B},   {0xA823, 0xA827},   {0xA82C, 0xA82C},
    {0xA880, 0xA881},   {0xA8B4, 0xA8C5},   {0xA8E0, 0xA8F1},   {0xA8FF, 0xA8FF},
    {0xA926, 0xA92D},   {0xA947, 0xA953},   {0xA980, 0xA983},   {0xA9B3, 0xA9C0},
    {0xA9E5, 0xA9E5},   {0xAA29, 0xAA36},   {0xAA43, 0xAA43},   {0xAA4C, 0xAA4D},
    {0xAA7B, 0xAA7D},   {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},
    {0xAABE, 0xAABF},   {0xAAC1, 0xAAC1},   {0xAAEB, 0xAAEF},   {0xAAF5, 0xAAF6},
    {0xABE3, 0xABEA},   {0xABEC, 0xABED},   {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0x101FD, 0x101FD}, {0x102E0, 0x102E0}, {0x10376, 0x1037A},
    {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A},
    {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC},
    {0x10F46, 0x10F50}, {0x10F82, 0x10F85}, {0x11000, 0x11002}, {0x11038, 0x11046},
    {0x11070, 0x11070}, {0x11073, 0x11074}, {0x1107F, 0x11082}, {0x110B0, 0x110BA},
    {0x110C2, 0x110C2}, {0x11100, 0x11102}, {0x11127, 0x11134}, {0x11145, 0x11146},
    {0x11173, 0x11173}, {0x11180, 0x11182}, {0x111B3, 0x111C0}, {0x111C9, 0x111CC},
    {0x111CE, 0x111CF}, {0x1122C, 0x11237}, {0x1123E, 0x1123E}, {0x112DF, 0x112EA},
    {0x11300, 0x11303}, {0x1133B, 0x1133C}, {0x1133E, 0x11344}, {0x11347, 0x11348},
    {0x1134B, 0x1134D}, {0x11357, 0x11357}, {0x11362, 0x11363}, {0x11366, 0x1136C},
    {0x11370, 0x11374}, {0x11435, 0x11446}, {0x1145E, 0x1145E}, {0x114B0, 0x114C3},
    {0x115AF, 0x115B5}, {0x115B8, 0x115C0}, {0x115DC, 0x115DD}, {0x11630, 0x11640},
    {0x116AB, 0x116B7}, {0x1171D, 0x1172B}, {0x1182C, 0x1183A}, {0x11930, 0x11935},
    {0x11937, 0x11938}, {0x1193B, 0x1193E}, {0x11940, 0x11940}, {0x11942, 0x11943},
    {0x119D1, 0x119D7}, {0x119DA, 0x119E0}, {0x119E4, 0x119E4}, {0x11A01, 0x11A0A},
    {0x11A33, 0x11A39}, {0x11A3B, 0x11A3E}, {0x11A47, 0x11A47}, {0x11A51, 0x11A5B},
    {0x11A8A, 0x11A99}, {0x11C2F, 0x11C36}, {0x11C38, 0x11C3F}, {0x11C92, 0x11CA7},
    {0x11CA9, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D},
    {0x11D3F, 0x11D45}, {0x11D47, 0x11D47}, {0x11D8A, 0x11D8E}, {0x11D90, 0x11D91},
    {0x11D93, 0x11D97}, {0x11EF3, 0x11EF6}, {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36},
    {0x16F4F, 0x16F4F}, {0x16F51, 0x16F87}, {0x16F8F, 0x16F92}, {0x16FE4, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x1BC9D, 0x1BC9E}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46},
    {0x1D165, 0x1D169}, {0x1D16D, 0x1D172}, {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B},
    {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244}, {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C},
    {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF},
    {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024},
    {0x1E026, 0x1E02A}, {0x1E130, 0x1E136}, {0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF},
    {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A}, {0xE0100, 0xE01EF},
};

// Code points that show as blank space or as nothing at all although they are neither white
// space nor format characters: the Hangul fillers (letters that draw nothing), the Braille
// pattern without dots, and the default-ignorable code points left unassigned, which a
// renderer hides.
bool showsBlank(char32_t r) {
  switch (r) {
    case 0x115F:  // Hangul choseong filler
    case 0x1160:  // Hangul jungseong filler
    case 0x2065:
    case 0x2800:  // Braille pattern blank
    case 0x3164:  // Hangul filler
    case 0xFFA0:  // Halfwidth Hangul filler
      return true;
  }
  // The second range overlaps the tag characters of IsFormatChar and the variation selectors in
  // kMarks. That does no harm, as ShowsAsNothing needs only one of the tests to match.
  return (r >= 0xFFF0 && r <= 0xFFF8) || (r >= 0xE0000 && r <= 0xE0FFF);
}

}  // namespace

// Binary search for the first range that starts after r; only the range before it can hold r. For
// 0x301 that is 0x300 to 0x36F, a match, while 0x370 finds the same range and lies past its end.
// This needs kMarks sorted and free of overlaps: a range added out of order could hide marks
// without any error.
bool IsCombiningMark(char32_t r) {
  auto it = std::upper_bound(std::begin(kMarks), std::end(kMarks), r,
                             [](char32_t v, const auto& range) { return v < range.first; });
  // Below the first range there is no earlier element, and std::prev would step before the table.
  return it != std::begin(kMarks) && r <= std::prev(it)->second;
}

bool ShowsAsNothing(std::string_view s) {
  // len belongs to the loop header because the step uses what the body's decode stored. Empty text
  // never enters the loop and counts as showing nothing.
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    // A bad byte decodes as U+FFFD, which shows.
    char32_t r = DecodeRune(s.substr(i), &len);
    // One character that fails all four tests decides the answer: a lone accent shows nothing, but
    // "e" with an accent stops at the "e".
    if (!IsUnicodeSpace(r) && !IsFormatChar(r) && !showsBlank(r) && !IsCombiningMark(r))
      return false;
  }
  return true;
}

// Narrower than IsFormatChar: invisible characters without a direction effect, such as the
// zero-width space, are not reported.
bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool HasBidiControl(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (IsBidiControl(DecodeRune(s.substr(i), &len))) return true;
  }
  return false;
}

std::string_view CutBytes(std::string_view s, std::size_t n) {
  // Past this line s has more than n bytes, so looking at s[n], the first byte cut off, stays in
  // range.
  if (s.size() <= n) return s;
  auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  // Step back over the continuation bytes to the start of the character the cut would split;
  // a run of stray continuation bytes longer than any character is cut where it stands.
  std::size_t end = n;
  // Three steps are enough, as a character has at most three continuation bytes. For "a" and a
  // euro sign (61 E2 82 AC) with n = 3, end goes from 3 to 2 to 1, which keeps just "a".
  for (int k = 0; k < 3 && end > 0 && continuation(end); ++k) --end;
  // Still on a continuation byte, after three steps or at the very start, there is no character
  // start to cut at, so the full n bytes are kept.
  if (continuation(end)) end = n;
  return s.substr(0, end);
}

std::string LowerText(std::string_view s) {
  // newlocale once: the table lookup itself is thread-safe.
  static const locale_t kUTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  // A hint only: a lower-case form can differ in length, as U+2126 (three bytes) maps to U+03C9
  // (two).
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is mapped by hand, so it is lower-cased even when newlocale failed and the handle is
    // null.
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t r = DecodeRune(s.substr(i), &len);
    // A genuine U+FFFD also takes the copying branch, which leaves it unchanged, so the length
    // need not be tested here.
    if (r != kBadRune && kUTF8 != static_cast<locale_t>(0)) {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), kUTF8)));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace wendrix::base
