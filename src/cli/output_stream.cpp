// The output stream's formatting and its two plain kinds.
#include "cli/output_stream.h"

#include <cstdarg>
#include <vector>

namespace varnholt::cli {

void Print(OutputStream* out, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The measuring pass uses up args, so the second pass needs its own copy, taken beforehand.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative size is a formatting error and zero is empty text; neither reaches the stream. "ok
  // %d\n" with 7 gives size 5 and a buffer of 6: the extra byte holds the terminator, which is not
  // written.
  if (size > 0) {
    std::vector<char> text(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    out->Write(std::string_view(text.data(), static_cast<std::size_t>(size)), LineRole{});
  }
  va_end(again);
}

void Put(OutputStream* out, std::string_view text) { out->Write(text, LineRole{}); }

void WriteLine(OutputStream* out, std::string_view line, const LineRole& role) { out->Write(line, role); }

void FileStream::Write(std::string_view bytes, const LineRole&) {
  std::fwrite(bytes.data(), 1, bytes.size(), m_file);
  std::fflush(m_file);
}

OutputStream* StandardOut() {
  // Built on first use and owned by this function; callers must not delete it.
  static FileStream out(stdout);
  return &out;
}

OutputStream* StandardErr() {
  static FileStream err(stderr);
  return &err;
}

void StringStream::Write(std::string_view bytes, const LineRole&) {
  const std::lock_guard lock(m_mutex);
  m_text.append(bytes);
}

std::string StringStream::Text() const {
  // The copy is made under the lock, so a concurrent Write cannot change it midway.
  const std::lock_guard lock(m_mutex);
  return m_text;
}

}  // namespace varnholt::cli
