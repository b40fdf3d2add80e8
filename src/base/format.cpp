/*
 * Builds message texts by substituting typed arguments into a format. A single parser, walk,
 * splits the format into literal pieces and verbs; Format renders each verb through formatOne,
 * while Verbs only records it, so both agree on which argument a verb takes. Mistakes in a format
 * never throw or stop the output but appear in it as a %! notation. Quote escapes text on its own
 * and also serves %q.
 */
#include "base/format.h"

#include <charconv>
#include <cstdio>

#include "base/error.h"
#include "base/utf8.h"

namespace wendrix::base {

// Defined here because the header only declares Error. The argument keeps its own copy, so it may
// outlive the error it was made from.
Arg::Arg(const Error& e) : v_(std::make_shared<const Error>(e)) {}

namespace {

// A negative prec means none was given: g and v then use the shortest text that reads back as the
// same double, the others six decimals, so 1.5 under f gives 1.500000. A result longer than the
// buffer yields the BADFLOAT text.
std::string floatText(double d, char verb, int prec) {
  char buf[512];
  std::to_chars_result r;
  if (verb == 'g' || verb == 'v') {
    r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, d)
                 : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, prec);
  } else if (verb == 'e') {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, prec < 0 ? 6 : prec);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, prec < 0 ? 6 : prec);
  }
  if (r.ec != std::errc()) return "%!(BADFLOAT)";
  return std::string(buf, r.ptr);
}

void appendRune(std::string& out, char32_t c) { AppendRune(out, c); }

