// Reads a recording for --replay and makes the one machine the recorded one.
#include "emulator/machine/replay_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "recording/recording_reader.h"

namespace varnholt::emulator {

std::string SetUpReplay(RunnerOptions& options, std::shared_ptr<RecordingPlayer>& player) {
  const varnholt::recording::ReadResult read = varnholt::recording::ReadRecordingFile(options.replay);
  if (!read.recording) return read.error;
  ReplayOptions replay;
  replay.speed = options.replaySpeed;
  if (!options.replayImage.empty()) {
    std::ifstream in(options.replayImage, std::ios::binary);
    if (!in) return "cannot read " + options.replayImage + ": " + std::strerror(errno);
    replay.image.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  RecordingPlayer::Loaded loaded = RecordingPlayer::Load(*read.recording, std::move(replay));
  if (!loaded.player) return options.replay + ": " + loaded.error;
  player = loaded.player;
  MachineConfig& machine = options.machines.at(0);
  const varnholt::recording::MachineFacts& recorded = player->Machine();
  machine.location = recorded.location;
  machine.product = recorded.name;
  machine.serial = recorded.serial;
  unsigned vendor = 0;
  unsigned product = 0;
  if (std::sscanf(recorded.usbId.c_str(), "%4x:%4x", &vendor, &product) == 2) {
    machine.vendorId = static_cast<std::uint16_t>(vendor);
    machine.productId = static_cast<std::uint16_t>(product);
  }
  machine.behaviour.responder = player;
  return {};
}

}  // namespace varnholt::emulator
