// The reader against a FIFO, which only POSIX systems keep among files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "recording/recording_reader.h"
#include "support/temp_folder.h"

namespace varnholt::recording {
namespace {

TEST(RecordingFifoTest, IsRefusedWithoutWaitingForAWriter) {
  const test::TempFolder folder("recording-fifo");
  const std::string fifo = (folder.Path() / "pipe.jsonl.gz").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  EXPECT_EQ(RecordingFile::Open(fifo).error, fifo + ": not a regular file");
}

}  // namespace
}  // namespace varnholt::recording
