// Bandwidth-limited file streams and the transfer list.
#include "server/filestream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include "protocol/blocking.h"
#include "stats/stats.h"
#include "support/datetime.h"

namespace mw {

namespace {

// splitmix64: a small generator for transfer ids; seeded from the clock and the
// random device, as the list is seeded once when it is created.
uint64_t NextRandom(uint64_t& state) {
  // Each call moves the state on by a fixed step, then scrambles that sum with xor-shifts and
  // multiplies; the scrambled value is returned and the state keeps only the sum.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// --- Transfer list -----------------------------------------------------------------

Tftptransferlist::Tftptransferlist() {
  std::random_device rd;
  // Two random-device draws fill the high and low halves, and the steady clock's count is mixed in
  // as well.
  rng_state_ = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

void Tftptransferlist::clear() {
  std::lock_guard<std::mutex> g(lock);
  data.clear();
}

// Callers must already hold `lock`; the scan is linear over every listed transfer.
int Tftptransferlist::FindLocked(int32_t id) const {
  // With duplicate ids the last match counts.
  int found = -1;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i].id == id) found = static_cast<int>(i);
  }
  return found;
}

bool Tftptransferlist::transferidfree(int32_t id) const {
  std::lock_guard<std::mutex> g(lock);
  return FindLocked(id) < 0;
}

// Loops until a drawn id is not in the list; with few live transfers the first draw almost always
// succeeds.
int32_t Tftptransferlist::newtransferid() {
  for (;;) {
    int32_t id;
    {
      // The generator state is advanced under the lock, which is released before transferidfree
      // takes it again, since std::mutex is not recursive.
      std::lock_guard<std::mutex> g(lock);
      // The remainder by 2^31 - 1 keeps the id non-negative, so it fits int32_t.
      id = static_cast<int32_t>(NextRandom(rng_state_) % 2147483647ull);  // 0 .. 2^31 - 2
    }
    if (transferidfree(id)) return id;
  }
}

void Tftptransferlist::addorupdatetransfer(const std::string& username,
                                           const std::string& filename, int32_t elapsed,
                                           int32_t id, int64_t size, int64_t pos,
                                           int64_t rangefirst, int64_t rangelast) {
  std::lock_guard<std::mutex> g(lock);
  // A new id appends a full record; a known id updates only size, position and elapsed time, so
  // the user, file name and range from the first call stay.
  const int i = FindLocked(id);
  if (i < 0) {
    Tftptransferdata d;
    d.id = id;
    d.username = username;
    d.filename = filename;
    d.size = size;
    d.pos = pos;
    d.elapsed = elapsed;
    d.rangefirst = rangefirst;
    d.rangelast = rangelast;
    data.push_back(std::move(d));
    return;
  }
  data[i].size = size;
  data[i].pos = pos;
  data[i].elapsed = elapsed;
}

void Tftptransferlist::removetransfer(const std::string& username, const std::string& filename,
                                      int32_t elapsed, int32_t id, int64_t byteswritten,
                                      int64_t bytesread, int64_t size, int64_t pos) {
  (void)username;
  (void)filename;
  (void)elapsed;
  (void)size;
  (void)pos;
  std::lock_guard<std::mutex> g(lock);
  // The entry is erased only if listed, but the byte counts go to the statistics either way.
  const int i = FindLocked(id);
  if (i >= 0) data.erase(data.begin() + i);
  // Lock order: the transfer list, then the statistics.
  serverstats().addbytesread(bytesread);
  serverstats().addbyteswritten(byteswritten);
}

// Bytes per second from bytes moved and elapsed milliseconds: 500000 bytes over 2000 ms gives
// 250000. Zero or negative input gives 0 rather than dividing by zero.
int64_t TransferSpeed(int64_t pos, int32_t elapsed) {
  if (pos <= 0 || elapsed <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(pos) / (static_cast<double>(elapsed) / 1000.0));
}

// One line per transfer, fields joined by "||" with a trailing one. For a range the speed counts
// only bytes moved inside it: range 1000-4999 at pos 3000 counts 2000 bytes, while the shown
// position stays absolute.
void Tftptransferlist::describetransfers(StringList& lines) const {
  lines.clear();
  std::lock_guard<std::mutex> g(lock);
  for (const auto& d : data) {
    std::string name = d.filename;
    int64_t moved = d.pos;
    if (d.rangelast >= 0) {
      name += " (bytes " + std::to_string(d.rangefirst) + "-" + std::to_string(d.rangelast) + ")";
      moved = d.pos - d.rangefirst;
    }
    lines.push_back(d.username + "||" + name + "||" + FormatByteSize(d.pos) + "||" +
                    FormatByteSize(d.size) + "||" + FormatByteSize(TransferSpeed(moved, d.elapsed)) +
                    "/s" + "||");
  }
}

int Tftptransferlist::count() const {
  std::lock_guard<std::mutex> g(lock);
  return static_cast<int>(data.size());
}

// A copy taken under the lock, so callers can walk it without holding the lock.
std::vector<Tftptransferdata> Tftptransferlist::items() const {
  std::lock_guard<std::mutex> g(lock);
  return data;
}

// Polls count() every kTransferPollMs; true as soon as the list is empty, false once the deadline
// passes, so a timeout of 0 or less checks only once.
bool Tftptransferlist::waitforempty(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (count() <= 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kTransferPollMs));
  }
}

