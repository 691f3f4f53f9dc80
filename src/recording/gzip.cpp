// zlib's deflate and inflate behind the two things the recording needs.
#include "recording/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace varnholt::recording {

namespace {

// zlib's window bits plus 16: a gzip wrapper rather than a zlib one.
constexpr int GZIP_WINDOW_BITS = 16 + MAX_WBITS;
constexpr int MEMORY_LEVEL = 8;
// Lines are short; handing zlib this much at a time keeps its calls few.
constexpr std::size_t PENDING_LIMIT = 64 * 1024;
// The size of each output piece and of the packed input buffer, which must hold at least the two
// magic bytes.
constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::uint8_t GZIP_MAGIC_0 = 0x1F;
constexpr std::uint8_t GZIP_MAGIC_1 = 0x8B;

}  // namespace

struct GzipMember::Stream {
  z_stream z{};
};

// A failed setup does not throw: it sets m_failed, after which Append ignores text and Finish
// returns an empty string.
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

// Text still waiting in m_pending is not pushed through first, so the result may be empty although
// text was appended.
std::string GzipMember::TakeOutput() { return std::exchange(m_out, {}); }

std::string GzipMember::Finish() {
  if (!m_finished && !m_failed) Deflate(Z_FINISH);
  m_finished = true;
  // After a failure even output made earlier is withheld, so an empty result has to be told apart
  // through Failed().
  return m_failed ? std::string() : std::move(m_out);
}

// Hands all pending text to zlib and collects what it gives out, one chunk per round.
void GzipMember::Deflate(int flush) {
  z_stream& z = m_stream->z;
  z.next_in = reinterpret_cast<Bytef*>(m_pending.data());
  z.avail_in = static_cast<uInt>(m_pending.size());
  std::array<Bytef, CHUNK> chunk;
  for (;;) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = deflate(&z, flush);
    // Z_BUF_ERROR is no failure here: it only says that a round had nothing left to do, as after
    // output that exactly filled the chunk.
    if (rc == Z_STREAM_ERROR) {
      m_failed = true;
      break;
    }
    m_out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    // A full chunk may mean more output is waiting, so a plain pass ends only with the input used
    // up and room left over. A finishing pass must go on to Z_STREAM_END, or the gzip trailer
    // would be missing.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) break;
  }
  m_pending.clear();
}

std::string GzipText(std::string_view text) {
  GzipMember member;
  member.Append(text);
  return member.Finish();
}

// Each read moves the span past the bytes it gave, so an exhausted source returns 0 from then on.
std::ptrdiff_t MemorySource::Read(std::uint8_t* into, std::size_t size, std::string&) {
  const std::size_t n = std::min(size, m_bytes.size());
  std::copy_n(m_bytes.data(), n, into);
  m_bytes = m_bytes.subspan(n);
  return static_cast<std::ptrdiff_t>(n);
}

struct GunzipStream::Stream {
  z_stream z{};
  bool ready = false;
};

// The source is held by reference and must outlive the stream.
GunzipStream::GunzipStream(ByteSource& source)
    : m_stream(std::make_unique<Stream>()), m_source(source), m_in(std::make_unique<std::uint8_t[]>(CHUNK)) {
  m_stream->ready = inflateInit2(&m_stream->z, GZIP_WINDOW_BITS) == Z_OK;
}

GunzipStream::~GunzipStream() {
  if (m_stream->ready) inflateEnd(&m_stream->z);
}

// The stored sentence is also the refused state that Read and Fill test, so it must not be empty.
std::ptrdiff_t GunzipStream::Refuse(std::string error) {
  m_error = std::move(error);
  return -1;
}

bool GunzipStream::Fill() {
  z_stream& z = m_stream->z;
  if (m_sourceEnded || !m_error.empty()) return false;
  // What zlib left goes to the front, so that one buffer serves the whole file.
  if (z.avail_in > 0 && z.next_in != m_in.get()) std::memmove(m_in.get(), z.next_in, z.avail_in);
  z.next_in = m_in.get();
  std::string error;
  // Callers come here with fewer than two bytes left, so the buffer has room. A request for no
  // bytes would return 0 and be taken for the end of the source.
  const std::ptrdiff_t n = m_source.Read(m_in.get() + z.avail_in, CHUNK - z.avail_in, error);
  if (n < 0) {
    // A source that fails without a reason gets one here, since an empty m_error would read as no
    // error.
    m_error = error.empty() ? "the file could not be read" : error;
    return false;
  }
  if (n == 0) {
    m_sourceEnded = true;
    return false;
  }
  z.avail_in += static_cast<uInt>(n);
  return true;
}

