// Choosing and ordering history records.
#include "history/history_query.h"

namespace varnholt::history {

SinceArgument ParseSince(std::string_view, std::int64_t) {
  SinceArgument result;
  result.error = "--since is not supported yet";
  return result;
}

std::vector<UpdateRecord> SelectRecords(std::vector<UpdateRecord> records, const HistoryFilter&) { return records; }

}  // namespace varnholt::history
