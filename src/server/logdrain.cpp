// The log drain thread.
#include "server/logdrain.h"

#include <unistd.h>

#include <chrono>

#include "config/settings.h"
#include "log/logqueue.h"
#include "support/datetime.h"

namespace mw {

namespace {
constexpr auto kDrainInterval = std::chrono::milliseconds(500);
constexpr const char* kBlue = "\x1b[34m";
constexpr const char* kPurple = "\x1b[35m";
constexpr const char* kTeal = "\x1b[36m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kNavy = "\x1b[94m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kReset = "\x1b[0m";
}  // namespace

std::string LogStamp(TDateTime t, bool dontlogdate) {
  return dontlogdate ? LongTimeText(t) : DateTimeText(t);
}

TLogDrain::TLogDrain(std::FILE* out) : out_(out) {
  // Colours are on only when `out_` is a terminal, so a redirected stream gets plain lines; with
  // `nullptr` the flag stays false and `PrintLine` prints nothing.
  colours_ = out_ != nullptr && ::isatty(::fileno(out_));
}

TLogDrain::~TLogDrain() { Stop(); }

void TLogDrain::Start() {
  std::lock_guard<std::mutex> g(mutex_);
  // A second `Start` while the thread runs does nothing; after `Stop` has joined it, `Start` can
  // launch a new thread.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(mutex_);
    while (!stop_) {
      // Wakes after 500 ms, or at once when `Stop` sets `stop_` and notifies; the drain then runs
      // with `mutex_` released, so `Stop` never waits on a drain to set the flag.
      wake_.wait_for(lk, kDrainInterval, [this] { return stop_; });
      lk.unlock();
      DrainOnce();
      lk.lock();
    }
  });
}

void TLogDrain::Stop() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Lines queued after the thread's last pass are taken here. The destructor calls `Stop` again,
  // which then just drains an empty queue and closes the file.
  DrainOnce();
  logfile_.CloseLogFile();
}

void TLogDrain::PrintLine(const std::string& stamp, const std::string& text) {
  if (out_ == nullptr) return;
  if (!colours_) {
    std::fprintf(out_, "%s %s\n", stamp.c_str(), text.c_str());
    std::fflush(out_);
    return;
  }
  // The colours of the log view: the stamp, the part up to the first ">", the part up
  // to the next ">", and the rest.
  size_t first = text.find('>');
  size_t second = first == std::string::npos ? std::string::npos : text.find('>', first + 1);
  std::string a = first == std::string::npos ? text : text.substr(0, first + 1);
  std::string b = first == std::string::npos
                      ? std::string()
                      : text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                          : second - first);
  std::string c = second == std::string::npos ? std::string() : text.substr(second + 1);
  // With a single ">", the text after it is coloured as the rest, not as the middle part; with
  // none, the whole line is the first part.
  if (first != std::string::npos && second == std::string::npos) {
    c = b;
    b.clear();
  }
  const char* ca = a.find("HTTPS") != std::string::npos ? kPurple : kTeal;
  const char* cb = b.find("Anonymous") != std::string::npos ? kRed : kNavy;
  const char* cc = c.find("Execute") != std::string::npos ? kGreen : kReset;
  std::fprintf(out_, "%s%s %s%s%s%s%s%s%s\n", kBlue, stamp.c_str(), ca, a.c_str(), cb, b.c_str(),
               cc, c.c_str(), kReset);
  std::fflush(out_);
}

int TLogDrain::DrainOnce() {
  int taken = 0;
  TDateTime t;
  std::string s;
  while (logqueue().takelogline(t, s)) {
    ++taken;
    settingsvalues v;
    {
      // Only the few settings the drain needs, read once per line as the timer does.
      v.dontlogdate = settings().getdontlogdate();
      v.logtofile = settings().getlogtofile();
    }
    // Settings are read per line, so a change takes effect in the middle of a batch.
    std::string stamp = LogStamp(t, v.dontlogdate);
    PrintLine(stamp, s);
    if (!v.logtofile) continue;
    std::string name = settings().getlogfilename();
    // The daily name comes from the line's own time, so a line queued before midnight goes to that
    // day's file.
    if (settings().getnewlogfileondaychange()) name = DailyLogFileName(name, t);
    logfile_.SetFilename(name);
    logfile_.SetMaxLines(settings().getlogtofilelines());
    logfile_.Add(stamp + " " + s);
  }
  return taken;
}

}  // namespace mw
