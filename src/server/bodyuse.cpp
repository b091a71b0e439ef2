// The request-body use decision.
#include "server/bodyuse.h"

#include <string>

#include "config/settings.h"
#include "support/strings.h"

namespace mw {
namespace {

// The pipeline's gateway recognition on the document alone: the mapped path ends in
// the same text as the document, and the aliases are looked for in the document.
bool DocumentRunsGateway(const settingsrecord& s, std::string_view document) {
  if (!s.getphpcompiler().empty() && s.matchphpextension(document).found) return true;
  if (s.getenablecgiapplications() && PosFrom(s.getcgialias(), document, true) > 0 &&
      s.matchcgiextension(document).found)
    return true;
  return s.getenableisapilibraries() && PosFrom(s.getisapialias(), document, true) > 0 &&
         s.matchisapiextension(document).found;
}

// A document that may name a folder, whose default document is then served: one
// that ends in "/" or whose last name has no extension.
bool MayNameFolder(std::string_view document) {
  const size_t slash = document.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? document : document.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

}  // namespace

bool MayNameGateway(std::string_view document) {
  const settingsrecord& s = settings();
  const std::string target = s.getredirect(document);
  if (DocumentRunsGateway(s, target)) return true;
  if (!MayNameFolder(target)) return false;
  StringList names;
  s.getdefaultfiles(names);
  const std::string folder = AddTrailingBackslash(target);
  for (const std::string& name : names) {
    if (!name.empty() && DocumentRunsGateway(s, folder + name)) return true;
  }
  return false;
}

bool RequestUsesBody(const TIdHTTPRequestInfo& request) {
  switch (request.CommandType) {
    case THTTPCommandType::GET:
    case THTTPCommandType::HEAD:
    case THTTPCommandType::POST:
      break;
    default:
      return false;  // answered without reading it
  }
  const settingsrecord& s = settings();
  if (s.getupload_anonymous()) return true;
  // A member is known by the session cookie, a login cookie pair, or the login
  // parameters of the query; a request with none of them is anonymous.
  if (s.getupload_member() && (!request.Cookies.empty() || !request.QueryParams.empty())) return true;
  return MayNameGateway(request.Document);
}

}  // namespace mw
