// The local time zone as the platform knows it: the one question the history
// asks of it, so that another platform answers it in a file of its own.
#pragma once

#include <cstdint>
#include <optional>

namespace varnholt::history {

// Seconds east of UTC that local clocks showed at this instant (seconds since
// the epoch, UTC); nothing when the platform cannot say.
std::optional<std::int64_t> LocalOffsetAt(std::int64_t secondsSinceEpoch);

}  // namespace varnholt::history
