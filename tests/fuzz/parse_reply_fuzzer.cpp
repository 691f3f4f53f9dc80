// Feeds arbitrary receives to the reply parser. Any read or write outside the
// input, the payload area or the record is caught by the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/reply_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A receive delivers at most 512 bytes; parse longer inputs as two receives
  // into the same record, as consecutive ReadReply calls would.
  varnholt::ReplyRecord record;
  const std::size_t first = size < 512 ? size : 512;
  for (const auto& [begin, count] : {std::pair{std::size_t{0}, first}, std::pair{first, size - first}}) {
    varnholt::ParseReply(record, data + begin, count);
    if (record.state > varnholt::PARSE_COMPLETE) std::abort();
    if (record.IsComplete()) {
      if (record.payloadIndex != record.length) std::abort();
      if (record.MessageText().size() > varnholt::REPLY_PAYLOAD_AREA) std::abort();
    }
  }
  return 0;
}
