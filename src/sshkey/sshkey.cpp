#include "sshkey/sshkey.h"

#include <libssh/libssh.h>

#include <memory>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/strings.h"

namespace wendrix::sshkey {
namespace {

Error bad() { return Error::Localised("err.sshBad"); }

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

// The next blank-separated field, and the text after it.
std::string_view nextField(std::string_view& s) {
  s = skipBlanks(s);
  std::size_t end = 0;
  while (end < s.size() && !blank(s[end])) ++end;
  std::string_view field = s.substr(0, end);
  s.remove_prefix(end);
  return field;
}

// Skips an options field: up to the first blank outside double quotes, where a backslash
// escapes a quote. False when a quote is left open.
bool skipOptions(std::string_view& s) {
  bool quoted = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (!quoted && blank(c)) break;
    if (quoted && c == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    }
  }
  if (quoted) return false;
  s.remove_prefix(i);
  return true;
}

bool knownType(std::string_view type) {
  if (type.empty() || base::Contains(type, "-cert-")) return false;
  return ssh_key_type_from_name(std::string(type).c_str()) != SSH_KEYTYPE_UNKNOWN;
}

// The key type named inside the wire encoding: a 32-bit big-endian length and the name.
std::string_view blobType(std::string_view blob) {
  if (blob.size() < 4) return {};
  std::size_t n = static_cast<std::size_t>(static_cast<unsigned char>(blob[0])) << 24 |
                  static_cast<std::size_t>(static_cast<unsigned char>(blob[1])) << 16 |
                  static_cast<std::size_t>(static_cast<unsigned char>(blob[2])) << 8 |
                  static_cast<std::size_t>(static_cast<unsigned char>(blob[3]));
  if (n > blob.size() - 4) return {};
  return blob.substr(4, n);
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};

}  // namespace

std::string Fingerprint(std::string_view blob) {
  return "SHA256:" + base::Base64Encode(base::Sha256(blob), base::Padding::kNoPad);
}

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  std::string_view line = base::TrimView(text);
  if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) return Fail(bad());

  std::string_view rest = line;
  std::string_view probe = rest;
  if (!knownType(nextField(probe))) {
    if (!skipOptions(rest)) return Fail(bad());
  }
  std::string type(nextField(rest));
  std::string b64(nextField(rest));
  if (!knownType(type) || b64.empty()) return Fail(bad());

  auto blob = base::Base64Decode(b64);
  if (!blob || blobType(*blob) != type) return Fail(bad());
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &raw) !=
      SSH_OK) {
    ssh_key_free(raw);
    return Fail(bad());
  }
  std::unique_ptr<ssh_key_struct, KeyFree> key(raw);
  const char* decoded = ssh_key_type_to_char(ssh_key_type(key.get()));
  if (decoded == nullptr || type != decoded) return Fail(bad());

  // The key as libssh encodes it again must be the bytes given: nothing trailing, nothing
  // that only looked like the key.
  char* out = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &out) != SSH_OK || out == nullptr) return Fail(bad());
  std::string canonical(out);
  ssh_string_free_char(out);
  auto again = base::Base64Decode(canonical);
  if (!again || *again != *blob) return Fail(bad());

  AuthorizedKey k;
  k.Type = type;
  k.PublicKey = type + " " + canonical;
  k.Fingerprint = Fingerprint(*blob);
  k.Comment = base::Trim(rest);
  return k;
}

}  // namespace wendrix::sshkey
