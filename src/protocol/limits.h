// Every size limit and time-out of the HTTP protocol layer, in one place. Each is
// enforced where the bytes enter (the request reader, the chunked decoder, the
// session list) and each has a test that crosses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mw {

// Longest request line (without its line end). A longer one is answered 414.
inline constexpr size_t kMaxRequestLineLength = 8 * 1024;
// Longest single header line (without its line end). A longer one is answered 400.
inline constexpr size_t kMaxHeaderLineLength = 8 * 1024;
// Largest request head (request line, header lines, line ends). Larger: 400.
inline constexpr size_t kMaxHeaderBlockSize = 64 * 1024;
// Default number of header lines a request may carry (the listener's
// MaximumHeaderLineCount). More: 400.
inline constexpr int kDefaultMaximumHeaderLineCount = 1024;
// Empty lines tolerated in front of a request line (left over by some clients).
inline constexpr int kMaxLeadingEmptyLines = 8;

// Bodies up to this size stay in memory; larger ones are spooled to an unlinked
// temporary file.
inline constexpr int64_t kMaxInMemoryBody = 4 * 1024 * 1024;
// Default hard cap of a request body (declared or chunked). Larger: 413.
inline constexpr int64_t kDefaultMaxRequestBodySize = int64_t{2} * 1024 * 1024 * 1024;
// A form post ("application/x-www-form-urlencoded") becomes a text in memory; its
// body may not exceed this size (413).
inline constexpr int64_t kMaxFormBodySize = kMaxInMemoryBody;
// Most parameters (pieces between "&") a request's parameter text may hold; each
// becomes a line of Params, so a form body of nothing but "&" would otherwise cost
// dozens of times its size in memory. More: 400.
inline constexpr size_t kMaxRequestParams = 10000;
// Longest chunk-size line (size digits, extensions). Longer: 400.
inline constexpr size_t kMaxChunkSizeLineLength = 4 * 1024;
// Largest trailer section after the last chunk. Larger: 400.
inline constexpr size_t kMaxChunkTrailerSize = 64 * 1024;
// Most hexadecimal digits a chunk size may have (16 fill 64 bits).
inline constexpr size_t kMaxChunkSizeDigits = 16;

// Default read time-out of a connection: the longest wait for the next bytes, and
// also the longest time the whole request head may take to arrive.
inline constexpr int kDefaultReadTimeoutMs = 300000;
// Default write time-out: the longest wait for the peer to accept more bytes.
inline constexpr int kDefaultWriteTimeoutMs = 120000;
// After an error answer sent before the request was read to its end, the rest of
// the input is read and dropped for at most this long (and this many bytes), so the
// closing socket does not reset the connection before the client has the answer.
inline constexpr int kLingeringCloseMs = 2000;
inline constexpr int64_t kLingeringCloseBytes = 1024 * 1024;
// The TLS handshake must finish within this time (or the read time-out, if less).
inline constexpr int kTlsHandshakeTimeoutMs = 30000;

// Bytes asked from the socket per read while reading the request head.
inline constexpr size_t kReadChunkSize = 16 * 1024;
// Bytes moved per read while reading a body or copying a stream to the socket.
inline constexpr size_t kCopyBufferSize = 64 * 1024;
// A file of at most this many bytes, sent whole, is read and written with its header
// in one write instead of being sent by sendfile after it.
inline constexpr size_t kInlineFileBytes = 16 * 1024;

// Stack of a connection thread: the loop and the program's handlers keep their big
// data on the heap, so a small stack lets thousands of idle connections cost little.
inline constexpr size_t kConnectionThreadStackSize = 256 * 1024;
// Connection threads kept for the next connection when idle.
inline constexpr int kMaxIdleConnectionThreads = 64;
// At least this many of them wait in accept4 (more on a machine with more
// processors, one per processor); the others wait in the pool until the last
// accepting thread takes a connection and calls one. A few accepting threads are
// woken far less often than many: a thread that has finished an answer usually
// finds the next connection already queued.
inline constexpr int kMinAcceptingThreads = 2;
// How often the watch thread checks, while connections are being served, that some
// thread is accepting; when none is and none came back to accept for a whole
// period, it starts one (the threads are all waiting on something).
inline constexpr int kAcceptorWatchMs = 10;
// Checks in a row that find a thread accepting before the watch thread sleeps
// until the next time the last accepting thread leaves.
inline constexpr int kAcceptorWatchQuietChecks = 100;
// An idle connection thread beyond need ends after this time.
inline constexpr int kIdleConnectionThreadMs = 60000;
// How long the kernel holds a new connection that has sent nothing yet before it
// hands it to accept4 anyway.
inline constexpr int kDeferAcceptSeconds = 1;
// Hard cap on connection threads; connections beyond it are closed at once.
inline constexpr int kMaxConnectionThreads = 10000;
// Persistent connections (KeepAlive): the default time a connection may wait for its
// next request, and the requests one connection serves at most (the last answer says
// "Connection: close").
inline constexpr int kDefaultKeepAliveTimeoutMs = 5000;
inline constexpr int kMaxKeepAliveRequests = 1000;
// Threads serving kept-alive connections wait for the next request of any of them
// (one per processor at most); one that has had nothing to do for this long goes back
// to the pool, unless it is the last one while connections wait.
inline constexpr int kKeepAliveWaiterIdleMs = 1000;
// Longest keep-alive time-out accepted (longer settings are cut to it).
inline constexpr int kMaxKeepAliveTimeoutMs = 3600000;
// With KeepAlive, connections waiting for their next request hold no thread, so
// beyond the threads' cap this many more may be open; more are closed at once.
inline constexpr int kMaxIdleKeepAliveConnections = 10000;
// Pause of the acceptor after a resource error (out of descriptors, memory).
inline constexpr int kAcceptBackoffMs = 100;

// The session cleaner runs this often.
inline constexpr int kSessionCleanerIntervalMs = 1000;
// Most live sessions per listener; beyond it the longest-idle session is dropped.
inline constexpr size_t kDefaultMaxSessions = 100000;

}  // namespace mw
