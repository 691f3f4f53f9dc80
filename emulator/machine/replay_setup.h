// --replay for either transport: the recording read, its player made and the
// one machine turned into the recorded one.
#pragma once

#include <memory>
#include <string>

#include "emulation/recording_player.h"
#include "emulator/machine/runner_options.h"

namespace varnholt::emulator {

// Empty on success, else why not, for people.
std::string SetUpReplay(RunnerOptions& options, std::shared_ptr<emulation::RecordingPlayer>& player);

}  // namespace varnholt::emulator
