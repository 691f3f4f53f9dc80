// An unbounded queue of byte chunks per output file and the thread that
// drains it; stdio streams on top through fopencookie.
#include "cli/queued_output.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

namespace varnholt::cli {

class OutputQueue {
 public:
  OutputQueue() {
    // Handlers must run on the thread that runs the update, never here.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    m_thread = std::thread([this] { WriteOut(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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

  void Push(int fd, std::string_view bytes) {
    {
      std::lock_guard lock(m_mutex);
      m_chunks.push_back({fd, std::string(bytes)});
    }
    m_wake.notify_one();
  }

 private:
  struct Chunk {
    int fd;
    std::string bytes;
  };

  void WriteOut() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return !m_chunks.empty() || m_finishing; });
      if (m_chunks.empty()) return;
      std::deque<Chunk> taken;
      taken.swap(m_chunks);
      lock.unlock();
      // Neighbouring chunks for the same file go out in one write.
      std::string run;
      for (std::size_t i = 0; i < taken.size(); ++i) {
        run += taken[i].bytes;
        if (i + 1 == taken.size() || taken[i + 1].fd != taken[i].fd) {
          WriteAll(taken[i].fd, run);
          run.clear();
        }
      }
      lock.lock();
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

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Chunk> m_chunks;
  bool m_finishing = false;
  std::thread m_thread;
};

namespace {

struct Sink {
  OutputQueue* queue;
  int fd;
};

ssize_t QueueWrite(void* cookie, const char* data, std::size_t size) {
  auto* sink = static_cast<Sink*>(cookie);
  sink->queue->Push(sink->fd, std::string_view(data, size));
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

QueuedOutput::QueuedOutput(int outFd, int errFd) : m_outQueue(std::make_unique<OutputQueue>()) {
  if (!SameFile(outFd, errFd)) m_errQueue = std::make_unique<OutputQueue>();
  m_out = QueuedStream(*m_outQueue, outFd);
  m_err = QueuedStream(m_errQueue ? *m_errQueue : *m_outQueue, errFd);
}

QueuedOutput::~QueuedOutput() { Finish(); }

void QueuedOutput::Finish() {
  for (std::FILE** file : {&m_out, &m_err}) {
    if (*file != nullptr) std::fclose(*file);
    *file = nullptr;
  }
  m_errQueue.reset();
  m_outQueue.reset();
}

}  // namespace varnholt::cli
