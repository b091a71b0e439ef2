// The command log reopen: the log files opened again after a rotation.
#include "server/commands_run.h"

namespace mw::ops {

// ---------------------------------------------------------------------------------
// log reopen (for log rotation)

void Run::LogFiles() {
  if (w_.pos.size() >= 2) name_ = "log " + w_.pos[1];
  if (!Allow({}, kUsageLog) || !Count(2, 2, kUsageLog)) return;
  if (w_.pos[1] != "reopen") {
    Usage("unknown log command " + w_.pos[1], kUsageLog);
    return;
  }
  if (!ctx_.live) {
    // Nothing is open: the next start opens the files afresh.
    Out("No server is running on " + ctx_.data_folder +
        "; the log files are opened at its next start.");
    return;
  }
  std::string error;
  if (ctx_.reopenlogs && !ctx_.reopenlogs(error)) {
    Refuse("The access log cannot be opened: " + error);
    return;
  }
  Log("- Log files reopened");
}

}  // namespace mw::ops
