// --replay for either transport: the recording read, its player made and the
// one machine turned into the recorded one.
#pragma once

#include <memory>
#include <string>

#include "emulator/machine/recording_player.h"
#include "emulator/machine/runner_options.h"

namespace varnholt::emulator {

// Empty on success, else why not, for people.
std::string SetUpReplay(RunnerOptions& options, std::shared_ptr<RecordingPlayer>& player);

}  // namespace varnholt::emulator
