// The image buffer against what only POSIX systems have: FIFOs, file modes,
// /proc files and a limit on the address space.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "image/image_buffer.h"
#include "image/image_file_fixture.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

TEST_F(ImageFileTest, ReadsFilesThatReportNoSize) {
  // /proc files say they are empty yet have content: the read goes to the end, not to st_size.
  const LoadResult result = image.LoadFile("/proc/self/status");
  if (result.status == LoadStatus::OpenFailed) GTEST_SKIP() << result.message;
  ASSERT_TRUE(result.ok()) << result.message;
  ASSERT_GT(image.Length(), 5u);
  EXPECT_EQ(std::string(image.Data(), image.Data() + 5), "Name:");
}

// The table of refusals is run by image_buffer_test.cpp; these rows join it.
INSTANTIATE_TEST_SUITE_P(
    PosixFiles, RefusedLoadTest,
    ::testing::Values(
        // A FIFO must not make the load wait for a writer.
        RefusalCase{"fifo",
                    [](const std::string& dir, std::string* skip) {
                      const std::string path = dir + "/pipe.kvf";
                      if (::mkfifo(path.c_str(), 0600) != 0) {
                        *skip = std::string("mkfifo: ") + std::strerror(errno);
                        return std::string();
                      }
                      return path;
                    },
                    LoadStatus::OpenFailed, 0, "not a regular file"},
        RefusalCase{"no_read_permission",
                    [](const std::string& dir, std::string* skip) {
                      if (::geteuid() == 0) {
                        *skip = "root reads files whatever their mode";
                        return std::string();
                      }
                      const std::string path =
                          WriteFile(dir, "locked.kvf", Bytes(10, 0));
                      fs::permissions(path, fs::perms::none);
                      return path;
                    },
                    LoadStatus::OpenFailed, EACCES, "cannot open"},
        // Reading from address 0 of our own memory fails after a good open.
        RefusalCase{"read_error",
                    [](const std::string&, std::string* skip) {
                      const int fd = ::open("/proc/self/mem", O_RDONLY);
                      if (fd < 0) {
                        *skip = std::string("/proc/self/mem: ") + std::strerror(errno);
                        return std::string();
                      }
                      ::close(fd);
                      return std::string("/proc/self/mem");
                    },
                    LoadStatus::ReadFailed, EIO, "cannot read"}),
    [](const auto& row) { return std::string(row.param.name); });

#if defined(__SANITIZE_ADDRESS__)
#define VARNHOLT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNHOLT_ASAN 1
#endif
#endif

// Runs in a death-test child: 0 when the load ends as out of memory with no image left.
[[maybe_unused]] int LoadWithLittleMemory(ImageBuffer& image, const std::string& path) {
  const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  const LoadResult result = image.LoadFile(path);
  const bool right = result.status == LoadStatus::OutOfMemory && !image.HasImage() &&
                     image.Length() == 0 && result.errorNumber == ENOMEM &&
                     result.message.find(path) != std::string::npos;
  return right ? 0 : 1;
}

TEST_F(ImageFileTest, NoMemoryLeavesNoImage) {
#ifdef VARNHOLT_ASAN
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  const std::string path = (fs::path(m_dir) / "large.kvf").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const bool sparse = ::ftruncate(fd, off_t{3} << 30) == 0;
  ::close(fd);
  if (!sparse) GTEST_SKIP() << "no sparse files here";
  LoadEarlier();

  // In a child with 1 GiB of address space, the 3 GiB buffer cannot be had.
  EXPECT_EXIT(std::_Exit(LoadWithLittleMemory(image, path)), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace varnholt
