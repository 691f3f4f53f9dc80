// Output that never holds up an update: what `update` and `station` print is
// queued in memory, up to a cap, and written out by a thread of its own,
// however slowly it is read.
#pragma once

#include <cstddef>
#include <memory>

#include "cli/output_stream.h"

namespace varnholt::cli {

class OutputQueue;

// How much may wait for a stalled reader before lines start to give way.
inline constexpr std::size_t OUTPUT_QUEUE_CAP = std::size_t{8} << 20;

// The C runtime's descriptors of stdout and stderr, the same on both platforms.
inline constexpr int STDOUT_FD = 1;
inline constexpr int STDERR_FD = 2;

// Two streams in place of stdout and stderr. A write only queues the bytes,
// in order; a writer thread, with every outside signal blocked, hands them to
// the descriptors (output_sink.h). Output that cannot be written (a closed
// pipe, EIO) is dropped. The two streams share one queue when they lead to the same open
// file (a terminal, `2>&1`), so that their lines keep the order they were
// printed in; otherwise a stalled stdout never delays stderr.
class QueuedOutput {
 public:
  QueuedOutput(int outFd, int errFd, std::size_t cap = OUTPUT_QUEUE_CAP);
  // Finish().
  ~QueuedOutput();
  QueuedOutput(const QueuedOutput&) = delete;
  QueuedOutput& operator=(const QueuedOutput&) = delete;

  // Valid until Finish.
  OutputStream* Out() const { return m_out.get(); }
  OutputStream* Err() const { return m_err.get(); }

  // The most bytes either queue ever held at once, queued or being written;
  // also after Finish.
  std::size_t MostHeld() const;

  // Ends both streams and returns once everything queued was written, or
  // could not be: this waits for the reader.
  void Finish();

 private:
  std::unique_ptr<OutputQueue> m_outQueue;
  std::unique_ptr<OutputQueue> m_errQueue;  // null when stderr shares stdout's
  std::unique_ptr<OutputStream> m_out;
  std::unique_ptr<OutputStream> m_err;
  std::size_t m_mostHeld = 0;  // of the queues Finish ended
};

}  // namespace varnholt::cli
