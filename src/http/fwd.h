// The request and response types by name only, for headers that declare handlers and need
// no more (a handler family's header includes this, its source the full request.h and
// response.h).
#pragma once

namespace wendrix::http {
class Request;
class ResponseWriter;
struct MultipartForm;
}  // namespace wendrix::http