// Works on bytes, not characters: each byte gives two digits, high half first, so "hi" becomes
// 6869.
std::string hexOf(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string uintText(std::uint64_t u, int base, bool upper) {
  // Base 2 is the longest case, with 64 digits for a full 64-bit value, so the conversion cannot
  // run out of room.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string s(buf, r.ptr);
  if (upper)
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The flags, width and precision of one verb. -1 marks a width or precision that was not written,
// which differs from a written 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1, prec = -1;
};

// Width counts characters, not bytes, so accented text lines up. An unset width of -1 is never
// above the length and adds nothing. The minus flag beats zero, and zeros are used only when the
// caller passes numeric.
void pad(std::string& out, std::string body, const Spec& sp, bool numeric) {
  int len = static_cast<int>(RuneCount(body));
  if (sp.width <= len) {
    out += body;
    return;
  }
  std::size_t n = static_cast<std::size_t>(sp.width - len);
  if (sp.minus) {
    out += body;
    out.append(n, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: -42 at width 5 becomes -0042, not 00-42.
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(n, '0');
    out += body.substr(sign);
  } else {
    out.append(n, ' ');
    out += body;
  }
}

// Shows the verb with the argument's type and value, so %d given the text x prints %!d(string=x).
std::string badVerb(char verb, const Arg& a) {
  return std::string("%!") + verb + "(" + std::string(a.TypeName()) + "=" + a.String() + ")";
}

// Appends one argument under one verb. A verb that does not fit the argument's type ends in
// badVerb, which ignores width and precision. The comma with void() only lets a void function
// return after append.
void formatOne(std::string& out, char verb, const Spec& sp, const Arg& a) {
  switch (verb) {
    case 'v':
    case 's': {
      std::string s = a.String();
      // String() knows no precision, so a float under %v is rendered again here to honour one such
      // as %.3v.
      if (a.IsFloat() && verb == 'v') s = floatText(a.Float(), 'g', sp.prec);
      // Precision shortens texts and errors only; a number printed with %s keeps all its digits.
      if (sp.prec >= 0 && (a.IsText() || a.IsError())) s = CutRunes(s, sp.prec);
      pad(out, s, sp, false);
      return;
    }
    case 'w':
      if (!a.IsError()) return out.append(badVerb(verb, a)), void();
      // "%.0w" keeps an error as cause without showing its text.
      pad(out, sp.prec >= 0 ? CutRunes(a.String(), sp.prec) : a.String(), sp, false);
      return;
    case 'q': {
      if (a.IsText() || a.IsError()) return pad(out, Quote(a.String()), sp, false);
      if (a.IsInt() || a.IsUint()) {
        std::string r = "'";
        // An integer under %q is taken as a code point: 65 gives 'A' in single quotes.
        appendRune(r, static_cast<char32_t>(a.IsInt() ? a.Int() : static_cast<std::int64_t>(a.Uint())));
        r += "'";
        return pad(out, r, sp, false);
      }
      return out.append(badVerb(verb, a)), void();
    }
    case 'd':
    case 'b':
    case 'o':
    case 'x':
    case 'X': {
      int base = verb == 'b' ? 2 : verb == 'o' ? 8 : (verb == 'd' ? 10 : 16);
      bool upper = verb == 'X';
      if (a.IsInt() || a.IsUint()) {
        bool neg = a.IsInt() && a.Int() < 0;
        // Negating after the cast to unsigned avoids signed overflow for the lowest value:
        // -9223372036854775808 has the magnitude 9223372036854775808, which int64 cannot hold.
        std::uint64_t mag = a.IsUint() ? a.Uint()
                                       : (neg ? 0 - static_cast<std::uint64_t>(a.Int())
                                              : static_cast<std::uint64_t>(a.Int()));
        std::string body = uintText(mag, base, upper);
        // Precision is a minimum number of digits and the sign does not count: -5 under %.3d
        // becomes -005.
        if (sp.prec >= 0 && static_cast<int>(body.size()) < sp.prec)
          body.insert(0, static_cast<std::size_t>(sp.prec) - body.size(), '0');
        if (sp.sharp && base == 16) body.insert(0, upper ? "0X" : "0x");
        if (neg) body.insert(0, "-");
        else if (sp.plus) body.insert(0, "+");
        else if (sp.space) body.insert(0, " ");
        // A written precision turns zero padding off, so 5 under %08.3d is five spaces and 005.
        return pad(out, body, sp, sp.prec < 0);
      }
      if ((verb == 'x' || verb == 'X') && (a.IsText() || a.IsError()))
        return pad(out, hexOf(a.String(), upper), sp, false);
      return out.append(badVerb(verb, a)), void();
    }
    case 'c':
      if (a.IsInt() || a.IsUint()) {
        std::string r;
        appendRune(r, static_cast<char32_t>(a.IsInt() ? a.Int() : static_cast<std::int64_t>(a.Uint())));
        return pad(out, r, sp, false);
      }
      return out.append(badVerb(verb, a)), void();
    case 't':
      if (a.IsBool()) return pad(out, a.Bool() ? "true" : "false", sp, false);
      return out.append(badVerb(verb, a)), void();
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      double d;
      // Integers are not converted: 3 under %f prints %!f(int=3).
      if (a.IsFloat()) d = a.Float();
      else return out.append(badVerb(verb, a)), void();
      std::string body = floatText(d, verb == 'F' ? 'f' : verb, sp.prec);
      if (sp.plus && d >= 0) body.insert(0, "+");
      return pad(out, body, sp, true);
    }
    default:
      out += badVerb(verb, a);
  }
}

// Walks a format, calling verb(spec, verb, argIndex) for each verb and text(piece) for the
// literal pieces; special notations (NOVERB, BADINDEX) go to text.
template <class OnText, class OnVerb>
std::size_t walk(std::string_view f, OnText text, OnVerb onVerb) {
  // The argument the next verb takes, counted from zero. An explicit index moves it, and later
  // verbs go on from there.
  std::size_t argi = 0;
  std::size_t maxUsed = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      text(f.substr(i));
      break;
    }
    if (pct > i) text(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      text("%!(NOVERB)");
      break;
    }
    if (f[i] == '%') {
      text("%");
      ++i;
      continue;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = true;
      else if (c == ' ') sp.space = true;
      else break;
    }
    bool badIndex = false;
    // Reads an optional [n], counted from one. A missing bracket, a non-number or zero sets
    // badIndex and skips past the bracket, or to the end of the format if it is never closed.
    auto readIndex = [&]() {
      if (i < f.size() && f[i] == '[') {
        std::size_t close = f.find(']', i);
        std::size_t n = 0;
        auto r = close == std::string_view::npos
                     ? std::from_chars_result{nullptr, std::errc::invalid_argument}
                     : std::from_chars(f.data() + i + 1, f.data() + close, n);
        if (close == std::string_view::npos || r.ec != std::errc() || r.ptr != f.data() + close ||
            n == 0) {
          badIndex = true;
          i = close == std::string_view::npos ? f.size() : close + 1;
          return;
        }
        // In "%[3]d %d" the first verb takes argument 2 counted from zero and the second takes 3.
        argi = n - 1;
        i = close + 1;
      }
    };
    readIndex();
    auto readNum = [&](int& dst) {
      std::size_t s = i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
      if (i > s) {
        int n = 0;
        std::from_chars(f.data() + s, f.data() + i, n);
        // The cap keeps one verb from asking for enormous padding: a width of 200000 becomes
        // 100000.
        dst = n > 100000 ? 100000 : n;
      }
    };
    readNum(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so %.f prints no decimals.
      sp.prec = 0;
      readNum(sp.prec);
    }
    // An index may stand before the width or right before the verb, so %[1]5d and %5[1]d mean the
    // same.
    readIndex();
    if (i >= f.size()) {
      text("%!(NOVERB)");
      break;
    }
    // The verb is one UTF-8 character.
    std::size_t vlen = 1;
    unsigned char c0 = static_cast<unsigned char>(f[i]);
    // The lead byte gives the length, so a multibyte character is reported whole instead of being
    // split.
    if (c0 >= 0xC0) vlen = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : 2;
    // Neither case calls onVerb or moves argi, so the next plain verb takes the argument this one
    // would have used. If the character is cut off at the end, substr clips it and i past the end
    // stops the loop.
    if (vlen > 1 || badIndex) {
      if (badIndex) text(std::string("%!") + std::string(f.substr(i, vlen)) + "(BADINDEX)");
      else text(std::string("%!") + std::string(f.substr(i, vlen)) + "(NOVERB)");
      i += vlen;
      continue;
    }
    char verb = f[i++];
    onVerb(sp, verb, argi);
    ++argi;
    if (argi > maxUsed) maxUsed = argi;
  }
  return maxUsed;
}

}  // namespace

