// What the port leans on from the cross toolchain: threads with stop tokens and Unicode file names.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

TEST(Toolchain, JthreadStopsOnRequest) {
  std::mutex mutex;
  std::condition_variable_any woken;
  bool stopped = false;
  std::jthread worker([&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    woken.wait(lock, stop, [] { return false; });
    stopped = stop.stop_requested();
  });
  worker.request_stop();
  worker.join();
  EXPECT_TRUE(stopped);
}

// A name outside any ANSI code page, built from UTF-8, must survive a round trip.
TEST(Toolchain, FileNameOutsideAnsiCodePage) {
  namespace fs = std::filesystem;
  const std::u8string name = u8"mäschine_Привет.KVF";
  const fs::path dir = fs::temp_directory_path() / u8"varnholt-smoke";
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / name, std::ios::binary) << "frame"; }

  std::u8string found;
  for (const auto& entry : fs::directory_iterator(dir)) found = entry.path().filename().u8string();
  std::ifstream in(dir / name, std::ios::binary);
  std::string content;
  in >> content;
  in.close();
  fs::remove_all(dir);

  EXPECT_EQ(found, name);
  EXPECT_EQ(content, "frame");
}

}  // namespace
