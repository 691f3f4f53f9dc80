// Hands bytes to a file on a thread of its own, through a bounded queue, so
// that the thread that makes them never waits for the disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "files/folder.h"

namespace varnholt::recording {

// FileHandle::Write's contract: bytes written, or -1 with the system's
// error (files::LastSystemError) set.
using WriteFunction = std::function<long(files::FileHandle& file, const char* bytes, std::size_t size)>;

class QueuedWriter {
 public:
  // file stays the caller's and must outlive the writer; capacity bounds
  // the bytes waiting or being written.
  QueuedWriter(files::FileHandle& file, std::size_t capacity, WriteFunction write);
  // Abandons what is still queued.
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  enum class Push { Queued, Full, Failed };
  // Never waits for a write: Full when the bytes would not fit, Failed once a
  // write has failed; then nothing was queued.
  Push Add(std::string bytes);
  // Waits until everything queued is written and the thread has ended; the
  // system's error of the first write that failed, 0 when all went.
  int Finish();
  // Stops after the write under way, without waiting for it.
  void Abandon();
  // The system's error of the write that failed, 0 while none did.
  int Error() const;

 private:
  void Run();

  files::FileHandle& m_file;
  const std::size_t m_capacity;
  WriteFunction m_write;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::string> m_queue;
  std::size_t m_held = 0;  // bytes queued or being written
  bool m_closing = false;  // no more bytes come: write what is queued, then end
  bool m_abandoned = false;
  int m_error = 0;
  std::thread m_thread;  // last: it starts once everything above is set
};

}  // namespace varnholt::recording
