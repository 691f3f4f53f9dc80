// zlib's deflate and inflate behind the two things the recording needs.
#include "recording/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

namespace varnholt::recording {

namespace {

// zlib's window bits plus 16: a gzip wrapper rather than a zlib one.
constexpr int GZIP_WINDOW_BITS = 16 + MAX_WBITS;
constexpr int MEMORY_LEVEL = 8;
// Lines are short; handing zlib this much at a time keeps its calls few.
constexpr std::size_t PENDING_LIMIT = 64 * 1024;
constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::uint8_t GZIP_MAGIC_0 = 0x1F;
constexpr std::uint8_t GZIP_MAGIC_1 = 0x8B;

}  // namespace

struct GzipMember::Stream {
  z_stream z{};
};

GzipMember::GzipMember() : m_stream(std::make_unique<Stream>()) {
  m_failed = deflateInit2(&m_stream->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL,
                          Z_DEFAULT_STRATEGY) != Z_OK;
}

GzipMember::~GzipMember() {
  // Also after a failed init: zlib checks for a stream it never set up.
  deflateEnd(&m_stream->z);
}

void GzipMember::Append(std::string_view text) {
  if (m_finished || m_failed) return;
  m_pending.append(text);
  if (m_pending.size() >= PENDING_LIMIT) Deflate(Z_NO_FLUSH);
}

std::string GzipMember::TakeOutput() { return std::exchange(m_out, {}); }

std::string GzipMember::Finish() {
  if (!m_finished && !m_failed) Deflate(Z_FINISH);
  m_finished = true;
  return m_failed ? std::string() : std::move(m_out);
}

void GzipMember::Deflate(int flush) {
  z_stream& z = m_stream->z;
  z.next_in = reinterpret_cast<Bytef*>(m_pending.data());
  z.avail_in = static_cast<uInt>(m_pending.size());
  std::array<Bytef, CHUNK> chunk;
  for (;;) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) {
      m_failed = true;
      break;
    }
    m_out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) break;
  }
  m_pending.clear();
}

std::string GzipText(std::string_view text) {
  GzipMember member;
  member.Append(text);
  return member.Finish();
}

GunzipResult Gunzip(std::span<const std::uint8_t> bytes, std::size_t maxText) {
  GunzipResult result;
  if (bytes.empty()) return {{}, "the file is empty"};
  if (bytes.size() < 2 || bytes[0] != GZIP_MAGIC_0 || bytes[1] != GZIP_MAGIC_1) return {{}, "not a gzip file"};
  if (bytes.size() > UINT32_MAX) return {{}, "the file is too large"};
  z_stream z{};
  if (inflateInit2(&z, GZIP_WINDOW_BITS) != Z_OK) return {{}, "zlib could not be set up"};
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  std::array<Bytef, CHUNK> chunk;
  for (;;) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - z.avail_out;
    if (result.text.size() + produced > maxText) {
      result.error = "it unpacks to more than " + std::to_string(maxText / (1024 * 1024)) + " MiB";
      break;
    }
    result.text.append(reinterpret_cast<const char*>(chunk.data()), produced);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another member follows, as the recorder writes them.
      if (z.avail_in >= 2 && z.next_in[0] == GZIP_MAGIC_0 && z.next_in[1] == GZIP_MAGIC_1 && inflateReset(&z) == Z_OK)
        continue;
      result.error = "there are bytes after the end of the gzip data";
      break;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      result.error = "the gzip data is cut short (truncated file)";
    } else if (rc == Z_MEM_ERROR) {
      result.error = "out of memory";
    } else {
      result.error = std::string("the gzip data is damaged") + (z.msg != nullptr ? std::string(" (") + z.msg + ")" : "");
    }
    break;
  }
  inflateEnd(&z);
  if (!result.error.empty()) result.text.clear();
  return result;
}

std::uint32_t Crc32(std::uint32_t crc, std::string_view text) {
  // zlib takes at most a uInt at a time.
  while (!text.empty()) {
    const std::size_t n = std::min<std::size_t>(text.size(), UINT32_MAX);
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(n)));
    text.remove_prefix(n);
  }
  return crc;
}

std::uint32_t Crc32Combine(std::uint32_t a, std::uint32_t b, std::uint64_t lengthOfB) {
  return static_cast<std::uint32_t>(crc32_combine(a, b, static_cast<z_off_t>(lengthOfB)));
}

}  // namespace varnholt::recording
