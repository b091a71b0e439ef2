/* Public interface between the Marrowick server and in-process extension libraries:
 * the extension control block, the host callbacks, the request codes and the status
 * values. Extension libraries are ELF shared objects (any file name, ".dll" included)
 * that export GetExtensionVersion and HttpExtensionProc with C linkage.
 *
 * Types have fixed widths (DWORD is 32 bits, BOOL is a 32-bit integer); pointers and
 * handles are native. The header compiles as C and as C++. */
#ifndef MARROWICK_ISAPI_H_
#define MARROWICK_ISAPI_H_

#include <errno.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef void* PVOID;
/* An opaque connection handle; the host validates it on every callback. */
typedef void* HCONN;
/* Files are passed as POSIX file descriptors. */
typedef int32_t HSE_FILE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Version 2.0: major number in the high 16 bits, minor number in the low 16 bits. */
#define HSE_VERSION_MAJOR 2
#define HSE_VERSION_MINOR 0
#define HSE_VERSION ((DWORD)((HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR))

#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256

/* Results of HttpExtensionProc. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

/* Request codes of ServerSupportFunction. */
#define HSE_REQ_SEND_URL_REDIRECT_RESP 1
#define HSE_REQ_SEND_URL 2
#define HSE_REQ_SEND_RESPONSE_HEADER 3
#define HSE_REQ_DONE_WITH_SESSION 4
#define HSE_REQ_END_RESERVED 1000
#define HSE_REQ_MAP_URL_TO_PATH 1001
#define HSE_APPEND_LOG_PARAMETER 1003
#define HSE_REQ_TRANSMIT_FILE 1006
#define HSE_REQ_IS_KEEP_CONN 1008
#define HSE_REQ_MAP_URL_TO_PATH_EX 1012
#define HSE_REQ_ABORTIVE_CLOSE 1014
#define HSE_REQ_SEND_RESPONSE_HEADER_EX 1016
/* Replaces the content of the caller's browser session with the name=value lines of
 * the text in the buffer (lines separated by CR LF or LF). */
#define HSE_REQ_SET_SESSION_CONTENT 1020

/* TerminateExtension flags. */
#define HSE_TERM_ADVISORY_UNLOAD 1
#define HSE_TERM_MUST_UNLOAD 2

/* The error a callback leaves in errno when the caller's buffer is too small; the
 * needed size is then stored in the size argument. */
#define ERROR_INSUFFICIENT_BUFFER ENOBUFS

typedef struct _HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO, *LPHSE_VERSION_INFO;

typedef struct _EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;           /* sizeof(EXTENSION_CONTROL_BLOCK) */
  DWORD dwVersion;        /* HSE_VERSION */
  HCONN ConnID;           /* the request; pass it back to every callback */
  DWORD dwHttpStatusCode; /* the library may set it; used when headers are sent */
  CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
  LPSTR lpszMethod;
  LPSTR lpszQueryString;
  LPSTR lpszPathInfo;
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes; /* size of the request body */
  DWORD cbAvailable;  /* bytes of it available in lpbData (all of it) */
  LPBYTE lpbData;     /* the body followed by a NUL byte, or NULL */
  LPSTR lpszContentType;
  BOOL (*GetServerVariable)
  (HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  BOOL (*ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*ServerSupportFunction)
  (HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize, LPDWORD lpdwDataType);
} EXTENSION_CONTROL_BLOCK, *LPEXTENSION_CONTROL_BLOCK;

/* Completion routine of asynchronous operations (accepted, not called by this host). */
typedef void (*PFN_HSE_IO_COMPLETION)(EXTENSION_CONTROL_BLOCK* pECB, PVOID pContext, DWORD cbIO,
                                      DWORD dwError);

/* Record of HSE_REQ_TRANSMIT_FILE. This host uses hFile and BytesToWrite only: that
 * many bytes are sent from the descriptor's current position. */
typedef struct _HSE_TF_INFO {
  PFN_HSE_IO_COMPLETION pfnHseIO;
  PVOID pContext;
  HSE_FILE hFile;
  LPCSTR pszStatusCode;
  DWORD BytesToWrite;
  DWORD Offset;
  PVOID pHead;
  DWORD HeadLength;
  PVOID pTail;
  DWORD TailLength;
  DWORD dwFlags;
} HSE_TF_INFO, *LPHSE_TF_INFO;

/* Record of HSE_REQ_SEND_RESPONSE_HEADER_EX. */
typedef struct _HSE_SEND_HEADER_EX_INFO {
  LPCSTR pszStatus; /* e.g. "200 OK" */
  LPCSTR pszHeader; /* header lines, each ending with CR LF */
  DWORD cchStatus;
  DWORD cchHeader;
  BOOL fKeepConn;
} HSE_SEND_HEADER_EX_INFO, *LPHSE_SEND_HEADER_EX_INFO;

/* Entry points a library exports (extern "C"). */
typedef BOOL (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef DWORD (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL (*PFN_TERMINATEEXTENSION)(DWORD dwFlags);

#ifdef __cplusplus
}
#endif

#endif /* MARROWICK_ISAPI_H_ */