Tftptransferlist& transferlist() {
  // A function-local static, built on first use; C++11 makes that initialization thread-safe.
  static Tftptransferlist list;
  return list;
}

// --- Throttling --------------------------------------------------------------------

int64_t ThrottlePauseMs(int64_t n, int32_t limit, uint32_t t0, uint32_t t1) {
  // The time the bytes should take at `limit` bytes per second minus the time they took: 8192
  // bytes at 4096 B/s in 500 ms gives 2000 - 500 = 1500 ms. A negative result means the transfer
  // was already slower than the limit.
  if (n == 0 || limit <= 0) return 0;
  // The reads the protocol layer makes are far below 2^31 / 1000 bytes, where this
  // equals the 32-bit computation; for larger ones 64 bits avoid a wrapped product.
  return n * 1000 / limit - static_cast<int64_t>(ElapsedMs(t0, t1));
}

// --- Stream ------------------------------------------------------------------------

thttp_filestream::thttp_filestream(std::string Username, std::string FileName,
                                   FileStreamMode Mode, int32_t LimitBaudrate)
    : thttp_filestream(std::move(Username), std::move(FileName), Mode, 0644u, LimitBaudrate) {}

thttp_filestream::thttp_filestream(std::string Username, std::string FileName,
                                   FileStreamMode Mode, unsigned Rights, int32_t LimitBaudrate)
    : thttp_filestream(std::move(Username), std::move(FileName), Mode, Rights, LimitBaudrate, -1) {}

// A read-only stream whose size the caller already knows, so no fstat is made.
thttp_filestream::thttp_filestream(std::string Username, std::string FileName, int32_t LimitBaudrate,
                                   int64_t KnownSize)
    : thttp_filestream(std::move(Username), std::move(FileName), FileStreamMode::kRead, 0644u, LimitBaudrate,
                       KnownSize) {}

// Takes over a descriptor that is already open: no open call is made and the stream counts as
// readable.
thttp_filestream::thttp_filestream(std::string Username, std::string FileName, int32_t LimitBaudrate,
                                   int64_t KnownSize, ScopedFd file)
    : fbytespersecond(LimitBaudrate), fusername(std::move(Username)), ffilename(std::move(FileName)) {
  fd_ = std::move(file);
  readable_ = true;
  if (KnownSize >= 0) {
    size_ = KnownSize;
  } else {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) size_ = static_cast<int64_t>(st.st_size);
  }
  fstarttime = MillisecondTimer();
  // The id is drawn here, but the transfer is listed only on its first AfterTransfer and unlisted
  // in the destructor.
  fid = transferlist().newtransferid();
}

thttp_filestream::thttp_filestream(std::string Username, std::string FileName, FileStreamMode Mode,
                                   unsigned Rights, int32_t LimitBaudrate, int64_t KnownSize)
    : fbytespersecond(LimitBaudrate), fusername(std::move(Username)), ffilename(std::move(FileName)) {
  // Open throws when the file cannot be opened; construction then ends before an id is drawn and
  // no destructor runs.
  Open(Mode, Rights, KnownSize);
  fstarttime = MillisecondTimer();
  fid = transferlist().newtransferid();
}

