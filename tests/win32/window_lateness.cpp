// How late the Windows window's thread answers while updates run: a benchmark, run by hand.
// Usage (under scripts/wine-gui-run): window_lateness [RUNS]
// Every 10 ms a WM_NULL goes to the window and the time until it is answered
// is taken; a thread that waited for USB or hashing would answer late.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "files/native_path.h"
#include "resources/dialog_templates.h"
#include "win32/window_driver.h"

using namespace varnholt;
using namespace varnholt::test;

namespace {

// Starts the program once for each recorded machine, clicks Update a number of times, and times a
// WM_NULL round trip over and over for as long as the Update button stays disabled. The samples
// are summed up as percentiles for each machine and then pooled for a final line. Percentile sorts
// its own copy, so the caller's samples keep their order; it needs at least one value, which main
// makes sure of before calling it.
double Percentile(std::vector<double> sorted, double p) {
  std::sort(sorted.begin(), sorted.end());
  // Rounds to the nearest index: 10 samples at p = 0.50 give 4.5 + 0.5 = 5, the sixth smallest,
  // and p = 1.0 gives 9.5, cut to 9, the largest.
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[at];
}

int Fail(const char* why) {
  std::fprintf(stderr, "window_lateness: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max turns that into one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* state = std::getenv("LOCALAPPDATA");
  if (!state) return Fail("LOCALAPPDATA names no state folder");
  const struct {
    const char* name;
    const char* recording;
  } machines[] = {
      {"success", "tests/recording/kernel_recordings/success.jsonl.gz"},
      {"replies 15 to 25 ms late", "tests/recording/kernel_recordings/replies_15_to_25ms_late.jsonl.gz"},
      {"silent", "tests/recording/kernel_recordings/silent_from_a_data_frame.jsonl.gz"},
  };
  std::vector<double> all;
  for (const auto& machine : machines) {
    // Lives for one turn of the loop, so an early return also ends the program through the
    // destructor.
    RunningWindow app({"--emulate", SourceFile(machine.recording), SourceFile("tests/recording/kernel_recordings/image.KVF")},
                      files::PathOf(state));
    HWND main = app.WaitForMain();
    if (!main) return Fail("no main window");
    std::vector<double> lateness;
    for (int run = 0; run < runs; ++run) {
      // A failure's box waits for the operator.
      const bool ready = WaitUntil([&] {
        if (HWND box = app.Box()) RunningWindow::Answer(box, IDOK);
        // The answer is only posted, so the box may still be up; the next look then answers it
        // again.
        return app.Box() == nullptr && app.IsEnabled(IDC_UPDATE);
      });
      if (!ready) return Fail("never ready");
      app.Click(IDC_UPDATE);
      // The click is posted too. Without this wait the loop below could find the button still
      // enabled and take no samples.
      if (!WaitUntil([&] { return !app.IsEnabled(IDC_UPDATE); })) return Fail("Update did not start");
      const auto clicked = std::chrono::steady_clock::now();
      while (!app.IsEnabled(IDC_UPDATE)) {
        const auto start = std::chrono::steady_clock::now();
        DWORD_PTR ignored = 0;
        // WM_NULL asks nothing of the window, so the time is spent waiting for its thread. One
        // left unanswered counts as about 10,000 ms.
        SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_NORMAL, 10'000, &ignored);
        const auto answered = std::chrono::steady_clock::now();
        lateness.push_back(std::chrono::duration<double, std::milli>(answered - start).count());
        if (lateness.back() > 50) {
          std::printf("  %s: %.0f ms late, %.0f ms into the update\n", machine.name, lateness.back(),
                      std::chrono::duration<double, std::milli>(start - clicked).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    app.Click(IDC_EXIT);
    app.WaitForExit();
    if (lateness.empty()) return Fail("no samples");
    std::printf("%-26s %6zu samples  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms\n", machine.name, lateness.size(),
                Percentile(lateness, 0.50), Percentile(lateness, 0.99), Percentile(lateness, 1.0));
    // Pooled sample by sample, so a machine with longer updates weighs more in the last line.
    all.insert(all.end(), lateness.begin(), lateness.end());
  }
  std::printf("%-26s %6zu samples  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms\n", "all", all.size(),
              Percentile(all, 0.50), Percentile(all, 0.99), Percentile(all, 1.0));
  return 0;
}
