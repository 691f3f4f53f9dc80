// The Win32 mailbox: a worker's calls run on the window's thread, in the
// order posted, a long burst of them in slices; calls still pending when the
// mailbox goes never run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "win32/window_mailbox.h"

namespace varnholt::win32 {
namespace {

constexpr auto GENEROUS = std::chrono::seconds(60);

// Another message for the window: it sets the bool its lParam points to.
constexpr UINT OTHER_MESSAGE = WM_APP + 7;

LRESULT CALLBACK RunsMailbox(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == OTHER_MESSAGE) {
    *reinterpret_cast<bool*>(lParam) = true;
    return 0;
  }
  if (message == WindowMailbox::MESSAGE) {
    if (auto* mailbox = reinterpret_cast<WindowMailbox*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
      mailbox->RunPending();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// A message-only window whose procedure runs the mailbox's calls.
class MailboxWindow {
 public:
  MailboxWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = RunsMailbox;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"VarnholtMailboxTest";
    RegisterClassW(&windowClass);
    m_window = CreateWindowExW(0, L"VarnholtMailboxTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    mailbox = std::make_unique<WindowMailbox>(m_window);
    SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(mailbox.get()));
  }
  ~MailboxWindow() { DestroyWindow(m_window); }
  MailboxWindow(const MailboxWindow&) = delete;
  MailboxWindow& operator=(const MailboxWindow&) = delete;

  HWND Window() const { return m_window; }
  void Forget() {
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    mailbox.reset();
  }

  // Runs the window's messages until done() or the bound; false at the bound.
  template <typename Done>
  bool PumpUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    return true;
  }

  std::unique_ptr<WindowMailbox> mailbox;

 private:
  HWND m_window = nullptr;
};

TEST(WindowMailbox, RunsAWorkersCallsOnTheWindowThreadInOrder) {
  MailboxWindow window;
  ASSERT_NE(window.Window(), nullptr);
  constexpr int CALLS = 500;
  std::vector<int> ran;  // touched only by the calls, on this thread
  bool allOnWindowThread = true;
  std::atomic<bool> workerSawWindowThread{true};
  WindowMailbox& mailbox = *window.mailbox;
  std::thread worker([&] {
    workerSawWindowThread = mailbox.OnWindowThread();
    for (int i = 0; i < CALLS; ++i) {
      mailbox.Post([&ran, &allOnWindowThread, &mailbox, i] {
        allOnWindowThread = allOnWindowThread && mailbox.OnWindowThread();
        ran.push_back(i);
      });
    }
  });
  const bool done = window.PumpUntil([&] { return ran.size() == CALLS; });
  worker.join();
  ASSERT_TRUE(done) << ran.size() << " of " << CALLS << " calls ran";
  for (int i = 0; i < CALLS; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(allOnWindowThread);
  EXPECT_FALSE(workerSawWindowThread);
  EXPECT_TRUE(mailbox.OnWindowThread());
}

// A call that opens a modal loop lets the later calls run inside it, still in order.
TEST(WindowMailbox, KeepsTheOrderWhenACallRunsANestedLoop) {
  MailboxWindow window;
  std::vector<int> ran;
  window.mailbox->Post([&] {
    ran.push_back(1);
    window.mailbox->Post([&] { ran.push_back(3); });
    window.PumpUntil([&] { return ran.size() == 3; });
  });
  window.mailbox->Post([&] { ran.push_back(2); });
  ASSERT_TRUE(window.PumpUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// Calls that together outlast a slice leave the window's thread free for
// the messages that came meanwhile before the rest run.
TEST(WindowMailbox, LetsOtherMessagesInDuringALongBurst) {
  MailboxWindow window;
  bool otherRan = false;
  bool otherRanBeforeSecond = false;
  bool secondRan = false;
  window.mailbox->Post([&] {
    // As costly as a slice, as a log line is under Wine.
    const auto until = std::chrono::steady_clock::now() + WindowMailbox::SLICE;
    while (std::chrono::steady_clock::now() <= until) {
    }
    PostMessageW(window.Window(), OTHER_MESSAGE, 0, reinterpret_cast<LPARAM>(&otherRan));
  });
  window.mailbox->Post([&] {
    otherRanBeforeSecond = otherRan;
    secondRan = true;
  });
  ASSERT_TRUE(window.PumpUntil([&] { return secondRan; }));
  EXPECT_TRUE(otherRanBeforeSecond);
}

TEST(WindowMailbox, DropsCallsPendingWhenItGoes) {
  MailboxWindow window;
  bool ran = false;
  window.mailbox->Post([&ran] { ran = true; });
  window.Forget();
  // The message it posted still arrives, and finds no call to run.
  bool sentinel = false;
  PostMessageW(window.Window(), WM_NULL, 0, 0);
  window.PumpUntil([&] {
    sentinel = true;
    return true;
  });
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_TRUE(sentinel);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace varnholt::win32
