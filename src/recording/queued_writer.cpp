// The writer thread: takes one piece at a time and writes it whole.
#include "recording/queued_writer.h"

#include <utility>

#include "files/system_error.h"

namespace varnholt::recording {

namespace {

// Moves file writing off the caller's thread: Add puts pieces in a queue bounded by bytes, and one
// thread takes them out in order and writes them. One mutex guards the queue, the byte count, the
// flags and the error, and is released during the write itself. Finish lets the queue drain and
// reports the error, while Abandon drops what is waiting. The first write error ends the thread,
// and later pieces are refused.
WriteFunction OrWrite(WriteFunction write) {
  if (write) return write;
  return [](files::FileHandle& file, const char* bytes, std::size_t size) { return file.Write(bytes, size); };
}

}  // namespace

// The thread may enter Run at once, so the members Run uses must be declared before m_thread.
QueuedWriter::QueuedWriter(files::FileHandle& file, std::size_t capacity, WriteFunction write)
    : m_file(file), m_capacity(capacity), m_write(OrWrite(std::move(write))), m_thread([this] { Run(); }) {}

QueuedWriter::~QueuedWriter() {
  Abandon();
  if (m_thread.joinable()) m_thread.join();
}

QueuedWriter::Push QueuedWriter::Add(std::string bytes) {
  std::lock_guard lock(m_mutex);
  if (m_error != 0 || m_abandoned) return Push::Failed;
  // m_held still counts the piece being written. With a capacity of 100 and 80 held, 20 bytes fit
  // and 21 do not.
  if (m_held + bytes.size() > m_capacity) return Push::Full;
  m_held += bytes.size();
  m_queue.push_back(std::move(bytes));
  m_wake.notify_one();
  return Push::Queued;
}

int QueuedWriter::Finish() {
  {
    std::lock_guard lock(m_mutex);
    m_closing = true;
    m_wake.notify_one();
  }
  // Joined outside the lock, which Run needs in order to end.
  if (m_thread.joinable()) m_thread.join();
  return Error();
}

void QueuedWriter::Abandon() {
  std::lock_guard lock(m_mutex);
  m_abandoned = true;
  m_queue.clear();
  m_wake.notify_one();
}

int QueuedWriter::Error() const {
  std::lock_guard lock(m_mutex);
  return m_error;
}

void QueuedWriter::Run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return !m_queue.empty() || m_closing || m_abandoned; });
    // On closing, the thread leaves only once the queue is empty; abandoning does not wait for
    // that.
    if (m_abandoned || m_queue.empty()) return;
    std::string piece = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    int error = 0;
    for (std::size_t done = 0; done < piece.size() && error == 0;) {
      const long n = m_write(m_file, piece.data() + done, piece.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0) {
        error = files::DiskFullError();  // a write that takes nothing will never take it
      } else {
        // FileHandle::Write has retried an interrupted write already.
        error = files::LastSystemError();
        // Zero means no error, so a failure without a system code becomes -1.
        if (error == 0) error = -1;
      }
    }
    lock.lock();
    m_held -= piece.size();
    if (error != 0) {
      m_error = error;
      m_queue.clear();
      return;
    }
  }
}

}  // namespace varnholt::recording
