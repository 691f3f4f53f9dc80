// Holds a window's other thread (its worker, its image load) at a point the
// test chooses, until the test opens it.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "image/image_buffer.h"

namespace varnholt::test {

// Holds the calling thread until the test opens it; installed in a link hook
// or an image loader before the thread starts. A call from the window's own
// thread is recorded and never held: holding it would hang the test.
class Gate {
 public:
  void Hold() {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
      heldOnWindowThread = true;
      return;
    }
    std::unique_lock lock(m_mutex);
    entered = true;
    // The bound only guards against hanging the suite.
    m_opened.wait_for(lock, std::chrono::minutes(2), [this] { return m_open; });
  }
  void Open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_opened.notify_all();
  }

  std::atomic<bool> entered{false};
  std::atomic<bool> heldOnWindowThread{false};

 private:
  std::mutex m_mutex;
  std::condition_variable m_opened;
  bool m_open = false;
};

// An image loader, as the windows take one, held at the gate before it loads
// `bytes`. Everything is shared: an abandoned load's thread may outlive the
// test's scope. `token`, when given, lives as long as the loader's copies.
inline std::function<LoadResult(ImageBuffer&, const std::string&)> HeldLoader(
    const std::shared_ptr<Gate>& gate, const QByteArray& bytes, const std::shared_ptr<int>& token = nullptr) {
  return [gate, bytes, token](ImageBuffer& image, const std::string&) {
    gate->Hold();
    return image.LoadBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                           static_cast<std::size_t>(bytes.size()));
  };
}

}  // namespace varnholt::test
