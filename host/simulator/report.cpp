/*
 * Counts a run's checks and the failed ones over the entry runs, the published items and the
 * consumer's calls, and joins text parts for display.
 */
#include "host/simulator/report.h"

namespace baton::sim {

namespace {

// Both counts use this one walk, so they cover the same steps.
template <typename Visit>
void ForEachStep(const RunReport& report, Visit&& visit) {
  for (const EntryRun& run : report.runs) visit(run.step);
  for (const PublishedItem& item : report.items) visit(item.step);
  for (const Step& step : report.consumer_calls) visit(step);
}

}  // namespace

size_t RunReport::CheckCount() const {
  size_t count = 0;
  ForEachStep(*this, [&](const Step& step) { count += step.checks.size(); });
  return count;
}

size_t RunReport::FailedCount() const {
  size_t count = 0;
  ForEachStep(*this, [&](const Step& step) {
    for (const Check& check : step.checks) count += check.held ? 0 : 1;
  });
  return count;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  // The separator depends on the text so far, so leading empty parts vanish: {"", "a"} gives "a".
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text.empty() ? "none" : text;
}

}  // namespace baton::sim
