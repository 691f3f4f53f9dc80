// Encodes and decodes the recording's lines through the one JSON line
// writer and reader; every key is checked for its type on the way back.
#include "recording/recording_format.h"

#include <array>
#include <cinttypes>
#include <cstdio>

#include "json/json_line.h"
#include "protocol/command_frame.h"

namespace varnholt::recording {

namespace {

// Pairs a link result with its word in the file. ResultKeyword and ResultFromKeyword both read
// this table, so a word changed here makes recordings that hold the old word fail as an unknown
// result.
struct ResultName {
  LinkErrorKind kind;
  const char* word;
};
// The count has to match the entries: an extra one does not compile, while a missing one leaves a
// null word at the end for ResultFromKeyword to compare with.
constexpr std::array<ResultName, 10> RESULT_NAMES = {{
    {LinkErrorKind::None, "ok"},
    {LinkErrorKind::PermissionDenied, "permission_denied"},
    {LinkErrorKind::Busy, "busy"},
    {LinkErrorKind::NotFound, "not_found"},
    {LinkErrorKind::NoDevice, "no_device"},
    {LinkErrorKind::BadInterface, "bad_interface"},
    {LinkErrorKind::Timeout, "timeout"},
    {LinkErrorKind::Io, "io"},
    {LinkErrorKind::WrongDriver, "wrong_driver"},
    {LinkErrorKind::Other, "other"},
}};

struct EventName {
  EventKind kind;
  const char* word;
};
// Shared by EncodeEvent and DecodeEvent, so an event kind needs its entry here as well as its case
// in both switches.
constexpr std::array<EventName, 7> EVENT_NAMES = {{
    {EventKind::Count, EVENT_COUNT},
    {EventKind::Open, EVENT_OPEN},
    {EventKind::Reset, EVENT_RESET},
    {EventKind::Send, EVENT_SEND},
    {EventKind::Receive, EVENT_RECEIVE},
    {EventKind::Close, EVENT_CLOSE},
    {EventKind::End, EVENT_END},
}};

// Each kind that EncodeEvent switches on has an entry, so the last return only serves a value
// outside those.
const char* EventWord(EventKind kind) {
  for (const EventName& name : EVENT_NAMES) {
    if (name.kind == kind) return name.word;
  }
  return EVENT_CLOSE;
}

// Padded to eight digits because ReadCrc takes exactly four bytes: 0x1A2B becomes "00001a2b",
// where a bare "1a2b" would be refused.
std::string Crc32Text(std::uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32, crc);
  return text;
}

// Empty texts are written too, since ReadOutcome treats an absent key as an error. The keys must
// stay the same in both.
json::Object OutcomeObject(const Outcome& o) {
  json::Object object;
  object["result"] = o.result;
  object["phase"] = o.phase;
  object["reason"] = o.reason;
  object["message"] = o.message;
  return object;
}

json::Object MachineObject(const MachineFacts& m) {
  json::Object object;
  object["location"] = m.location;
  object["id"] = m.usbId;
  object["name"] = m.name;
  object["serial"] = m.serial;
  return object;
}

// Reads typed keys out of one object and remembers the first thing wrong.
class Fields {
 public:
  // Keeps only a reference, so the parsed line must outlive the reader. A read that fails returns
  // an empty text, zero or null, which lets callers read many keys in a row and test Error() once.
  explicit Fields(const json::Object& object) : m_object(object) {}

  std::string Text(const char* key) {
    const json::Object* value = Find(key);
    if (value == nullptr) return {};
    if (!value->is_string()) {
      Wrong(key, "a string");
      return {};
    }
    return value->get<std::string>();
  }
  // Negative numbers and fractions fail as well as those above max; max itself passes. Callers
  // that narrow the result pass a max that fits the smaller type, so their casts lose nothing.
  std::uint64_t Number(const char* key, std::uint64_t max = UINT64_MAX) {
    const json::Object* value = Find(key);
    if (value == nullptr) return 0;
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > max) {
      Wrong(key, "a whole number in range");
      return 0;
    }
    return value->get<std::uint64_t>();
  }
  // Null means absent or of the wrong type, and the error is already noted either way. The pointer
  // leads into the parsed line.
  const json::Object* Object(const char* key) {
    const json::Object* value = Find(key);
    if (value != nullptr && !value->is_object()) {
      Wrong(key, "an object");
      return nullptr;
    }
    return value;
  }
  // Notes no error, unlike the typed reads, so optional keys are tested with this first.
  bool Has(const char* key) const { return m_object.contains(key); }
  // The first error stays because later ones often only follow from it: a missing "result" reads
  // as an empty word, which ReadResult then finds unknown, yet the report remains: no "result".
  void Fail(std::string error) {
    if (m_error.empty()) m_error = std::move(error);
  }
  const std::string& Error() const { return m_error; }

