// Values of the statistics tags: server counters and online share, monitored-file
// figures, and the per-day, per-week and per-month averages of host and root aliases.
#include <cmath>
#include <cstdio>

#include "accounts/httpdata.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "config/settings.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"
#include "template/processor.h"

namespace mw {
namespace {

// An average in the format of its period: "0.0" per day, rounded (half to even) per
// week and month.
std::string PeriodFigureText(double figure, AliasPeriod period) {
  // Day figures keep one decimal through FormatFixed; week and month figures are rounded half to
  // even, so 12.5 shows as "12" and 13.5 as "14".
  if (period == AliasPeriod::kDay) return FormatFixed(figure, 1);
  const double rounded = RoundHalfEven(figure);
  // 9.0e18 stays below the int64 maximum (about 9.22e18), so the cast is defined. NaN, infinities
  // and larger magnitudes go through "%.0f" instead, and 400 bytes hold even the 309 digits of the
  // largest double.
  if (std::isfinite(rounded) && std::fabs(rounded) < 9.0e18) {
    return std::to_string(static_cast<int64_t>(rounded));
  }
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", rounded);
  return buffer;
}

struct AliasStep {
  TagId id;
  AliasCounter counter;
  AliasPeriod period;
};

// The nine figures in step order; the root steps follow the host steps at the same
// distance.
constexpr AliasStep kHostSteps[] = {
    {kTagHostBytesWrittenDay, AliasCounter::kByteswritten, AliasPeriod::kDay},
    {kTagHostBytesWrittenWeek, AliasCounter::kByteswritten, AliasPeriod::kWeek},
    {kTagHostBytesWrittenMonth, AliasCounter::kByteswritten, AliasPeriod::kMonth},
    {kTagHostSessionsDay, AliasCounter::kSessions, AliasPeriod::kDay},
    {kTagHostSessionsWeek, AliasCounter::kSessions, AliasPeriod::kWeek},
    {kTagHostSessionsMonth, AliasCounter::kSessions, AliasPeriod::kMonth},
    {kTagHostConnectionsDay, AliasCounter::kConnections, AliasPeriod::kDay},
    {kTagHostConnectionsWeek, AliasCounter::kConnections, AliasPeriod::kWeek},
    {kTagHostConnectionsMonth, AliasCounter::kConnections, AliasPeriod::kMonth},
};
// RootSteps adds this to each host id. That relies on the nine root tags following in TagId order
// in the same sequence as the host tags, as kNames lists them.
constexpr int kRootStepOffset = kTagRootBytesWrittenDay - kTagHostBytesWrittenDay;

}  // namespace

void TagProcessor::ServerStatSteps() {
  PlainStep(kTagUptime, [this] {
    // The difference times 24 gives hours: a start 1.5 days ago shows "36.00". fabs keeps a clock
    // set before the start time from giving a negative uptime.
    return FormatFixed(std::fabs(CurrentTime() - settings().getstarttime()) * 24.0, 2);
  });
  PlainStep(kTagOnline, [] { return FormatFixed(serverstats().onlinepercent(), 1); });
}

// Each counter is read only when its tag is in the page, since PlainStep skips absent names.
void TagProcessor::ServerCounterSteps() {
  PlainStep(kTagConnections, [] { return std::to_string(serverstats().getrunconnections()); });
  PlainStep(kTagClients, [] { return std::to_string(httpdata().activeusercount()); });
  PlainStep(kTagSessions, [] { return std::to_string(serverstats().getrunsessions()); });
  PlainStep(kTagBDownloaded, [] { return FormatByteSize(serverstats().getrunbyteswritten()); });
  PlainStep(kTagAllDate, [] { return ShortDateText(serverstats().getreset()); });
  PlainStep(kTagAllConnections, [] { return std::to_string(serverstats().getconnections()); });
  PlainStep(kTagAllSessions, [] { return std::to_string(serverstats().getsessions()); });
  PlainStep(kTagAllBDownloaded, [] { return FormatByteSize(serverstats().getbyteswritten()); });
}

void TagProcessor::MonitorSteps() {
  if (!Holds(kMarkMonitor)) return;
  // Logs the argument as written, and Log itself shows any placeholder in it as its shown text;
  // the returned error text replaces that use in the page.
  auto missing = [this](TagId id, const std::string& name, const char* error) {
    Log("> File does not exist (" + std::string(TagName(id)) + " = " + name + ")");
    return std::string(error);
  };
  LoopStep(kTagMonitorCount, [&](const std::string& name) {
    int32_t value = 0;
    // Data turns placeholders back into shown text, so the lookup sees the name the visitor sent,
    // not the mark.
    if (!monitoredfiles().monitoredcount(Data(name), value)) {
      return missing(kTagMonitorCount, name, "ERR: count");
    }
    return std::to_string(value);
  });
  LoopStep(kTagMonitorToday, [&](const std::string& name) {
    int32_t value = 0;
    if (!monitoredfiles().monitoredcounttoday(Data(name), value)) {
      return missing(kTagMonitorToday, name, "ERR: today");
    }
    return std::to_string(value);
  });
  LoopStep(kTagMonitorAvgSince, [&](const std::string& name) {
    TDateTime value = 0;
    if (!monitoredfiles().monitoredstarttime(Data(name), value)) {
      return missing(kTagMonitorAvgSince, name, "ERR: avg since");
    }
    return ShortDateText(value);
  });
  LoopStep(kTagMonitorAvgPerDay, [&](const std::string& name) {
    double value = 0;
    if (!monitoredfiles().monitoredavgperday(Data(name), value)) {
      return missing(kTagMonitorAvgPerDay, name, "ERR: avg per day");
    }
    return FormatFixed(value, 1);
  });
}

// Example: 7200000 bytes written over a 2-hour uptime give 3600000 per hour, truncated, then
// passed through FormatByteSize with "/h" added. The tag goes through Holds and Replace rather
// than PlainStep.
void TagProcessor::BDownAvgStep() {
  if (!Holds(kTagBDownAvg)) return;
  const double hours = std::fabs(CurrentTime() - settings().getstarttime()) * 24.0;
  const double bytes = static_cast<double>(serverstats().getrunbyteswritten());
  std::string value = "-/h";  // no running time yet: the division has no result
  if (hours > 0) {
    const double per_hour = std::trunc(bytes / hours);
    // A quotient that is not finite or is too large for int64 keeps "-/h".
    if (std::isfinite(per_hour) && std::fabs(per_hour) < 9.0e18) {
      value = FormatByteSize(static_cast<int64_t>(per_hour)) + "/h";
    }
  }
  Replace(TagName(kTagBDownAvg), value);
}

void TagProcessor::HostSteps() {
  if (!Holds(kMarkHost)) return;
  for (const AliasStep& step : kHostSteps) {
    // Each of the nine figures is its own loop step, so each has its own use limit and stop flag.
    LoopStep(step.id, [this, &step](const std::string& host) {
      return PeriodFigureText(domainaliases().domainfigure(Data(host), step.counter, step.period),
                              step.period);
    });
  }
}

void TagProcessor::RootSteps() {
  if (!Holds(kMarkRoot)) return;
  for (const AliasStep& step : kHostSteps) {
    // Example: kTagHostSessionsWeek plus the offset gives the id of "||ROOTSESSIONSWEEK"; the
    // counter and period come from the same host row.
    const TagId id = static_cast<TagId>(step.id + kRootStepOffset);
    LoopStep(id, [this, &step](const std::string& name) {
      return PeriodFigureText(rootaliases().rootfigure(Data(name), step.counter, step.period),
                              step.period);
    });
  }
}

}  // namespace mw
