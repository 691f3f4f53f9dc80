// `history`: the updates recorded from this account, by the time each ended,
// oldest first, narrowed to a machine, the failures or a time on request.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "history/history_file.h"
#include "history/state_folder.h"
#include "history/history_query.h"
#include "text/outside_text.h"

namespace varnholt::cli {

namespace {

// Words people read for the record's "source"; an unknown one as it is.
std::string SourceWords(const std::string& source) {
  if (source == "cli") return "command line";
  if (source == "window" || source == "station") return source;
  return source.empty() ? "-" : source;
}

// The end in local time with its offset; a line whose times cannot be read
// shows its end as written.
std::string EndText(const history::UpdateRecord& r) {
  const std::optional<std::int64_t> at = history::RecordTimeMs(r);
  return at ? history::FormatLocalTime(*at) : r.end;
}

// Every field is read back from a file anyone with the account can edit, so
// each one is shown as live text from outside is.
void PrintRecord(const history::UpdateRecord& r) {
  const std::string machine = r.location.empty() ? "-" : r.location + " " + r.usbId;
  const std::string serial = r.serial.empty() ? "" : " serial " + r.serial;
  // A recording played back must never pass for a machine that was updated.
  const std::string source = SourceWords(r.source) + (r.emulated ? " (emulated)" : "");
  std::printf("%s  %-12s  %-11s %s%s  %s (%s, sha256 %s)  %llu.%03llu s\n", ForTerminal(EndText(r)).c_str(),
              ForTerminal(source).c_str(), ForTerminal(r.result).c_str(), ForTerminal(machine).c_str(),
              ForTerminal(serial).c_str(),
              ForTerminal(r.image.path).c_str(), ForTerminal(r.image.model).c_str(),
              ForTerminal(TruncateUtf8(r.image.sha256, 12)).c_str(),
              static_cast<unsigned long long>(r.durationMs / 1000), static_cast<unsigned long long>(r.durationMs % 1000));
  if (!r.message.empty()) std::printf("    %s: %s\n", ForTerminal(r.reason).c_str(), ForTerminal(r.message).c_str());
}

}  // namespace

int RunHistory(const HistoryOptions& options) {
  const bool json = options.json;
  const std::string folder = history::DefaultHistoryFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "varnholt-updater-cli: no history: %s\n", history::NoStateFolderReason());
    return EXIT_UPDATE_FAILED;
  }
  const history::HistoryFile file(folder);
  const history::ReadResult read = file.Read();
  // The warnings name the path, bytes from the environment.
  for (const std::string& warning : read.warnings)
    std::fprintf(stderr, "varnholt-updater-cli: warning: %s\n", ForTerminal(DecodeOutsideText(warning)).c_str());
  if (read.missing && !json)
    std::printf("No updates recorded yet (%s).\n", ForTerminal(DecodeOutsideText(file.Path())).c_str());
  history::HistoryFilter filter;
  filter.serial = options.serial;
  filter.failedOnly = options.failedOnly;
  filter.sinceMs = options.sinceMs;
  const std::vector<history::UpdateRecord> records = history::SelectRecords(read.records, filter);
  if (records.empty() && !read.records.empty() && !json) std::printf("No recorded update matches.\n");
  for (const history::UpdateRecord& record : records) {
    // The file's own line format, re-encoded through the one JSON writer so
    // that a reader gets only whole, valid records.
    if (json) std::fputs(history::EncodeRecord(record).c_str(), stdout);
    else PrintRecord(record);
  }
  std::fflush(stdout);
  // Damaged lines were skipped and said; only a history that cannot be read fails.
  return read.unreadable ? EXIT_UPDATE_FAILED : EXIT_UPDATE_SUCCESS;
}

}  // namespace varnholt::cli
