// A scripted machine that takes every pack of any image and is done, for
// updates too long to script frame by frame.
#pragma once

#include "protocol/command_frame.h"
#include "support/scripted_link.h"

namespace varnholt::recording {

// A machine that takes every pack of any image, then is done.
inline void ScriptAcks(test::ScriptedLink& link) {
  link.AddDevice("M");
  link.keepFrames = false;
  link.defaultReply = test::AckReply();
  link.onSend = [&link](const CommandFrame& frame) {
    if (frame == MakeEndFrame()) {
      link.Queue(test::AckReply());
      link.Queue(test::DoneReply());
    }
  };
}

}  // namespace varnholt::recording
