// The link a window's desk uses when none is handed to it: the machines on USB.
#pragma once

#include <memory>

#include "link/device_link.h"

namespace varnholt {

std::unique_ptr<DeviceLink> MakeDefaultLink();

}  // namespace varnholt