 private:
  const json::Object* Find(const char* key) {
    const auto it = m_object.find(key);
    if (it == m_object.end()) {
      Fail(std::string("no \"") + key + "\"");
      return nullptr;
    }
    return &*it;
  }
  void Wrong(const char* key, const char* what) { Fail(std::string("\"") + key + "\" is not " + what); }

  const json::Object& m_object;
  std::string m_error;
};

// The nested object gets a reader of its own, whose error is passed out under the key's name, as
// in: machine: no "serial". What is returned may be half filled, so it counts only if outer has no
// error.
MachineFacts ReadMachine(Fields& outer, const char* key) {
  MachineFacts m;
  const json::Object* object = outer.Object(key);
  if (object == nullptr) return m;
  Fields fields(*object);
  m.location = fields.Text("location");
  m.usbId = fields.Text("id");
  m.name = fields.Text("name");
  m.serial = fields.Text("serial");
  if (!fields.Error().empty()) outer.Fail(std::string(key) + ": " + fields.Error());
  return m;
}

Outcome ReadOutcome(Fields& outer, const char* key) {
  Outcome o;
  const json::Object* object = outer.Object(key);
  if (object == nullptr) return o;
  Fields fields(*object);
  o.result = fields.Text("result");
  o.phase = fields.Text("phase");
  o.reason = fields.Text("reason");
  o.message = fields.Text("message");
  if (!fields.Error().empty()) outer.Fail(std::string(key) + ": " + fields.Error());
  return o;
}

// Other is also a valid result, so only the noted error tells an unknown word from a real "other".
LinkErrorKind ReadResult(Fields& fields) {
  const std::string word = fields.Text("result");
  const std::optional<LinkErrorKind> kind = ResultFromKeyword(word);
  if (!kind) {
    fields.Fail("unknown result '" + word + "'");
    return LinkErrorKind::Other;
  }
  return *kind;
}

// max counts decoded bytes, not digits. An empty text is valid and gives no bytes; an absent key
// gives none either, but leaves its error in fields.
std::vector<std::uint8_t> ReadHex(Fields& fields, const char* key, std::size_t max) {
  const std::string text = fields.Text(key);
  std::optional<std::vector<std::uint8_t>> bytes = FromHex(text);
  if (!bytes) {
    fields.Fail(std::string("\"") + key + "\" is not lower-case hex");
    return {};
  }
  if (bytes->size() > max) {
    fields.Fail(std::string("\"") + key + "\" holds more than " + std::to_string(max) + " bytes");
    return {};
  }
  return std::move(*bytes);
}

std::uint32_t ReadCrc(Fields& fields, const char* key) {
  const std::string text = fields.Text(key);
  const std::optional<std::vector<std::uint8_t>> bytes = FromHex(text);
  if (!bytes || bytes->size() != 4) {
    fields.Fail(std::string("\"") + key + "\" is not 8 hex digits");
    return 0;
  }
  // The first pair is the highest byte: "00001a2b" gives 0x00, 0x00, 0x1A, 0x2B and so 0x1A2B.
  // Each byte is widened before its shift, as it would otherwise become an int, whose top bit is
  // the sign.
  return static_cast<std::uint32_t>((*bytes)[0]) << 24 | static_cast<std::uint32_t>((*bytes)[1]) << 16 |
         static_cast<std::uint32_t>((*bytes)[2]) << 8 | (*bytes)[3];
}

}  // namespace

const char* ResultKeyword(LinkErrorKind kind) {
  for (const ResultName& name : RESULT_NAMES) {
    if (name.kind == kind) return name.word;
  }
  return "other";
}

