// A queue of byte chunks per output file, bounded by lines giving way, and
// the thread that drains it; the two output streams on top.
#include "cli/queued_output.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/output_sink.h"
#include "link/signal_mask.h"

namespace varnholt::cli {

namespace {
// What the writer takes at a time: what it holds while a write blocks.
constexpr std::size_t WRITE_BATCH = 64 * 1024;
}  // namespace

class OutputQueue {
 public:
  explicit OutputQueue(std::size_t cap) : m_cap(cap) {
    // Handlers must run on the thread that runs the update, never here.
    const OutsideSignalsBlocked blocked;
    m_thread = std::thread([this] { WriteOut(); });
  }

  ~OutputQueue() {
    {
      std::lock_guard lock(m_mutex);
      m_finishing = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }

  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  void Push(int fd, std::string_view bytes, const LineRole& role) {
    {
      std::lock_guard lock(m_mutex);
      const bool past = m_queued + m_writing + bytes.size() > m_cap;
      if (role.kind == LineRole::Kind::Latest) {
        std::string key = std::to_string(fd) + ":" + role.key;
        const auto older = m_latest.find(key);
        if (past && older != m_latest.end()) {
          m_queued -= older->second->bytes.size();
          m_chunks.erase(older->second);
        }
        const Chunks::iterator added = Append({fd, std::string(bytes), key});
        m_latest[std::move(key)] = added;
      } else if (role.kind == LineRole::Kind::Countable && past) {
        // One line per run of left-out lines, written where the run began.
        const auto pending = m_leftOut.find(fd);
        if (pending != m_leftOut.end()) {
          ++pending->second->leftOut;
        } else {
          Chunk told{fd, {}, {}};
          told.leftOut = 1;
          told.notShown = role.notShown;
          m_leftOut[fd] = Append(std::move(told));
        }
      } else {
        Append({fd, std::string(bytes), {}});
      }
      m_most = std::max(m_most, m_queued + m_writing);
    }
    m_wake.notify_one();
  }

  std::size_t MostHeld() const {
    std::lock_guard lock(m_mutex);
    return m_most;
  }

 private:
  struct Chunk {
    int fd;
    std::string bytes;
    std::string latestKey;  // a state that a newer one may replace
    std::uint64_t leftOut = 0;  // stands for this many lines left out
    std::string (*notShown)(std::uint64_t) = nullptr;
  };
  using Chunks = std::list<Chunk>;

  Chunks::iterator Append(Chunk chunk) {
    m_queued += chunk.bytes.size();
    return m_chunks.insert(m_chunks.end(), std::move(chunk));
  }

  // Takes chunks from the front, at least one, up to WRITE_BATCH bytes.
  std::vector<Chunk> TakeBatch() {
    std::vector<Chunk> batch;
    std::size_t size = 0;
    while (!m_chunks.empty() && (batch.empty() || size < WRITE_BATCH)) {
      const Chunks::iterator first = m_chunks.begin();
      if (const auto latest = m_latest.find(first->latestKey); latest != m_latest.end() && latest->second == first)
        m_latest.erase(latest);
      if (const auto told = m_leftOut.find(first->fd); told != m_leftOut.end() && told->second == first)
        m_leftOut.erase(told);
      size += first->bytes.size();
      batch.push_back(std::move(*first));
      m_chunks.erase(first);
    }
    m_queued -= size;
    m_writing = size;
    return batch;
  }

  void WriteOut() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return !m_chunks.empty() || m_finishing; });
      if (m_chunks.empty()) return;
      std::vector<Chunk> taken = TakeBatch();
      lock.unlock();
      // Neighbouring chunks for the same file go out in one write.
      std::string run;
      for (std::size_t i = 0; i < taken.size(); ++i) {
        if (taken[i].leftOut > 0 && taken[i].notShown != nullptr) taken[i].bytes = taken[i].notShown(taken[i].leftOut);
        run += taken[i].bytes;
        if (i + 1 == taken.size() || taken[i + 1].fd != taken[i].fd) {
          WriteAll(taken[i].fd, run);
          run.clear();
        }
      }
      lock.lock();
      m_writing = 0;
    }
  }

  const std::size_t m_cap;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  Chunks m_chunks;
  std::unordered_map<std::string, Chunks::iterator> m_latest;  // the newest queued state per key
  std::unordered_map<int, Chunks::iterator> m_leftOut;          // the queued "not shown" line per file
  std::size_t m_queued = 0;   // bytes in m_chunks
  std::size_t m_writing = 0;  // bytes the writer took and is writing
  std::size_t m_most = 0;
  bool m_finishing = false;
  std::thread m_thread;
};

namespace {

// One descriptor's stream: every write goes into the queue whole.
class QueuedStream final : public OutputStream {
 public:
  QueuedStream(OutputQueue& queue, int fd) : m_queue(queue), m_fd(fd) {}
  void Write(std::string_view bytes, const LineRole& role) override { m_queue.Push(m_fd, bytes, role); }

 private:
  OutputQueue& m_queue;
  int m_fd;
};

}  // namespace

QueuedOutput::QueuedOutput(int outFd, int errFd, std::size_t cap) : m_outQueue(std::make_unique<OutputQueue>(cap)) {
  if (!SameDestination(outFd, errFd)) m_errQueue = std::make_unique<OutputQueue>(cap);
  m_out = std::make_unique<QueuedStream>(*m_outQueue, outFd);
  m_err = std::make_unique<QueuedStream>(m_errQueue ? *m_errQueue : *m_outQueue, errFd);
}

QueuedOutput::~QueuedOutput() { Finish(); }

std::size_t QueuedOutput::MostHeld() const {
  std::size_t most = m_mostHeld;
  for (const auto* queue : {m_outQueue.get(), m_errQueue.get()}) {
    if (queue != nullptr) most = std::max(most, queue->MostHeld());
  }
  return most;
}

void QueuedOutput::Finish() {
  m_out.reset();
  m_err.reset();
  m_mostHeld = MostHeld();  // nothing more comes in once the streams are gone
  m_errQueue.reset();
  m_outQueue.reset();
}

}  // namespace varnholt::cli
