// Reads a recording for --replay and makes the one machine the recorded one.
#include "emulator/machine/replay_setup.h"

#include <cstdio>
#include <utility>

#include "image/image_buffer.h"
#include "recording/recording_reader.h"

namespace varnholt::emulator {

std::string SetUpReplay(RunnerOptions& options, std::shared_ptr<emulation::RecordingPlayer>& player) {
  emulation::ReplayOptions replay;
  replay.speed = options.replaySpeed;
  if (!options.replayImage.empty()) {
    // As the tool loads images: a regular file only, so that a FIFO or a device cannot hold the emulator.
    ImageBuffer image;
    const LoadResult loaded = image.LoadFile(options.replayImage);
    if (!loaded.ok()) return loaded.message;
    replay.image.emplace(image.Data(), image.Data() + image.Length());
  }
  const varnholt::recording::RecordingFile::Opened read = varnholt::recording::RecordingFile::Open(options.replay);
  if (!read.file) return read.error;
  emulation::RecordingPlayer::Loaded loaded = emulation::RecordingPlayer::Load(*read.file, std::move(replay));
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
