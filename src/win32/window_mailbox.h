// The desk's mailbox on Win32: calls from any thread queued here, and one
// private message posted to the window so that its thread runs them.
#pragma once

#include <windows.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include "desk/mailbox.h"

namespace varnholt::win32 {

class WindowMailbox final : public Mailbox {
 public:
  // The message the window's procedure answers with RunPending().
  static constexpr UINT MESSAGE = WM_APP + 1;

  // Made on the window's thread, once the window exists.
  explicit WindowMailbox(HWND window);
  // Calls still pending are dropped; messages already posted find nothing.
  ~WindowMailbox() override;
  WindowMailbox(const WindowMailbox&) = delete;
  WindowMailbox& operator=(const WindowMailbox&) = delete;

  void Post(std::function<void()> call) override;
  bool OnWindowThread() const override;

  // On MESSAGE: runs the calls queued so far, oldest first, for at most about
  // SLICE, then posts MESSAGE again for the rest, so the window's thread
  // answers between them. A call that opens a modal box lets the box's loop
  // run the later ones, still in order.
  void RunPending();

  static constexpr std::chrono::milliseconds SLICE{8};

 private:
  const HWND m_window;
  const DWORD m_threadId;
  std::mutex m_lock;
  std::deque<std::function<void()>> m_calls;
  bool m_posted = false;  // a MESSAGE is on its way and will look at m_calls
};

}  // namespace varnholt::win32
