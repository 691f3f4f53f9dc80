// The local offset on POSIX: localtime_r under the TZ in force, read afresh
// each time so that a changed TZ counts.
#include <ctime>

#include "history/local_time.h"

namespace varnholt::history {

std::optional<std::int64_t> LocalOffsetAt(std::int64_t secondsSinceEpoch) {
  tzset();
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(local.tm_gmtoff);
}

}  // namespace varnholt::history