std::string Arg::String() const {
  if (IsText()) return Text();
  if (IsInt()) return std::to_string(Int());
  if (IsUint()) return std::to_string(Uint());
  if (IsBool()) return Bool() ? "true" : "false";
  if (IsFloat()) return floatText(Float(), 'g', -1);
  return Err().Text();
}

std::string_view Arg::TypeName() const {
  if (IsText()) return "string";
  if (IsInt()) return "int";
  if (IsUint()) return "uint";
  if (IsBool()) return "bool";
  if (IsFloat()) return "float64";
  return "error";
}

bool Arg::operator==(const Arg& o) const {
  // Values of different types are never equal, so a signed 1 differs from an unsigned 1.
  if (v_.index() != o.v_.index()) return false;
  // Comparing the variants would compare the pointers, and two copies of one error would differ.
  if (IsError()) return Err().Text() == o.Err().Text();
  return v_ == o.v_;
}

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Marks arguments by position, so explicit indexes may repeat or skip some; whatever stays
  // unmarked is listed as EXTRA.
  std::vector<bool> used(args.size(), false);
  walk(
      format, [&](std::string_view t) { out += t; },
      [&](const Spec& sp, char verb, std::size_t argi) {
        if (argi >= args.size()) {
          out += std::string("%!") + verb + "(MISSING)";
          return;
        }
        used[argi] = true;
        formatOne(out, verb, sp, args[argi]);
      });
  bool extra = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (used[k]) continue;
    // Opens the notation once and separates later entries: leftovers "a" and 2 give %!(EXTRA
    // string=a, int=2).
    out += extra ? ", " : "%!(EXTRA ";
    extra = true;
    out += std::string(args[k].TypeName()) + "=" + args[k].String();
  }
  if (extra) out += ")";
  return out;
}

// The indexes are not checked against any argument list, so a caller must test them before using
// them.
std::vector<Verb> Verbs(std::string_view format) {
  std::vector<Verb> out;
  walk(
      format, [](std::string_view) {},
      [&](const Spec&, char verb, std::size_t argi) { out.push_back({verb, argi}); });
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t r = DecodeRune(s.substr(i), &len);
    // The length tells a failed decode from a real U+FFFD in the text, which takes three bytes and
    // is not escaped as a bad byte. Moving on by one byte lets decoding resume at the next one.
    if (r == kBadRune && len <= 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      i += 1;
      continue;
    }
    if (!IsPrintable(r)) {
      char buf[16];
      // Four hex digits hold code points below 0x10000; higher ones need the eight-digit form.
      if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace wendrix::base
