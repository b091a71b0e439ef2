// Bandwidth-limited file streams for served files, and the process-wide transfer
// list that shows who is downloading what while such a stream is open.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/http_objects.h"
#include "support/scoped_fd.h"
#include "support/strings.h"

namespace mw {

// How long the shut-down waits for running transfers before it goes on.
inline constexpr int kTransferShutdownWaitMs = 10000;
// Poll interval of that wait.
inline constexpr int kTransferPollMs = 100;

// One open stream that has been read or written at least once.
struct Tftptransferdata {
  int32_t id = 0;
  std::string username;  // delivery passes the client's address
  std::string filename;  // full path of the file
  int64_t size = 0;      // file size at the last read or write
  int64_t pos = 0;       // stream position after the last read or write
  int32_t elapsed = 0;   // ms from the stream's creation to its last read or write
  // A byte range being sent: its first and last byte (last -1: the whole file).
  int64_t rangefirst = 0;
  int64_t rangelast = -1;
};

// The single transfer list. Every operation takes `lock`; removetransfer books the
// bytes in the server statistics while holding it (list first, statistics second).
class Tftptransferlist {
 public:
  Tftptransferlist();
  Tftptransferlist(const Tftptransferlist&) = delete;
  Tftptransferlist& operator=(const Tftptransferlist&) = delete;

  void clear();
  // True when no entry has this id.
  bool transferidfree(int32_t id) const;
  // Draws random ids from 0 to 2147483646 until one is free.
  int32_t newtransferid();
  // Appends an entry for a new id; for a known id only size, pos and elapsed change.
  void addorupdatetransfer(const std::string& username, const std::string& filename,
                           int32_t elapsed, int32_t id, int64_t size, int64_t pos,
                           int64_t rangefirst = 0, int64_t rangelast = -1);
  // Deletes the entry of this id (when there is one), then books the bytes in the
  // statistics (addbytesread, addbyteswritten) still under the lock.
  void removetransfer(const std::string& username, const std::string& filename,
                      int32_t elapsed, int32_t id, int64_t byteswritten, int64_t bytesread,
                      int64_t size, int64_t pos);
  // One line per entry: username||filename||pos||size||speed/s|| (byte sizes as
  // FormatByteSize texts; speed = pos / (elapsed / 1000) truncated, 0 when either
  // is not above 0). A byte range shows as " (bytes first-last)" after the file
  // name, and its speed counts the bytes from its first byte on.
  void describetransfers(StringList& lines) const;
  int count() const;
  std::vector<Tftptransferdata> items() const;

  // The shut-down wait: polls the count every 100 ms until it is 0 or `timeout_ms`
  // has passed. True when the list is empty. Entries left behind stay until their
  // streams end (they still book their bytes then).
  bool waitforempty(int timeout_ms = kTransferShutdownWaitMs);

  int maxcount() const { return maxcount_; }

 private:
  int FindLocked(int32_t id) const;

  mutable std::mutex lock;
  std::vector<Tftptransferdata> data;
  int maxcount_ = 256;  // informational: no operation limits the list by it
  uint64_t rng_state_ = 0;
};

// The process-wide transfer list.
Tftptransferlist& transferlist();

// The pause after one throttled read, in ms (0 or less means no pause): with n bytes
// moved, a limit in bytes per second and two millisecond-counter readings around the
// read, n * 1000 / limit (integer division) minus the time the read took. No pause
// when nothing moved or the limit is 0 or less. A read that finished within one
// counter step counts as having taken no time, so it pauses for the whole share.
int64_t ThrottlePauseMs(int64_t n, int32_t limit, uint32_t t0, uint32_t t1);

// Speed text of describetransfers: pos / (elapsed / 1000), truncated; 0 when either is
// not above 0.
int64_t TransferSpeed(int64_t pos, int32_t elapsed);

enum class FileStreamMode {
  kRead,       // existing file, read only
  kCreate,     // created or truncated, write only
  kReadWrite,  // existing file, read and write
};

// A file stream that pauses after each read or write so that it moves at most
// `LimitBaudrate` bytes per second (0 or less: no limit), and keeps an entry in the
// transfer list from its first read or write until it is destroyed. Unthrottled
// read streams offer their descriptor for sendfile(); Consumed() then does the same
// bookkeeping as a read.
class thttp_filestream : public TStream {
 public:
  // Opens the file (close-on-exec); throws std::runtime_error naming the file and
  // the reason when it cannot be opened.
  thttp_filestream(std::string Username, std::string FileName, FileStreamMode Mode,
                   int32_t LimitBaudrate);
  // The same with the permission bits a created file gets.
  thttp_filestream(std::string Username, std::string FileName, FileStreamMode Mode,
                   unsigned Rights, int32_t LimitBaudrate);
  // Reading a file whose size the caller has just taken from its directory entry:
  // the stream uses that size instead of asking again (a negative one: it asks).
  thttp_filestream(std::string Username, std::string FileName, int32_t LimitBaudrate, int64_t KnownSize);
  // The same for the file already open as `file` (for reading), which the stream
  // takes over.
  thttp_filestream(std::string Username, std::string FileName, int32_t LimitBaudrate, int64_t KnownSize,
                   ScopedFd file);
  ~thttp_filestream() override;
  thttp_filestream(const thttp_filestream&) = delete;
  thttp_filestream& operator=(const thttp_filestream&) = delete;

  int64_t Read(char* buffer, int64_t count) override;
  int64_t Write(const char* buffer, int64_t count) override;
  int64_t Size() const override;
  int64_t Position() const override { return pos_; }
  void Seek(int64_t position) override;
  bool SendfileSource(int& fd, int64_t& offset) override;
  void Consumed(int64_t bytes) override;

  // The stream sends bytes first..last of the file (a byte range): shown in the
  // transfer list.
  void SetRange(int64_t first, int64_t last) {
    frangefirst = first;
    frangelast = last;
  }
  int32_t id() const { return fid; }
  int64_t bytesread() const { return fbytesread; }
  int64_t byteswritten() const { return fbyteswritten; }

 private:
  thttp_filestream(std::string Username, std::string FileName, FileStreamMode Mode, unsigned Rights,
                   int32_t LimitBaudrate, int64_t KnownSize);
  void Open(FileStreamMode mode, unsigned rights, int64_t known_size);
  // Pause, list update: the common tail of Read, Write and Consumed.
  void AfterTransfer(int64_t n, uint32_t t0, uint32_t t1, bool throttle);

  int32_t fbytespersecond;
  std::string fusername;
  std::string ffilename;
  uint32_t fstarttime = 0;
  int64_t fbytesread = 0;
  int64_t fbyteswritten = 0;
  int32_t fid = 0;
  int64_t frangefirst = 0;
  int64_t frangelast = -1;
  ScopedFd fd_;
  int64_t pos_ = 0;
  // The size taken when the file was opened, grown by this stream's own writes: the
  // transfer list asks for it after every read or write, and a changing file must
  // not change the length an answer has announced.
  int64_t size_ = 0;
  bool readable_ = false;
};

}  // namespace mw
