// gzip members written piece by piece, and a streaming reader of a file made
// of one or more members (as `cat a.gz b.gz` makes), on zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace varnholt::recording {

// One gzip member. Text is compressed as it comes, so only the compressed
// bytes not yet taken are held.
class GzipMember {
 public:
  GzipMember();
  ~GzipMember();
  GzipMember(const GzipMember&) = delete;
  GzipMember& operator=(const GzipMember&) = delete;

  void Append(std::string_view text);
  // The compressed bytes made so far, handed over, so that a member written
  // as it grows holds only what zlib has not given out yet.
  std::string TakeOutput();
  std::size_t OutputSize() const { return m_out.size(); }
  // The rest of the member (all of it when nothing was taken); the member
  // takes no more text after this.
  std::string Finish();
  bool Failed() const { return m_failed; }

 private:
  void Deflate(int flush);

  struct Stream;
  std::unique_ptr<Stream> m_stream;
  std::string m_pending;  // text not yet handed to zlib: one call per few lines
  std::string m_out;
  bool m_failed = false;
  bool m_finished = false;
};

// One member holding text.
std::string GzipText(std::string_view text);

// Where a GunzipStream's packed bytes come from, in order.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to size bytes; 0 at the end; -1 when the bytes cannot be read, with why in error.
  virtual std::ptrdiff_t Read(std::uint8_t* into, std::size_t size, std::string& error) = 0;
};

// Bytes already in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
  std::ptrdiff_t Read(std::uint8_t* into, std::size_t size, std::string& error) override;

 private:
  std::span<const std::uint8_t> m_bytes;
};

// Unpacks every member as the text is asked for, holding only zlib's state
// and one buffer of packed bytes, whatever the file's size. Refuses, with a
// sentence: input that is not gzip, a member cut short or damaged, bytes
// after the last member.
class GunzipStream {
 public:
  explicit GunzipStream(ByteSource& source);
  ~GunzipStream();
  GunzipStream(const GunzipStream&) = delete;
  GunzipStream& operator=(const GunzipStream&) = delete;

  // Up to size bytes of text; 0 once the last member has ended; -1 once
  // refused (Error() says why), and from then on.
  std::ptrdiff_t Read(char* into, std::size_t size);
  const std::string& Error() const { return m_error; }

 private:
  // More packed bytes behind what zlib has not taken yet; false at the end.
  bool Fill();
  std::ptrdiff_t Refuse(std::string error);

  struct Stream;
  std::unique_ptr<Stream> m_stream;
  ByteSource& m_source;
  std::unique_ptr<std::uint8_t[]> m_in;
  bool m_started = false;
  bool m_sourceEnded = false;
  bool m_finished = false;
  std::string m_error;
};

struct GunzipResult {
  std::string text;   // every member's text, in order
  std::string error;  // empty when the whole input was read
};

// The whole text at once, for small inputs: as GunzipStream, and refuses
// text beyond maxText bytes.
GunzipResult Gunzip(std::span<const std::uint8_t> bytes, std::size_t maxText);

std::uint32_t Crc32(std::uint32_t crc, std::string_view text);
// The CRC-32 of a followed by b, from their own CRCs and b's length.
std::uint32_t Crc32Combine(std::uint32_t a, std::uint32_t b, std::uint64_t lengthOfB);

}  // namespace varnholt::recording
