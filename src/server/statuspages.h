// The nine status pages of the request pipeline: each sends its configured template
// file like a document when it exists, else a short built-in page. The file-not-found
// page also feeds automatic banning.
#pragma once

#include <string>
#include <string_view>

#include "protocol/http_objects.h"

namespace mw {

// The built-in page of an outcome. Its status is also the status of the outcome's
// template when one is configured: failures are never answered 200.
struct BuiltinStatusPage {
  int status;
  std::string_view body;
};

inline constexpr BuiltinStatusPage kPageFileNotFound{
    404,
    "<html><body><h2><font color=#ff0000>File Not Found</font></h2><br><a href=\"/\">Continue</a></body></html>"};
inline constexpr BuiltinStatusPage kPageUnauthorized{
    403,
    "<html><body><h2><font color=#ff0000>Access Denied</font></h2><br><a href=\"/\">Continue</a></body></html>"};
inline constexpr BuiltinStatusPage kPageLoginSuccesfull{
    200, "<html><body><h2><font color=#00ff00>Login</font></h2><br><a href=\"/\">Continue</a></body></html>"};
inline constexpr BuiltinStatusPage kPageLoginFailed{
    403,
    "<html><body><h2><font color=#ff0000>Login Failed</font></h2><br><a href=\"/\">Continue</a></body></html>"};
inline constexpr BuiltinStatusPage kPageLogoutSuccesfull{
    200, "<html><body><h2>Logout</h2><br><a href=\"/\">Continue</a></body></html>"};
inline constexpr BuiltinStatusPage kPagePasswordChanged{
    200,
    "<html><body><h2><font color=#00ff00>Password Changed</font></h2><br><a href=\"/\">Continue</a></body></html>"};
inline constexpr BuiltinStatusPage kPagePasswordChangeFailed{
    403,
    "<html><body><h2><font color=#ff0000>Failed to change password</font></h2><br><a href=\"/\">Continue</a></body></html>"};
inline constexpr BuiltinStatusPage kPageUploadOk{
    200,
    "<html><body><h2><font color=#00ff00>File Upoloaded</font></h2><br><a href=\"/\">Continue</a></body></html>"};
inline constexpr BuiltinStatusPage kPageUploadFailed{
    400,
    "<html><body><h2><font color=#ff0000>Failed to upload file</font></h2><br><a href=\"/\">Continue</a></body></html>"};

// The built-in page of the pipeline's session failure (status 500).
inline constexpr BuiltinStatusPage kPageSessionFailed{
    500,
    "<html><body><h2><font color=#ff0000>Failed to Create Session</font></h2><br><a href=\"/\">Retry</a></body></html>"};

// Text of the autoban error: this prefix and the request's Document. The ban item's
// notes carry the prefix and at most the first kMaxAutobanDocumentChars characters
// of the Document: every connection is checked against the list, so an item must not
// carry kilobytes of whatever a client asked for.
inline constexpr std::string_view kAutobanText = "Autoban: File not found ";
inline constexpr size_t kMaxAutobanDocumentChars = 200;

// Puts a built-in page into the response: status, "text/html" (UTF-8), length and
// body.
void SetBuiltinPage(TIdHTTPResponseInfo& response, const BuiltinStatusPage& page);

// The nine pages. Each takes the request's identity and peer address; a template
// that exists is delivered with its path as display name (an empty one for the
// not-found page while dontlogunexistingfiles is set) and with the outcome's status.
void sendfilenotfound(TIdContext& context, TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response, const std::string& user,
                      const std::string& password, const std::string& peer);
void sendunauthorized(TIdContext& context, TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response, const std::string& user,
                      const std::string& password, const std::string& peer);
void sendloginsuccesfull(TIdContext& context, TIdHTTPRequestInfo& request,
                         TIdHTTPResponseInfo& response, const std::string& user,
                         const std::string& password, const std::string& peer);
void sendloginfailed(TIdContext& context, TIdHTTPRequestInfo& request,
                     TIdHTTPResponseInfo& response, const std::string& user,
                     const std::string& password, const std::string& peer);
void sendlogoutsuccesfull(TIdContext& context, TIdHTTPRequestInfo& request,
                          TIdHTTPResponseInfo& response, const std::string& user,
                          const std::string& password, const std::string& peer);
void sendpasswordchanged(TIdContext& context, TIdHTTPRequestInfo& request,
                         TIdHTTPResponseInfo& response, const std::string& user,
                         const std::string& password, const std::string& peer);
void sendpasswordchangefailed(TIdContext& context, TIdHTTPRequestInfo& request,
                              TIdHTTPResponseInfo& response, const std::string& user,
                              const std::string& password, const std::string& peer);
void senduploadok(TIdContext& context, TIdHTTPRequestInfo& request,
                  TIdHTTPResponseInfo& response, const std::string& user,
                  const std::string& password, const std::string& peer);
// `status` is the failure's own (400, 403 or 413, from the upload's result).
void senduploadfailed(TIdContext& context, TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response, const std::string& user,
                      const std::string& password, const std::string& peer,
                      int status = kPageUploadFailed.status);

}  // namespace mw
