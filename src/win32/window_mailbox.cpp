// The desk's mailbox on Win32.
#include "win32/window_mailbox.h"

#include <chrono>
#include <utility>

namespace varnholt::win32 {

WindowMailbox::WindowMailbox(HWND window) : m_window(window), m_threadId(GetCurrentThreadId()) {}

WindowMailbox::~WindowMailbox() {
  const std::lock_guard<std::mutex> hold(m_lock);
  m_calls.clear();
}

void WindowMailbox::Post(std::function<void()> call) {
  {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_calls.push_back(std::move(call));
    if (m_posted) return;
    m_posted = true;
  }
  // One message for a burst of calls: the queue can never fill with them.
  if (!PostMessageW(m_window, MESSAGE, 0, 0)) {
    // The window has gone: its calls are dropped with it.
    const std::lock_guard<std::mutex> hold(m_lock);
    m_posted = false;
  }
}

bool WindowMailbox::OnWindowThread() const { return GetCurrentThreadId() == m_threadId; }

void WindowMailbox::RunPending() {
  {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_posted = false;
  }
  // A worker's burst of reports (the log pane's lines cost milliseconds each
  // under Wine) would otherwise keep input, painting and other messages out
  // for as long as it lasts: after a slice the rest waits for a fresh
  // message, behind what came in meanwhile, still in order.
  const auto sliceEnd = std::chrono::steady_clock::now() + SLICE;
  for (;;) {
    std::function<void()> call;
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      if (m_calls.empty()) return;
      if (std::chrono::steady_clock::now() >= sliceEnd) {
        if (m_posted) return;  // a Post since the start already sent one
        m_posted = true;
        break;
      }
      call = std::move(m_calls.front());
      m_calls.pop_front();
    }
    call();
  }
  if (!PostMessageW(m_window, MESSAGE, 0, 0)) {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_posted = false;
  }
}

}  // namespace varnholt::win32
