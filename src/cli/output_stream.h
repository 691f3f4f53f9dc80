// Where the front end prints: a small stream type in place of std::FILE*, so
// that the output queue needs no stdio hooks (fopencookie is glibc's alone).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

// gnu_printf on mingw-w64: its stdio is the C99 one, %zu and all.
#if defined(__MINGW32__)
#define VARNHOLT_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define VARNHOLT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace varnholt::cli {

// What a line may become once more than the output queue's cap waits to be
// read. Nothing gives way while the reader keeps up.
struct LineRole {
  enum class Kind {
    Kept,       // always written: results, summaries, errors, anything plain
    Latest,     // a state: a newer line with the same key replaces it
    Countable,  // left out, and told: one line says how many were
  };
  Kind kind = Kind::Kept;
  std::string key;  // Latest
  // Countable: the line that stands for `count` lines left out.
  std::string (*notShown)(std::uint64_t count) = nullptr;
};

// Bytes out, each Write whole and in order, from any thread. Unbuffered:
// there is nothing to flush.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // role: what the bytes (whole lines) may become; streams without a cap ignore it.
  virtual void Write(std::string_view bytes, const LineRole& role) = 0;
};

// printf into the stream, as one Write.
void Print(OutputStream* out, const char* format, ...) VARNHOLT_PRINTF(2, 3);
void Put(OutputStream* out, std::string_view text);
// One whole line (its '\n' included) in that role.
void WriteLine(OutputStream* out, std::string_view line, const LineRole& role);

// A C stream, flushed after each write: stdout and stderr for the commands
// that print straight out (info, list).
class FileStream final : public OutputStream {
 public:
  explicit FileStream(std::FILE* file) : m_file(file) {}
  void Write(std::string_view bytes, const LineRole& role) override;

 private:
  std::FILE* m_file;
};

OutputStream* StandardOut();
OutputStream* StandardErr();

// Everything written, kept in memory (tests, and text built for later).
class StringStream final : public OutputStream {
 public:
  void Write(std::string_view bytes, const LineRole& role) override;
  std::string Text() const;

 private:
  mutable std::mutex m_mutex;
  std::string m_text;
};

}  // namespace varnholt::cli
