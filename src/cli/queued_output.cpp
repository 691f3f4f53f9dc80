// A queue of byte chunks per output file, bounded by lines giving way, and
// the thread that drains it; stdio streams on top through fopencookie.
#include "cli/queued_output.h"

#include "link/signal_mask.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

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

  static void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        // Someone handed us a non-blocking file; wait here, never in the update.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // EPIPE, EIO, a full disk: this output is lost, the update goes on
      }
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

struct Sink {
  OutputQueue* queue;
  int fd;
};

// While WriteLine writes a line, the stream's bytes are gathered here, to be
// queued whole in the line's role.
struct Gathered {
  Sink* sink = nullptr;
  std::string bytes;
};
thread_local Gathered* t_gathering = nullptr;

ssize_t QueueWrite(void* cookie, const char* data, std::size_t size) {
  auto* sink = static_cast<Sink*>(cookie);
  if (t_gathering != nullptr) {
    t_gathering->sink = sink;
    t_gathering->bytes.append(data, size);
  } else {
    sink->queue->Push(sink->fd, std::string_view(data, size), LineRole{});
  }
  return static_cast<ssize_t>(size);
}

int FreeSink(void* cookie) {
  delete static_cast<Sink*>(cookie);
  return 0;
}

std::FILE* QueuedStream(OutputQueue& queue, int fd) {
  auto* sink = new Sink{&queue, fd};
  std::FILE* file = fopencookie(sink, "w", cookie_io_functions_t{nullptr, QueueWrite, nullptr, FreeSink});
  if (file == nullptr) {
    delete sink;
    throw std::bad_alloc();
  }
  setvbuf(file, nullptr, _IOLBF, BUFSIZ);
  return file;
}

// Whether two descriptors lead to the same file (a terminal, one pipe).
bool SameFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

void WriteLine(std::FILE* out, std::string_view line, const LineRole& role) {
  // Held throughout, so that no other thread's bytes join the line.
  flockfile(out);
  std::fflush(out);  // what came before keeps its own role
  Gathered gathered;
  t_gathering = &gathered;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  t_gathering = nullptr;
  if (gathered.sink != nullptr) gathered.sink->queue->Push(gathered.sink->fd, gathered.bytes, role);
  funlockfile(out);
}

QueuedOutput::QueuedOutput(int outFd, int errFd, std::size_t cap) : m_outQueue(std::make_unique<OutputQueue>(cap)) {
  if (!SameFile(outFd, errFd)) m_errQueue = std::make_unique<OutputQueue>(cap);
  m_out = QueuedStream(*m_outQueue, outFd);
  m_err = QueuedStream(m_errQueue ? *m_errQueue : *m_outQueue, errFd);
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
  for (std::FILE** file : {&m_out, &m_err}) {
    if (*file != nullptr) std::fclose(*file);
    *file = nullptr;
  }
  m_mostHeld = MostHeld();  // nothing more comes in once the streams are closed
  m_errQueue.reset();
  m_outQueue.reset();
}

}  // namespace varnholt::cli