void thttp_filestream::Open(FileStreamMode mode, unsigned rights, int64_t known_size) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileStreamMode::kRead:
      flags |= O_RDONLY;
      readable_ = true;
      break;
    case FileStreamMode::kCreate:
      // kCreate truncates an existing file; `rights` applies only when the file is created, and
      // the process umask still masks it.
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case FileStreamMode::kReadWrite:
      flags |= O_RDWR;
      readable_ = true;
      break;
  }
  const int fd = ::open(ffilename.c_str(), flags, static_cast<mode_t>(rights));
  if (fd < 0) {
    const int err = errno;
    throw std::runtime_error("Cannot open file \"" + ffilename + "\". " + std::strerror(err));
  }
  fd_ = ScopedFd(fd);
  if (known_size >= 0) {
    size_ = known_size;
    return;
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0) size_ = static_cast<int64_t>(st.st_size);
}

thttp_filestream::~thttp_filestream() {
  // Whatever the mode, the transfer is unlisted and its read and written totals reach the
  // statistics.
  transferlist().removetransfer(fusername, ffilename,
                                static_cast<int32_t>(ElapsedMs(fstarttime, MillisecondTimer())),
                                fid, fbyteswritten, fbytesread, Size(), pos_);
}

int64_t thttp_filestream::Size() const { return size_; }

void thttp_filestream::Seek(int64_t position) {
  // Negative positions are clamped to 0; a position past the end makes Read return 0 and lets
  // Write extend the file.
  if (position < 0) position = 0;
  pos_ = position;
}

// A throttled call sleeps for the pause worked out from this call's own duration, then reports
// size and position to the transfer list, which adds the transfer on its first report.
void thttp_filestream::AfterTransfer(int64_t n, uint32_t t0, uint32_t t1, bool throttle) {
  if (throttle) {
    const int64_t pause = ThrottlePauseMs(n, fbytespersecond, t0, t1);
    if (pause > 0) {
      BeforeBlocking();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
  }
  transferlist().addorupdatetransfer(fusername, ffilename,
                                     static_cast<int32_t>(ElapsedMs(fstarttime, MillisecondTimer())),
                                     fid, Size(), pos_, frangefirst, frangelast);
}

int64_t thttp_filestream::Read(char* buffer, int64_t count) {
  if (count <= 0) return 0;
  const uint32_t t0 = MillisecondTimer();
  int64_t n = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so pos_ is the only position. A short read
    // is returned as is; 0 means end of file.
    const ssize_t r = ::pread(fd_.get(), buffer, static_cast<size_t>(count), pos_);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      throw std::runtime_error("Error reading file \"" + ffilename + "\". " + std::strerror(err));
    }
    n = r;
    break;
  }
  pos_ += n;
  fbytesread += n;
  const uint32_t t1 = MillisecondTimer();
  AfterTransfer(n, t0, t1, true);
  return n;
}

int64_t thttp_filestream::Write(const char* buffer, int64_t count) {
  if (count <= 0) return 0;
  const uint32_t t0 = MillisecondTimer();
  int64_t n = 0;
  // pwrite may write fewer bytes than asked, so the loop continues from where it stopped; a return
  // of 0 ends it and the shorter count is returned.
  while (n < count) {
    const ssize_t w = ::pwrite(fd_.get(), buffer + n, static_cast<size_t>(count - n), pos_ + n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int err = errno;
      throw std::runtime_error("Error writing file \"" + ffilename + "\". " + std::strerror(err));
    }
    if (w == 0) break;
    n += w;
  }
  pos_ += n;
  // Writing past the recorded size grows it, so Size() follows the file without another fstat.
  size_ = std::max(size_, pos_);
  fbyteswritten += n;
  const uint32_t t1 = MillisecondTimer();
  AfterTransfer(n, t0, t1, true);
  return n;
}

// Gives the descriptor and position to a caller that copies from it directly, who must then report
// the bytes through Consumed. Write-only streams are refused too.
bool thttp_filestream::SendfileSource(int& fd, int64_t& offset) {
  // A throttled stream must see every read to pace it.
  if (fbytespersecond > 0 || !readable_) return false;
  fd = fd_.get();
  offset = pos_;
  return true;
}

// Counts bytes moved outside Read: position and read total advance and progress is reported, with
// no pause since throttling is off.
void thttp_filestream::Consumed(int64_t bytes) {
  if (bytes <= 0) return;
  pos_ += bytes;
  fbytesread += bytes;
  AfterTransfer(bytes, 0, 0, false);
}

}  // namespace mw