std::optional<LinkErrorKind> ResultFromKeyword(std::string_view word) {
  for (const ResultName& name : RESULT_NAMES) {
    if (word == name.word) return name.kind;
  }
  return std::nullopt;
}

// High half first: 0x3F becomes "3f". With a count of 0 the pointer is not read and the text is
// empty.
std::string ToHex(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    text[2 * i] = DIGITS[bytes[i] >> 4];
    text[2 * i + 1] = DIGITS[bytes[i] & 0xF];
  }
  return text;
}

// Strict, so that bytes have one spelling: an odd length or an upper-case digit gives nothing.
// Empty text gives an empty vector, which is not a failure.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

std::string EncodeHeader(const Header& h) {
  json::Object line;
  line["format"] = FORMAT_NAME;
  line["version"] = h.version;
  line["tool"] = h.tool;
  line["start"] = h.start;
  line["source"] = h.source;
  // Version 1 wrote the file at the end and knew both; later ones put them on the end line.
  if (h.version < 2) line["machine"] = MachineObject(h.machine);
  json::Object image;
  image["length"] = h.image.length;
  image["model"] = h.image.model;
  image["sha256"] = h.image.sha256;
  line["image"] = image;
  if (h.version < 2) line["outcome"] = OutcomeObject(h.outcome);
  if (!h.imported.empty()) line["imported"] = h.imported;
  return json::EncodeLine(line);
}

// Count, Close and End return from inside the switch because they have no result; the other kinds
// break out to share "result" and "took_us" at the bottom. DecodeEvent mirrors this split with
// hasResult.
std::string EncodeEvent(const Event& e) {
  json::Object line;
  line["t_us"] = e.atUs;
  line["event"] = EventWord(e.kind);
  switch (e.kind) {
    case EventKind::Count:
      line["machines"] = e.count;
      return json::EncodeLine(line);
    case EventKind::Open:
      line["index"] = e.count;
      line["machine"] = MachineObject(e.machine);
      break;
    case EventKind::Reset:
      break;
    case EventKind::Send:
      // A reference stands in for the frame's bytes, and its CRC-32 is the one the recorder took
      // over the whole frame, not just the payload.
      if (e.reference) {
        line["pack"] = e.reference->pack;
        line["offset"] = e.reference->offset;
        line["length"] = e.reference->length;
        line["crc32"] = Crc32Text(e.reference->crc32);
      } else {
        line["frame"] = ToHex(e.bytes.data(), e.bytes.size());
      }
      break;
    case EventKind::Receive:
      line["bytes"] = ToHex(e.bytes.data(), e.bytes.size());
      break;
    case EventKind::Close:
      return json::EncodeLine(line);
    case EventKind::End:
      // The recorder fills in both totals before it encodes this line, so they cover the lines
      // before it and not the end line itself.
      line["lines"] = e.lines;
      line["crc32"] = Crc32Text(e.crc32);
      if (e.outcome) {
        line["machine"] = MachineObject(e.machine);
        line["outcome"] = OutcomeObject(*e.outcome);
      }
      return json::EncodeLine(line);
  }
  line["result"] = ResultKeyword(e.result);
  line["took_us"] = e.tookUs;
  return json::EncodeLine(line);
}

HeaderResult DecodeHeader(std::string_view text) {
  const std::optional<json::Object> line = json::ParseLine(text);
  if (!line || !line->is_object()) return {std::nullopt, "the first line is not a JSON object"};
  Fields fields(*line);
  // An absent or mistyped "format" reads as empty and ends here too, with the same message.
  if (fields.Text("format") != FORMAT_NAME) return {std::nullopt, "not a varnholt-updater recording"};
  Header h;
  h.version = fields.Number("version");
  if (!fields.Error().empty()) return {std::nullopt, "the header has " + fields.Error()};
  // Tested before the remaining keys, so that another version is reported as such and not as a
  // missing key.
  if (h.version < OLDEST_FORMAT_VERSION || h.version > FORMAT_VERSION) {
    return {std::nullopt, "recording format version " + std::to_string(h.version) + "; this build reads versions " +
                              std::to_string(OLDEST_FORMAT_VERSION) + " to " + std::to_string(FORMAT_VERSION)};
  }
  h.tool = fields.Text("tool");
  h.start = fields.Text("start");
  h.source = fields.Text("source");
  if (h.version < 2) h.machine = ReadMachine(fields, "machine");
  if (const json::Object* image = fields.Object("image")) {
    Fields inner(*image);
    h.image.length = static_cast<std::uint32_t>(inner.Number("length", UINT32_MAX));
    h.image.model = inner.Text("model");
    h.image.sha256 = inner.Text("sha256");
    if (!inner.Error().empty()) fields.Fail("image: " + inner.Error());
  }
  if (h.version < 2) h.outcome = ReadOutcome(fields, "outcome");
  if (fields.Has("imported")) h.imported = fields.Text("imported");
  if (!fields.Error().empty()) return {std::nullopt, "the header has " + fields.Error()};
  return {std::move(h), {}};
}

