// Requests from outside to end the process (on POSIX: SIGTERM, SIGINT,
// SIGHUP), brought to the window's thread; the window decides what to do.
#pragma once

#include <functional>
#include <memory>

namespace varnholt {

enum class QuitRequest {
  End,     // the system or the user asks the process to end (SIGTERM, SIGINT)
  HangUp,  // the terminal or the session that started it went away (SIGHUP)
};

// While one lives, these requests no longer end the process at once: each
// reaches `handler` on the thread that made it, from that thread's Qt event
// loop, and a closed pipe (SIGPIPE) is ignored. Only one at a time; the
// ordinary dispositions come back when it goes.
class QuitSignals final {
 public:
  explicit QuitSignals(std::function<void(QuitRequest)> handler);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  struct Platform;
  std::unique_ptr<Platform> m_platform;
};

}  // namespace varnholt
