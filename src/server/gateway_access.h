// The gateway runners of the two listeners, as the request pipeline reaches them: one
// CGI runner and one ISAPI runner per listener, chosen by the request's scheme. The
// listeners own and configure the runners and define these accessors.
#pragma once

#include "gateways/cgi_runner.h"
#include "gateways/isapi_runner.h"

namespace mw {

// The CGI runner of the HTTPS listener (https) or of the plain one.
TidCGIRunner& cgirunner(bool https);
// The ISAPI runner of the HTTPS listener (https) or of the plain one.
TidISAPIRunner& isapirunner(bool https);

}  // namespace mw
