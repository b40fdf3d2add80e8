/*
 * Takes the forwarding headers and peer address from a request, has the client worked out from
 * them, and can store the result as its remote address.
 */
#include "http/request.h"

#include "base/strings.h"
#include "realip/realip.h"

namespace wendrix::realip {

std::string FromRequest(const http::Request& r, const Set* set) {
  std::string forwarded = base::Join(r.Header().Values("X-Forwarded-For"), ", ");
  return ClientIP(r.RemoteAddr(), forwarded, r.Header().Get("X-Real-IP"), set);
}

void Apply(http::Request& r, const Set* set) {
  std::string client = FromRequest(r, set);
  r.SetRemoteAddr(RemoteAddr(r.RemoteAddr(), client));
}

}  // namespace wendrix::realip
