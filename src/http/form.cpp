/*
 * Encodes and decodes URL-encoded text and reads whole numbers from form fields. ParseQueryInto
 * cuts a query into pairs, decodes both halves with QueryUnescape and adds them to a Values, whose
 * Encode does the reverse with sorted keys. The query and path functions share one escape and one
 * unescape, told apart by a flag that decides how blanks and plus signs are treated. FormInt
 * stands apart: it works on the decimal digits as text and does not go through floating point, so
 * no precision is lost.
 */
#include "http/form.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/format.h"

namespace wendrix::http {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string escape(std::string_view s, bool query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep the shift below in the range 0 to 15: the two UTF-8 bytes of é, C3 and A9,
  // become "%C3%A9".
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && query) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: in "%4" the index i + 2 is 2, equal to the size,
      // so it fails before s[2] is read.
      if (i + 2 >= s.size() || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return Fail(Errorf("invalid URL escape %q", std::string(bad)));
      }
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.first == key; });
}

void Values::Add(std::string key, std::string value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

void Values::Set(std::string key, std::string value) {
  // Del runs first, while key still holds its text; Add then moves it away. The new entry lands at
  // the end, not in the place of the old one.
  Del(key);
  Add(std::move(key), std::move(value));
}

void Values::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

void Values::Append(const Values& other) {
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

std::string Values::Encode() const {
  // Sorting pointers leaves entries_ in its own order and copies no strings. The stable sort keeps
  // repeated keys in sequence, so b=1, a=x y, b=0 encodes as "a=x+y&b=1&b=0".
  std::vector<const Entry*> sorted;
  for (const auto& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Entry* a, const Entry* b) { return a->first < b->first; });
  std::string out;
  for (const Entry* e : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(e->first);
    out += '=';
    out += QueryEscape(e->second);
  }
  return out;
}

Status ParseQueryInto(std::string_view query, Values& out) {
  std::optional<Error> first;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // One semicolon rejects everything up to the next "&": "a=1;b=2&c=3" records the error and
    // still adds c.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(k);
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    auto value = QueryUnescape(v);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  if (first) return Fail(*first);
  return {};
}

Result<Values> ParseQuery(std::string_view query) {
  Values v;
  // An error here discards the good pairs too; a caller that wants to keep them uses
  // ParseQueryInto.
  TRY(ParseQueryInto(query, v));
  return v;
}

std::string QueryEscape(std::string_view s) { return escape(s, true); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

const Error ErrNotNumber("not a number");
const Error ErrNotWhole("not a whole number");
const Error ErrTooLarge("number too large");

Result<std::int64_t> FormInt(std::string_view value) {
  std::string_view t = value;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' ||
                        t.front() == '\r' || t.front() == '\f'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' ||
                        t.back() == '\r' || t.back() == '\f'))
    t.remove_suffix(1);
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    return t.substr(from, at - from);
  };
  bool negative = false;
  if (at < t.size() && (t[at] == '-' || t[at] == '+')) negative = t[at++] == '-';
  const std::string_view whole = digits();
  std::string_view fraction;
  if (at < t.size() && t[at] == '.') {
    ++at;
    fraction = digits();
  }
  if (whole.empty() && fraction.empty()) return Fail(ErrNotNumber);
  // The exponent, saturated far beyond any length a value can have, so that a long run of
  // zeros ("1" and 100001 zeros "e-100001") still scales exactly; past the cap the value can
  // only overflow or leave a fraction.
  constexpr std::int64_t kExpCap = std::int64_t{1} << 50;
  std::int64_t exponent = 0;
  if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
    ++at;
    bool down = false;
    if (at < t.size() && (t[at] == '-' || t[at] == '+')) down = t[at++] == '-';
    const std::string_view e = digits();
    if (e.empty()) return Fail(ErrNotNumber);
    for (char c : e) exponent = std::min(kExpCap, exponent * 10 + (c - '0'));
    if (down) exponent = -exponent;
  }
  // Anything left over makes the whole text no number: "0x10" stops at the x and "1,5" at the
  // comma.
  if (at != t.size()) return Fail(ErrNotNumber);

  // The significand's digits without leading zeros, and the power of ten they are scaled by.
  std::string sig = std::string(whole) + std::string(fraction);
  // Each fraction digit divides by ten once more: "2.50" gives the digits 250 at scale -2, and
  // "5e1" gives 5 at scale 1.
  std::int64_t scale = exponent - static_cast<std::int64_t>(fraction.size());
  // For all zeros find_first_not_of returns npos, which min turns into the full size, so sig
  // becomes empty and the result is 0 whatever the exponent. The loop below relies on sig not
  // being empty.
  sig.erase(0, std::min(sig.find_first_not_of('0'), sig.size()));
  if (sig.empty()) return 0;
  // Trailing zeros move into the scale, so a fraction shows as a negative scale.
  while (sig.back() == '0') {
    sig.pop_back();
    ++scale;
  }
  if (scale < 0) return Fail(ErrNotWhole);
  // 2^63 has 19 digits: anything longer cannot fit.
  if (static_cast<std::int64_t>(sig.size()) + scale > 19) return Fail(ErrTooLarge);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // The magnitude of the smallest.
  std::uint64_t n = 0;
  // At most 19 digits reach this loop, and 19 nines are below 2^64, so n cannot wrap.
  for (char c : sig) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  for (std::int64_t i = 0; i < scale; ++i) {
    // Checked before multiplying, as a larger n times ten would pass 2^63. For "9e18" the last
    // check sees 9 * 10^17, just under the bound, and the number fits.
    if (n > kLimit / 10) return Fail(ErrTooLarge);
    n *= 10;
  }
  if (n > kLimit || (!negative && n == kLimit)) return Fail(ErrTooLarge);
  // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
  if (negative)
    return n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

}  // namespace wendrix::http
