/*
 * Converts bytes to base64 text and back, in the standard and the URL alphabet. One encode and one
 * decode routine do the work for both, given an alphabet or its reverse table. The public
 * functions add what differs: padding, length checks and how strictly unused bits are treated.
 */
#include "base/base64.h"

#include <array>

namespace wendrix::base {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte's value in the alphabet, or -1.
constexpr std::array<signed char, 256> digits(std::string_view alphabet) {
  std::array<signed char, 256> d{};
  // Zero cannot mark a missing character, as it is the value of 'A'.
  d.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    d[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
  return d;
}

constexpr auto kStdDigits = digits(kStdAlphabet);
constexpr auto kURLDigits = digits(kURLAlphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, Padding padding) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit digits: "Man" is 0x4D616E, digits 19, 22, 5
    // and 46, written "TWFu".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left gives two digits, two bytes give three, with the missing low bits zero: "M"
  // becomes "TQ" and "Ma" becomes "TWE", padded to four characters on request.
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (padding == Padding::kPad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

// Decodes unpadded text into out. Returns the index of the first character outside the
// alphabet (npos when there is none) and sets leftover to the bits of a final partial group.
std::size_t decode(std::string_view text, const std::array<signed char, 256>& digit,
                   std::string& out, unsigned& leftover) {
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int d = digit[static_cast<unsigned char>(text[i])];
    if (d < 0) return i;
    // At most 6 bits are pending before a digit is added, so 24 bits hold all that is still needed
    // and the shift cannot overflow.
    acc = (acc << 6 | static_cast<unsigned>(d)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // "TQ" yields 'M' with four zero bits over; "TR" yields the same byte but leaves 1. An early
  // return leaves leftover untouched.
  leftover = bits > 0 ? acc & ((1u << bits) - 1) : 0;
  return std::string_view::npos;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Padding padding) {
  return encode(bytes, kStdAlphabet, padding);
}

Result<std::string> Base64Decode(std::string_view text) {
  const Error bad("invalid base64 text");
  // Padding is optional but must complete a group of four: "TQ==" and "TQ" both decode, while
  // "TQ=" keeps its '=' and fails in decode. Leftover bits are ignored here, so "TR" is accepted
  // too.
  if (text.size() % 4 == 0 && !text.empty()) {
    if (text.back() == '=') text.remove_suffix(1);
    if (text.back() == '=') text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return Fail(bad);
  std::string out;
  unsigned leftover = 0;
  if (decode(text, kStdDigits, out, leftover) != std::string_view::npos) return Fail(bad);
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  return encode(bytes, kURLAlphabet, Padding::kNoPad);
}

Result<std::string> Base64URLDecode(std::string_view text) {
  // A single digit after full groups carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail(Error("illegal base64 data: bad length"));
  std::string out;
  unsigned leftover = 0;
  if (std::size_t at = decode(text, kURLDigits, out, leftover); at != std::string_view::npos) {
    return Fail(Errorf("illegal base64 data at input byte %d", at));
  }
  // With this check and '=' outside the alphabet, each byte string has exactly one accepted
  // spelling.
  if (leftover != 0) return Fail(Error("illegal base64 data: trailing bits"));
  return out;
}

}  // namespace wendrix::base
