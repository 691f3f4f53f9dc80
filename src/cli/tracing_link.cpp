// --verbose: what went over the link, one short line per frame and reply.
#include "cli/tracing_link.h"

#include <cinttypes>

#include "protocol/command_frame.h"
#include "protocol/reply_parser.h"
#include "text/outside_text.h"

namespace varnholt::cli {

namespace {

// Wraps another link and writes a line of text about the calls it passes on, with frames and
// replies put into words by the two Summarise functions. Two pieces of state run across calls:
// empty receives pile up until FlushSilence reports them as one line, and the pack number moves on
// only when a data frame is acknowledged. SendCommandFrame arms that step and ReceiveReplyFrame
// completes it.
std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02" PRIX32, value);
  return text;
}

const char* ReplyName(std::uint32_t code) {
  switch (code) {
    case REPLY_ACK: return "ACK";
    case REPLY_RETRY: return "RETRY";
    case REPLY_MESSAGE: return "MESSAGE";
    case REPLY_DONE: return "DONE";
    default: return "unknown reply";
  }
}

}  // namespace

std::string SummariseFrame(std::span<const std::uint8_t> frame, unsigned pack) {
  // One test covers the four reads below only while the low length byte has the highest offset of
  // them.
  if (frame.size() <= FRAME_OFFSET_LENGTH_LOW) return "short frame";
  const auto code = static_cast<std::uint16_t>(frame[FRAME_OFFSET_COMMAND_LOW] | frame[FRAME_OFFSET_COMMAND_HIGH] << 8);
  // The high byte is shifted up: 0x01 and 0xF0 make 0x1F0, 496 bytes.
  const unsigned length = static_cast<unsigned>(frame[FRAME_OFFSET_LENGTH_HIGH] << 8 | frame[FRAME_OFFSET_LENGTH_LOW]);
  switch (code) {
    case CMD_CONNECT: return "connect frame";
    case CMD_DATA: return "data frame, pack " + std::to_string(pack) + ", " + std::to_string(length) + " bytes";
    case CMD_END: return "end frame";
    default: return "frame with command " + Hex(code);
  }
}

std::string SummariseReply(std::span<const std::uint8_t> bytes) {
  ReplyRecord record;
  ParseReply(record, bytes.data(), bytes.size());
  if (!record.IsComplete()) return std::to_string(bytes.size()) + " bytes without a whole reply";
  std::string text = std::string(ReplyName(record.code)) + " (" + Hex(record.code) + ")";
  if (record.code == REPLY_MESSAGE) text += " \"" + DecodeOutsideText(record.MessageText()) + "\"";
  return text;
}

void TracingLink::Line(const std::string& text) {
  Print(m_out, "varnholt-updater-cli: %s\n", ForTerminal(text).c_str());
}

// Has to run before the line of the next event, or the silence would appear after what ended it.
void TracingLink::FlushSilence() {
  if (m_silentReads == 0) return;
  Line("< " + Where() + "nothing in " + std::to_string(m_silentReads) + (m_silentReads == 1 ? " read" : " reads"));
  m_silentReads = 0;
}

std::string TracingLink::Where() const {
  const std::string location = m_inner.OpenMachine().location;
  return location.empty() ? std::string() : location + ": ";
}

std::uint8_t TracingLink::CountDevices() {
  const std::uint8_t count = m_inner.CountDevices();
  Line(std::to_string(count) + (count == 1 ? " machine attached" : " machines attached"));
  return count;
}

bool TracingLink::OpenDevice(std::uint8_t n) {
  // Flushed before the inner call, because Where() would otherwise put the old machine's silence
  // under the new one's location.
  FlushSilence();
  const bool opened = m_inner.OpenDevice(n);
  if (opened) {
    Line("opened machine " + std::to_string(n) + " at " + m_inner.OpenMachine().location);
  } else {
    Line("could not open machine " + std::to_string(n) + ": " + DescribeLinkErrorKind(m_inner.LastError().kind));
  }
  m_dataFrames = 0;
  return opened;
}

void TracingLink::ResetDevice() {
  FlushSilence();
  if (m_inner.IsDeviceOpen()) Line(Where() + "port reset");
  m_inner.ResetDevice();
}

void TracingLink::CloseDevice() {
  FlushSilence();
  // Written before the inner call, while the machine is still open and its location can be named.
  if (m_inner.IsDeviceOpen()) Line(Where() + "released");
  m_inner.CloseDevice();
}

void TracingLink::SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) {
  FlushSilence();
  // Only the high byte is compared, so the command codes must differ there.
  const bool data = frame[FRAME_OFFSET_COMMAND_HIGH] == (CMD_DATA >> 8);
  const bool connect = frame[FRAME_OFFSET_COMMAND_HIGH] == (CMD_CONNECT >> 8);
  // A connect frame starts a new run, so its first data frame is pack 0 again.
  if (connect) m_dataFrames = 0;
  const std::string summary = SummariseFrame(frame, m_dataFrames);
  m_inner.SendCommandFrame(frame);
  const LinkError error = m_inner.LastError();
  std::string line = "> " + Where() + summary;
  if (error.kind != LinkErrorKind::None) line += ": not taken (" + std::string(DescribeLinkErrorKind(error.kind)) + ")";
  Line(line);
  // Any other frame clears the flag, so that the ACK to a connect or end frame is not counted as a
  // pack.
  m_awaitingDataAck = data;
}

std::size_t TracingLink::ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) {
  const std::size_t n = m_inner.ReceiveReplyFrame(buffer);
  if (n == 0) {
    ++m_silentReads;
    return n;
  }
  FlushSilence();
  const std::span<const std::uint8_t> bytes(buffer.data(), n);
  Line("< " + Where() + SummariseReply(bytes));
  // The next pack is numbered once this one is acknowledged; a RETRY sends it again.
  ReplyRecord record;
  ParseReply(record, bytes.data(), bytes.size());
  // After pack 0, a RETRY leaves number and flag alone, so the repeat is shown as pack 0 too. The
  // ACK then makes it 1 and clears the flag, and a second ACK changes nothing.
  if (m_awaitingDataAck && record.IsComplete() && record.code == REPLY_ACK) {
    ++m_dataFrames;
    m_awaitingDataAck = false;
  }
  return n;
}

}  // namespace varnholt::cli