EventResult DecodeEvent(std::string_view text) {
  const std::optional<json::Object> line = json::ParseLine(text);
  if (!line || !line->is_object()) return {std::nullopt, "not a JSON object"};
  Fields fields(*line);
  Event e;
  e.atUs = fields.Number("t_us");
  const std::string word = fields.Text("event");
  // Without this early return, a line with no "event" would be reported as an unknown event with
  // an empty name.
  if (!fields.Error().empty()) return {std::nullopt, fields.Error()};
  bool known = false;
  for (const EventName& name : EVENT_NAMES) {
    if (word == name.word) {
      e.kind = name.kind;
      known = true;
    }
  }
  if (!known) return {std::nullopt, "unknown event '" + word + "'"};
  bool hasResult = true;
  switch (e.kind) {
    case EventKind::Count:
      e.count = static_cast<std::uint32_t>(fields.Number("machines", UINT8_MAX));
      hasResult = false;
      break;
    case EventKind::Open:
      e.count = static_cast<std::uint32_t>(fields.Number("index", UINT8_MAX));
      e.machine = ReadMachine(fields, "machine");
      break;
    case EventKind::Reset:
      break;
    case EventKind::Send:
      // The presence of "frame" decides the form; if it is there, reference keys beside it are not
      // looked at.
      if (fields.Has("frame")) {
        e.bytes = ReadHex(fields, "frame", LINK_FRAME_SIZE);
        // ReadHex only sets an upper bound, but a sent frame must be whole. A received one, below,
        // may be shorter or empty.
        if (fields.Error().empty() && e.bytes.size() != LINK_FRAME_SIZE) fields.Fail("the frame is not 512 bytes");
      } else {
        FrameReference r;
        r.pack = static_cast<std::uint32_t>(fields.Number("pack", UINT32_MAX));
        r.offset = static_cast<std::uint32_t>(fields.Number("offset", UINT32_MAX));
        r.length = static_cast<std::uint32_t>(fields.Number("length", MAX_FRAME_PAYLOAD));
        r.crc32 = ReadCrc(fields, "crc32");
        // Multiplied in 64 bits, since a large pack could wrap around in 32 and seem to match.
        // Pack 0 goes only with offset 0.
        if (fields.Error().empty() && std::uint64_t{r.pack} * MAX_FRAME_PAYLOAD != r.offset)
          fields.Fail("pack " + std::to_string(r.pack) + " does not start at offset " + std::to_string(r.offset));
        e.reference = r;
      }
      break;
    case EventKind::Receive:
      e.bytes = ReadHex(fields, "bytes", LINK_FRAME_SIZE);
      break;
    case EventKind::Close:
      hasResult = false;
      break;
    case EventKind::End:
      e.lines = fields.Number("lines");
      e.crc32 = ReadCrc(fields, "crc32");
      // "outcome" alone announces both objects: when it is there, a missing "machine" is an error.
      // Without it e.outcome stays unset.
      if (fields.Has("outcome")) {
        e.machine = ReadMachine(fields, "machine");
        e.outcome = ReadOutcome(fields, "outcome");
      }
      hasResult = false;
      break;
  }
  if (hasResult) {
    e.result = ReadResult(fields);
    e.tookUs = fields.Number("took_us");
  }
  // The one check for all reads since the event's name; until here e may hold the zeros and empty
  // texts of failed reads. The end line's totals are passed on, not compared with anything here.
  if (!fields.Error().empty()) return {std::nullopt, fields.Error()};
  return {std::move(e), {}};
}

}  // namespace varnholt::recording
