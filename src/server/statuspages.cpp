// The status pages: template file when it exists, else the built-in page; the
// autoban step of the file-not-found page.
#include "server/statuspages.h"

#include <stdexcept>

#include "access/autoban.h"
#include "config/settings.h"
#include "server/delivery.h"
#include "support/files.h"

namespace mw {

namespace {

// Sends the template at `template_path` like a document, or the built-in page.
void SendPage(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
              const std::string& user, const std::string& password, const std::string& peer,
              const std::string& template_path, const BuiltinStatusPage& page,
              bool log_delivery = true, int status = 0) {
  // A positive status from the caller wins; only senduploadfailed passes one, so an upload failure
  // of 413 replaces the page's 400, while every other page passes 0 and keeps its own status.
  const int answer_status = status > 0 ? status : page.status;
  if (!FileExists(template_path)) {
    SetBuiltinPage(response, page);
    // SetBuiltinPage has just set page.status; this overrides it with answer_status, so the
    // built-in page of a 413 upload failure is answered 413, not 400.
    response.SetResponseNo(answer_status);
    return;
  }
  // An existing template is delivered with the outcome's status rather than 200. When log_delivery
  // is false, the display name passed is empty while the file path stays template_path.
  servedocument(context, request, password, std::string(), log_delivery ? template_path : std::string(),
                template_path, user, peer, response, GetFileFacts(template_path), answer_status);
}

}  // namespace

// Status first, then the page text as a generated "text/html" body.
void SetBuiltinPage(TIdHTTPResponseInfo& response, const BuiltinStatusPage& page) {
  response.SetResponseNo(page.status);
  response.SetGeneratedBody("text/html", std::string(page.body));
}

void sendfilenotfound(TIdContext& context, TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response, const std::string& user,
                      const std::string& password, const std::string& peer) {
  // The miss is recorded before counting, so the current request counts. Example: with
  // getaban_filenotfound at 3, the fourth miss counts 4, which is above 3, so the ban is added and
  // no page is sent.
  if (settings().getaban_enable()) {
    autoban().recordmiss(peer);
    const int misses = autoban().countmisses(peer);
    if (misses > settings().getaban_filenotfound()) {
      // The thrown text carries the whole Document; only the ban item's notes are cut to
      // kMaxAutobanDocumentChars characters.
      const std::string text = std::string(kAutobanText) + request.Document;
      // Only a new ban is added: an address that keeps asking while its misses are
      // still counted would otherwise add the same item again and again.
      settings().addbannedaddress(
          peer, std::string(kAutobanText) + std::string(Utf8Prefix(request.Document, kMaxAutobanDocumentChars)),
          true);
      // Throwing ends this call before SendPage, so no status page is set for a request that
      // triggered the ban.
      throw std::runtime_error(text);
    }
  }
  // Logging of the delivery is the inverse of dontlogunexistingfiles: while that setting is on, an
  // existing not-found template is delivered under an empty display name.
  SendPage(context, request, response, user, password, peer, settings().getresp_filenotfound(),
           kPageFileNotFound, !settings().getdontlogunexistingfiles());
}

// This and the wrappers below each pair one configured template path with its built-in page and
// the page's own status.
void sendunauthorized(TIdContext& context, TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response, const std::string& user,
                      const std::string& password, const std::string& peer) {
  SendPage(context, request, response, user, password, peer, settings().getresp_unauthorized(),
           kPageUnauthorized);
}

void sendloginsuccesfull(TIdContext& context, TIdHTTPRequestInfo& request,
                         TIdHTTPResponseInfo& response, const std::string& user,
                         const std::string& password, const std::string& peer) {
  SendPage(context, request, response, user, password, peer, settings().getresp_loginsuccesfull(),
           kPageLoginSuccesfull);
}

void sendloginfailed(TIdContext& context, TIdHTTPRequestInfo& request,
                     TIdHTTPResponseInfo& response, const std::string& user,
                     const std::string& password, const std::string& peer) {
  SendPage(context, request, response, user, password, peer, settings().getresp_loginfailed(),
           kPageLoginFailed);
}

void sendlogoutsuccesfull(TIdContext& context, TIdHTTPRequestInfo& request,
                          TIdHTTPResponseInfo& response, const std::string& user,
                          const std::string& password, const std::string& peer) {
  SendPage(context, request, response, user, password, peer,
           settings().getresp_logoutsuccesfull(), kPageLogoutSuccesfull);
}

void sendpasswordchanged(TIdContext& context, TIdHTTPRequestInfo& request,
                         TIdHTTPResponseInfo& response, const std::string& user,
                         const std::string& password, const std::string& peer) {
  SendPage(context, request, response, user, password, peer, settings().getresp_passwordchanged(),
           kPagePasswordChanged);
}

void sendpasswordchangefailed(TIdContext& context, TIdHTTPRequestInfo& request,
                              TIdHTTPResponseInfo& response, const std::string& user,
                              const std::string& password, const std::string& peer) {
  SendPage(context, request, response, user, password, peer,
           settings().getresp_passwordchangefailed(), kPagePasswordChangeFailed);
}

void senduploadok(TIdContext& context, TIdHTTPRequestInfo& request,
                  TIdHTTPResponseInfo& response, const std::string& user,
                  const std::string& password, const std::string& peer) {
  SendPage(context, request, response, user, password, peer, settings().getresp_uploadok(),
           kPageUploadOk);
}

void senduploadfailed(TIdContext& context, TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response, const std::string& user,
                      const std::string& password, const std::string& peer, int status) {
  // log_delivery is passed explicitly as true only so the failure's own status can follow it.
  SendPage(context, request, response, user, password, peer, settings().getresp_uploadfailed(),
           kPageUploadFailed, true, status);
}

}  // namespace mw
