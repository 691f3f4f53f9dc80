// The history line: a flat JSON object with fixed keys, written and read
// here so that the history needs no JSON library.
#include "history/history_record.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <variant>

namespace varnholt::history {

namespace {

void AppendString(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\u00";
      out += HEX[u >> 4];
      out += HEX[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

class LineWriter {
 public:
  void Text(const char* key, std::string_view value) {
    Key(key);
    AppendString(m_out, value);
  }
  void Number(const char* key, std::uint64_t value) {
    Key(key);
    m_out += std::to_string(value);
  }
  std::string Finish() { return m_out + "}\n"; }

 private:
  void Key(const char* key) {
    m_out += m_out.size() > 1 ? "," : "";
    AppendString(m_out, key);
    m_out += ':';
  }
  std::string m_out = "{";
};

using Value = std::variant<std::string, std::uint64_t>;

// A total reader for the flat objects LineWriter writes: string and
// unsigned-integer values only. Anything else makes the line damaged.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : m_text(text) {}

  std::optional<std::map<std::string, Value>> Object() {
    std::map<std::string, Value> fields;
    Space();
    if (!Take('{')) return std::nullopt;
    Space();
    if (Take('}')) return End(fields);
    do {
      Space();
      std::optional<std::string> key = String();
      Space();
      if (!key || !Take(':')) return std::nullopt;
      Space();
      std::optional<Value> value = Peek() == '"' ? OptionalValue(String()) : OptionalValue(Number());
      if (!value || fields.contains(*key)) return std::nullopt;
      fields.emplace(std::move(*key), std::move(*value));
      Space();
    } while (Take(','));
    if (!Take('}')) return std::nullopt;
    return End(fields);
  }

 private:
  template <typename T>
  static std::optional<Value> OptionalValue(std::optional<T> v) {
    if (!v) return std::nullopt;
    return Value(std::move(*v));
  }
  std::optional<std::map<std::string, Value>> End(std::map<std::string, Value>& fields) {
    Space();
    if (m_at != m_text.size()) return std::nullopt;
    return std::move(fields);
  }
  char Peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || m_at >= m_text.size()) return false;
    ++m_at;
    return true;
  }
  void Space() {
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\r' ||
                                    m_text[m_at] == '\n'))
      ++m_at;
  }
  std::optional<std::uint64_t> Number() {
    std::uint64_t value = 0;
    const char* first = m_text.data() + m_at;
    const char* last = m_text.data() + m_text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first) return std::nullopt;
    m_at += static_cast<std::size_t>(end - first);
    return value;
  }
  std::optional<unsigned> Hex4() {
    if (m_text.size() - m_at < 4) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = m_text[m_at++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }
  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (m_at < m_text.size()) {
      const char c = m_text[m_at++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (m_at >= m_text.size()) return std::nullopt;
      const char e = m_text[m_at++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<unsigned> cp = Hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp < 0xDC00) {
            if (!Take('\\') || !Take('u')) return std::nullopt;
            const std::optional<unsigned> low = Hex4();
            if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
            cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp < 0xE000) {
            return std::nullopt;
          }
          AppendUtf8(out, *cp);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;  // cut short
  }

  std::string_view m_text;
  std::size_t m_at = 0;
};

}  // namespace

std::string EncodeRecord(const UpdateRecord& r) {
  LineWriter w;
  w.Text("start", r.start);
  w.Text("end", r.end);
  w.Number("duration_ms", r.durationMs);
  w.Text("source", r.source);
  w.Text("image", r.image.path);
  w.Number("length", r.image.length);
  w.Text("model", r.image.model);
  w.Text("sha256", r.image.sha256);
  w.Text("location", r.location);
  w.Text("id", r.usbId);
  w.Text("name", r.name);
  w.Text("serial", r.serial);
  w.Text("result", r.result);
  w.Text("phase", r.phase);
  w.Text("reason", r.reason);
  w.Text("message", r.message);
  return w.Finish();
}

std::optional<UpdateRecord> DecodeRecord(std::string_view line) {
  std::optional<std::map<std::string, Value>> fields = LineReader(line).Object();
  if (!fields) return std::nullopt;
  bool complete = true;
  // Later versions may add keys; a missing or mistyped one makes the line damaged.
  const auto text = [&](const char* key) -> std::string {
    const auto it = fields->find(key);
    if (it == fields->end() || !std::holds_alternative<std::string>(it->second)) {
      complete = false;
      return {};
    }
    return std::get<std::string>(it->second);
  };
  const auto number = [&](const char* key) -> std::uint64_t {
    const auto it = fields->find(key);
    if (it == fields->end() || !std::holds_alternative<std::uint64_t>(it->second)) {
      complete = false;
      return 0;
    }
    return std::get<std::uint64_t>(it->second);
  };
  UpdateRecord r;
  r.start = text("start");
  r.end = text("end");
  r.durationMs = number("duration_ms");
  r.source = text("source");
  r.image.path = text("image");
  const std::uint64_t length = number("length");
  r.image.length = static_cast<std::uint32_t>(length);
  r.image.model = text("model");
  r.image.sha256 = text("sha256");
  r.location = text("location");
  r.usbId = text("id");
  r.name = text("name");
  r.serial = text("serial");
  r.result = text("result");
  r.phase = text("phase");
  r.reason = text("reason");
  r.message = text("message");
  if (!complete || length > UINT32_MAX || r.result.empty()) return std::nullopt;
  return r;
}

std::string FormatUtc(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(text, n) + millis;
}

}  // namespace varnholt::history
