// Output that never holds up an update: what `update` and `station` print is
// queued in memory, up to a cap, and written out by a thread of its own,
// however slowly it is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace varnholt::cli {

class OutputQueue;

// How much may wait for a stalled reader before lines start to give way.
inline constexpr std::size_t OUTPUT_QUEUE_CAP = std::size_t{8} << 20;

// What a line may become once more than the cap waits to be read. Nothing
// gives way while the reader keeps up.
struct LineRole {
  enum class Kind {
    Kept,       // always written: results, summaries, errors, anything plain
    Latest,     // a state: a newer line with the same key replaces it
    Countable,  // left out, and told: one line says how many were
  };
  Kind kind = Kind::Kept;
  std::string key;  // Latest
  // Countable: the line that stands for `count` lines left out.
  std::string (*notShown)(std::uint64_t count) = nullptr;
};

// Two FILE streams in place of stdout and stderr. A write only queues the
// bytes, in order; a writer thread, with every signal blocked, hands them to
// the file descriptors. Output that cannot be written (EPIPE, EIO) is
// dropped. The two streams share one queue when they lead to the same open
// file (a terminal, `2>&1`), so that their lines keep the order they were
// printed in; otherwise a stalled stdout never delays stderr.
class QueuedOutput {
 public:
  QueuedOutput(int outFd, int errFd, std::size_t cap = OUTPUT_QUEUE_CAP);
  // Finish().
  ~QueuedOutput();
  QueuedOutput(const QueuedOutput&) = delete;
  QueuedOutput& operator=(const QueuedOutput&) = delete;

  // Line-buffered; flush a line that does not end in '\n' (a status line).
  std::FILE* Out() const { return m_out; }
  std::FILE* Err() const { return m_err; }

  // The most bytes either queue ever held at once, queued or being written;
  // also after Finish.
  std::size_t MostHeld() const;

  // Closes both streams and returns once everything queued was written, or
  // could not be: this waits for the reader.
  void Finish();

 private:
  std::unique_ptr<OutputQueue> m_outQueue;
  std::unique_ptr<OutputQueue> m_errQueue;  // null when stderr shares stdout's
  std::FILE* m_out = nullptr;
  std::FILE* m_err = nullptr;
  std::size_t m_mostHeld = 0;  // of the queues Finish ended
};

// Writes one whole line (its '\n' included) to `out` in that role. Into a
// QueuedOutput stream the role applies; any other stream just gets the line.
void WriteLine(std::FILE* out, std::string_view line, const LineRole& role);

}  // namespace varnholt::cli
