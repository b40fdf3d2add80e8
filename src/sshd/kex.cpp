// The key exchanges the listener offers: the preferred list, reduced at start to what the SSH
// library supports.
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sshd/internal.h"

namespace wendrix::sshd {

namespace {

constexpr std::string_view kCurve = "curve25519-sha256";
constexpr std::string_view kCurveAlias = "curve25519-sha256@libssh.org";

// In order of preference. diffie-hellman-group14-sha1 is left out: no exchange that rests on
// SHA-1 is offered.
const std::vector<std::string>& preferred() {
  static const std::vector<std::string> kList = {
      "mlkem768x25519-sha256", "sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com",
      std::string(kCurve),     std::string(kCurveAlias), "ecdh-sha2-nistp256",
      "ecdh-sha2-nistp384",    "ecdh-sha2-nistp521",     "diffie-hellman-group14-sha256",
  };
  return kList;
}

// libssh drops the names it does not know from a list and refuses a list of none, so a list of
// one name tells whether it supports that name.
bool librarySupports(const std::string& name) {
  ssh_bind probe = ssh_bind_new();
  if (probe == nullptr) return false;
  bool ok = ssh_bind_options_set(probe, SSH_BIND_OPTIONS_KEY_EXCHANGE, name.c_str()) == SSH_OK;
  ssh_bind_free(probe);
  return ok;
}

}  // namespace

std::vector<std::string> ReduceKex(const std::vector<std::string>& wanted,
                                   const std::function<bool(const std::string&)>& supported) {
  std::vector<std::string> out;
  for (const auto& name : wanted) {
    if (name.empty() || name.ends_with("-sha1")) continue;
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    if (supported(name)) out.push_back(name);
  }
  bool curve = std::find(out.begin(), out.end(), kCurve) != out.end();
  bool alias = std::find(out.begin(), out.end(), kCurveAlias) != out.end();
  if (curve && !alias) out.emplace_back(kCurveAlias);
  return out;
}

std::vector<std::string> KexAlgorithms() { return ReduceKex(preferred(), librarySupports); }

}  // namespace wendrix::sshd