std::ptrdiff_t GunzipStream::Read(char* into, std::size_t size) {
  if (!m_error.empty()) return -1;
  // A zero size also returns 0, which then does not mean the end of the text.
  if (m_finished || size == 0) return 0;
  if (!m_stream->ready) return Refuse("zlib could not be set up");
  z_stream& z = m_stream->z;
  if (!m_started) {
    m_started = true;
    // A source may deliver a single byte at a time, so the magic can need several fills.
    while (z.avail_in < 2 && Fill()) {
    }
    if (!m_error.empty()) return -1;
    if (z.avail_in == 0) return Refuse("the file is empty");
    if (z.avail_in < 2 || z.next_in[0] != GZIP_MAGIC_0 || z.next_in[1] != GZIP_MAGIC_1) return Refuse("not a gzip file");
  }
  const uInt room = static_cast<uInt>(std::min<std::size_t>(size, UINT32_MAX));
  z.next_out = reinterpret_cast<Bytef*>(into);
  z.avail_out = room;
  // Goes round until some text comes out, so 0 is returned only at the real end. An empty member
  // in the middle is passed over.
  while (z.avail_out == room) {
    if (z.avail_in == 0 && !Fill()) {
      if (!m_error.empty()) return -1;
      return Refuse("the gzip data is cut short (truncated file)");
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Looks two bytes ahead to choose between the end of the file, a further member and stray
      // bytes. A single leftover byte is refused.
      while (z.avail_in < 2 && Fill()) {
      }
      if (!m_error.empty()) return -1;
      if (z.avail_in == 0) {
        // Text unpacked in this same call is still returned; the next call gives 0.
        m_finished = true;
        break;
      }
      // Another member follows, as the recorder writes them.
      if (z.avail_in >= 2 && z.next_in[0] == GZIP_MAGIC_0 && z.next_in[1] == GZIP_MAGIC_1 && inflateReset(&z) == Z_OK)
        continue;
      return Refuse("there are bytes after the end of the gzip data");
    }
    // Running out of input is not damage: the next round fills the buffer or reports the cut.
    if (rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_in == 0)) continue;
    if (rc == Z_MEM_ERROR) return Refuse("out of memory");
    return Refuse(std::string("the gzip data is damaged") + (z.msg != nullptr ? std::string(" (") + z.msg + ")" : ""));
  }
  return static_cast<std::ptrdiff_t>(room - z.avail_out);
}

GunzipResult Gunzip(std::span<const std::uint8_t> bytes, std::size_t maxText) {
  MemorySource source(bytes);
  GunzipStream stream(source);
  GunzipResult result;
  std::array<char, CHUNK> chunk;
  for (;;) {
    const std::ptrdiff_t n = stream.Read(chunk.data(), chunk.size());
    // Text gathered before the error is dropped, so a result never holds both text and error.
    if (n < 0) return {{}, stream.Error()};
    if (n == 0) return result;
    // Tested before the append, so the gathered text never grows past maxText.
    if (result.text.size() + static_cast<std::size_t>(n) > maxText)
      return {{}, "it unpacks to more than " + std::to_string(maxText / (1024 * 1024)) + " MiB"};
    result.text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Calls chain: start with 0 and pass the last result on, so "ab" then "c" gives the CRC of "abc".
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

// The order matters: a is the CRC of the earlier text, and the length is that of the later one.
std::uint32_t Crc32Combine(std::uint32_t a, std::uint32_t b, std::uint64_t lengthOfB) {
  return static_cast<std::uint32_t>(crc32_combine(a, b, static_cast<z_off_t>(lengthOfB)));
}

}  // namespace varnholt::recording
