// Reading webhook URLs, refusing unfit ones, and the redirect policy.
#include <algorithm>

#include "base/strings.h"
#include "ssrf/ssrf.h"

namespace wendrix::ssrf {

namespace {

tl::unexpected<Error> badURL() { return Fail(Error::Localised("err.whURL")); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" starts an escape of two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The last digit sits at i + 2, so that index must exist: "%41" passes (2 < 3), while "a%4"
    // fails (1 + 2 = 3, the size).
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A registered name: unreserved characters, sub-delimiters, escapes and bytes beyond ASCII
// (international names).
bool validRegName(std::string_view s) {
  // "%" is let through here only so that validEscapes can judge it below. Blanks, colons, brackets
  // and braces are missing from the set, so a host holding one is refused.
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos)
      continue;
    return false;
  }
  return validEscapes(s);
}

// Whether a URL of the chain that led here was https, so that going on over http would carry
// its headers in clear.
bool downgrade(const URL& next, const std::vector<std::string>& via) {
  if (next.Scheme != "http") return false;
  // The whole chain is searched, not just its last hop. An entry that does not parse counts as not
  // https.
  return std::any_of(via.begin(), via.end(), [](const std::string& v) {
    auto u = ParseURL(v);
    return u && u->Scheme == "https";
  });
}

}  // namespace

std::string URL::Hostname() const {
  // The size test comes first because front() and back() are undefined on an empty string.
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']')
    return Host.substr(1, Host.size() - 2);
  return Host;
}

// Works from the outside in: scheme, fragment and query come off before the authority is read, so
// an "@" or "/" inside them cannot shift the host; "//a?x=@b" gives host "a". The query's escapes
// are not checked, and a relative reference leaves Host empty.
Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return badURL();
  }
  URL out;
  out.Text = std::string(text);
  std::string_view rest = text;
  // The first character must be a letter, and anything outside the scheme alphabet ends the scan
  // without a scheme. "host:80/x" therefore reads as scheme "host" with no authority, which
  // ValidateURL refuses for its empty host.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return badURL();
      out.Scheme = base::ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return badURL();
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // substr() throws when its start lies past the end, so a missing slash needs its own case.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information: "a@b@c" gives host "c". Even an empty part before it
    // sets HasUser.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.HasUser = true;
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return badURL();
      std::string_view literal = authority.substr(1, close - 1);
      // The colon test refuses a bracketed IPv4 address, which ParseIP alone would accept.
      if (literal.find(':') == std::string_view::npos || !base::ParseIP(literal)) return badURL();
      out.Host = std::string(authority.substr(0, close + 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return badURL();
        port = after.substr(1);
      }
    } else {
      // Splitting at the first colon leaves later ones in the port, where the digit test refuses
      // them: "a:80:90" gives port "80:90". An empty port, as in "a:", passes.
      std::size_t colon = authority.find(':');
      out.Host = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos) port = authority.substr(colon + 1);
      if (!validRegName(out.Host)) return badURL();
    }
    if (!std::all_of(port.begin(), port.end(), isDigit)) return badURL();
    out.Port = std::string(port);
  }
  if (!validEscapes(rest)) return badURL();
  return out;
}

Status ValidateURL(const URL* url) {
  if (!url || url->Hostname().empty() || url->HasUser) return Fail(Error::Localised("err.whURL"));
  if (url->Scheme != "http" && url->Scheme != "https")
    return Fail(Error::Localised("err.whScheme"));
  auto ip = base::ParseIP(url->Hostname());
  // Private() counts an absent address as blocked, so without the test of ip every host name would
  // be refused here.
  if (ip && Private(ip)) return Fail(Error::Localised("err.whBlockedIP", {ip->String()}));
  return {};
}

bool sameHost(const URL* a, const URL* b) {
  return a && b && base::EqualFold(a->Hostname(), b->Hostname());
}

// Each refusal returns before next is changed: the rewrite to GET applies to 301, 302 and 303
// only, the late refusal to 307 and 308 only.
Status checkRedirect(http::ClientRequest& next, int status, const std::vector<std::string>& via) {
  if (via.size() > 2) return Fail(Error::Localised("err.whRedirects"));
  auto target = TRY(ParseURL(next.url));
  TRY(ValidateURL(&target));
  if ((status == 301 || status == 302 || status == 303) && next.method != "GET" &&
      next.method != "HEAD") {
    next.method = "GET";
    next.body.clear();
    next.headers.Del("Content-Length");
  }
  // Starts as true so that an empty chain, or a first URL that does not parse, is treated as a
  // change of host.
  bool other = true;
  if (!via.empty()) {
    auto first = ParseURL(via.front());
    // The target is compared with the first URL, not the previous hop: after a to b, a further hop
    // within b still counts as another host.
    other = !first || !sameHost(&*first, &target) || downgrade(target, via);
  }
  if (!other) return {};
  // A 307 or 308 would send the original body on to a host its author did not name.
  if (status == 307 || status == 308) return Fail(Error::Localised("err.whRedirectHost"));
  http::Headers kept;
  for (const auto& [name, value] : next.headers.Entries()) {
    if (base::EqualFold(name, "Content-Type") || base::EqualFold(name, "User-Agent"))
      kept.Add(name, value);
  }
  next.headers = std::move(kept);
  return {};
}

}  // namespace wendrix::ssrf
