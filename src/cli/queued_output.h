// Output that never holds up an update: what `update` prints is queued in
// memory and written out by a thread of its own, however slowly it is read.
#pragma once

#include <cstdio>
#include <memory>

namespace varnholt::cli {

class OutputQueue;

// Two FILE streams in place of stdout and stderr. A write only queues the
// bytes, in order; a writer thread, with every signal blocked, hands them to
// the file descriptors. Output that cannot be written (EPIPE, EIO) is
// dropped. The two streams share one queue when they lead to the same open
// file (a terminal, `2>&1`), so that their lines keep the order they were
// printed in; otherwise a stalled stdout never delays stderr.
class QueuedOutput {
 public:
  QueuedOutput(int outFd, int errFd);
  // Finish().
  ~QueuedOutput();
  QueuedOutput(const QueuedOutput&) = delete;
  QueuedOutput& operator=(const QueuedOutput&) = delete;

  // Line-buffered; flush a line that does not end in '\n' (a status line).
  std::FILE* Out() const { return m_out; }
  std::FILE* Err() const { return m_err; }

  // Closes both streams and returns once everything queued was written, or
  // could not be: this waits for the reader.
  void Finish();

 private:
  std::unique_ptr<OutputQueue> m_outQueue;
  std::unique_ptr<OutputQueue> m_errQueue;  // null when stderr shares stdout's
  std::FILE* m_out = nullptr;
  std::FILE* m_err = nullptr;
};

}  // namespace varnholt::cli
