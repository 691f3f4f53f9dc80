// Signal masks on Windows: console events run on a thread of their own and
// never interrupt a worker, so there is nothing to block.
#include "link/signal_mask.h"

namespace varnholt {

void BlockOutsideSignals() {}

OutsideSignalsBlocked::OutsideSignalsBlocked() : m_saved{} {}

OutsideSignalsBlocked::~OutsideSignalsBlocked() = default;

}  // namespace varnholt
