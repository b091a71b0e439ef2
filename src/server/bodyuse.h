// Which requests use their body, decided from the request head before the body is
// read: a body nothing will use is read and dropped rather than stored.
#pragma once

#include <string_view>

#include "protocol/http_objects.h"

namespace mw {

// True for a request whose body the pipeline may hand on: a possible upload (while
// uploads are on for anonymous visitors, or for members and the request could come
// from one), or a request that may reach a gateway (a PHP script, a CGI program, an
// extension library, also as a folder's default document or through the redirect
// list). Form posts keep their body in any case (it holds their parameters). Other
// methods than GET, HEAD and POST never use a body. Errs on the side of keeping.
bool RequestUsesBody(const TIdHTTPRequestInfo& request);

// Whether a document (a decoded URL path) may be run by a gateway under the current
// settings, as the pipeline recognizes them.
bool MayNameGateway(std::string_view document);

}  // namespace mw
