// Measures loading and saving large member and monitored-file tables (INI files with
// one section per entry), and how long a request waits for the store's lock while the
// file is saved.
//
// Usage: store_files [entries, default 100000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <time.h>
#include <unistd.h>

#include "accounts/httpdata.h"
#include "log/logqueue.h"
#include "stats/specialfiles.h"
#include "support/textfile.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a clock duration to seconds as a double.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the calling thread, which moves much less than the elapsed time
// on a machine shared with other work.
double ThreadCpuSeconds() {
  // Zero-initialized, so the function returns 0 if clock_gettime fails, because its return value
  // is not checked.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall-clock seconds and the calling thread's processor seconds for one operation.
struct Timing {
  double elapsed = 0;
  double cpu = 0;
};

std::string Text(const Timing& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f s (cpu %.3f s)", t.elapsed, t.cpu);
  return buf;
}

// Runs `work` once; a false result ends the whole process with status 1, so no timing is ever
// printed for a failed load or save. The processor time counts only the calling thread, so the
// request thread in LongestWaitDuring is not included.
Timing Timed(const std::function<bool()>& work) {
  const auto start = Clock::now();
  const double cpu = ThreadCpuSeconds();
  if (!work()) {
    std::fprintf(stderr, "store_files: the operation failed\n");
    std::exit(1);
  }
  return Timing{Seconds(Clock::now() - start), ThreadCpuSeconds() - cpu};
}

// The longest time one call of `request` took while `save` ran on this thread.
double LongestWaitDuring(const std::function<bool()>& save, const std::function<void()>& request,
                         Timing& save_seconds) {
  // `done` stops the request loop once the save returns. `longest_ns` is written by the request
  // thread and read only after join.
  std::atomic<bool> done{false};
  std::atomic<int64_t> longest_ns{0};
  std::thread requests([&] {
    while (!done) {
      const auto start = Clock::now();
      request();
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             Clock::now() - start).count();
      int64_t seen = longest_ns;
      // Keeps the maximum. On failure compare_exchange_weak reloads `seen`, and the loop ends once
      // `ns` is no longer larger or has been stored.
      while (ns > seen && !longest_ns.compare_exchange_weak(seen, ns)) {
      }
    }
  });
  // The save runs on this thread while the request thread keeps calling. A request still in
  // progress when `done` is set finishes before join returns.
  save_seconds = Timed(save);
  done = true;
  requests.join();
  return static_cast<double>(longest_ns) / 1e9;
}

std::string MembersFile(int n) {
  // One header section gives the count, followed by one section per member with CR LF line ends.
  // `i % 250` keeps the last address byte between 0 and 249.
  std::string text = "[httpmembers]\r\nhttpmembers=" + std::to_string(n) + "\r\n";
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    text += "[httpmember" + k + "]\r\nuser=user" + k + "\r\npass=secret" + k +
            "\r\nhome=/srv/members/user" + k + "/\r\naddr=192.0.2." + std::to_string(i % 250) +
            "\r\nlasttime=45634,5\r\nlastdoc=/index.html\r\nbrowsefolders=1\r\nallowfiletags=0\r\n";
  }
  return text;
}

std::string MonitoredFile(int n) {
  std::string text = "[specialfiles]\r\ncountall=0\r\nspecialfiles=" + std::to_string(n) + "\r\n";
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    text += "[specialfile" + k + "]\r\nfilename=file" + k + ".zip\r\ncount=" + k +
            "\r\nlasttime=45634,5\r\nlastip=192.0.2.1\r\nstarttime=45000\r\navgperday=1,25"
            "\r\ntoday=45634\r\ncounttoday=3\r\n";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Always at least one entry: a non-numeric argument makes atoi return 0, and max raises that to
  // 1.
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  // The process id in the name keeps runs that happen at the same time apart. The trailing slash
  // is needed because the file names are joined to the folder by plain concatenation.
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("mw-store-bench-" + std::to_string(::getpid())))
          .string() + "/";
  std::filesystem::create_directories(folder);

  mw::WriteFileAtomic(folder + mw::kMembersFileName, MembersFile(n));
  mw::THttpData members;
  const Timing load = Timed([&] { return members.loadmembers(folder); });
  // The first and second saves are timed separately, one after the other, to show whether the
  // first costs more than a repeat.
  const Timing first = Timed([&] { return members.savemembers(folder); });
  const Timing second = Timed([&] { return members.savemembers(folder); });
  // Then one more save with a thread asking the store all the time, as requests do.
  Timing busy;
  const double wait = LongestWaitDuring([&] { return members.savemembers(folder); },
                                        [&] { members.membercount(); }, busy);
  std::printf("%d members: load %s, first save %s, second save %s; a save beside requests "
              "%s, the longest wait of a request %.1f ms\n",
              members.membercount(), Text(load).c_str(), Text(first).c_str(),
              Text(second).c_str(), Text(busy).c_str(), wait * 1e3);

  mw::WriteFileAtomic(folder + mw::kMonitoredFileName, MonitoredFile(n));
  mw::TSpecialFile monitored;
  const Timing mload = Timed([&] { return monitored.loadmonitored(folder); });
  const Timing mfirst = Timed([&] { return monitored.savemonitored(folder); });
  const Timing msecond = Timed([&] { return monitored.savemonitored(folder); });
  Timing mbusy;
  const double mwait =
      LongestWaitDuring([&] { return monitored.savemonitored(folder); },
                        [&] { monitored.countmonitored("file7.zip", "192.0.2.9"); }, mbusy);
  std::printf("%d monitored names: load %s, first save %s, second save %s; a save beside "
              "deliveries %s, the longest wait of a delivery %.1f ms\n",
              monitored.count(), Text(mload).c_str(), Text(mfirst).c_str(),
              Text(msecond).c_str(), Text(mbusy).c_str(), mwait * 1e3);

  std::filesystem::remove_all(folder);
  // Removes the folder and empties the log queue, which the loads and saves may have added lines
  // to.
  mw::logqueue().clearloglines();
  return 0;
}
