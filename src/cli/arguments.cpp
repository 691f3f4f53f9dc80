// Checks --expect-sha256 and --timeout, and recovers the positional arguments' bytes.
#include "cli/arguments.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace varnholt::cli {

namespace {

constexpr std::size_t SHA256_HEX_DIGITS = 64;
constexpr char WHITE_SPACE[] = " \t\n\r\f\v";

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The character that starts at text[at] (UTF-8), as a person can read it.
std::string Describe(const std::string& text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  length = std::min(length, text.size() - at);
  if (lead >= 0x21 && lead < 0x7F) return std::string("'") + text[at] + "'";
  unsigned codePoint = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) codePoint = codePoint << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", codePoint);
  return name;
}

}  // namespace

Sha256Argument ParseExpectedSha256(const std::string& text) {
  const std::size_t first = text.find_first_not_of(WHITE_SPACE);
  const std::string value = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
  std::size_t characters = 0;
  for (std::size_t at = 0; at < value.size(); ++characters) {
    std::size_t length = 1;
    if (!IsHexDigit(value[at])) {
      return {"", "--expect-sha256 wants 64 hex digits; character " + std::to_string(characters + 1) + " (" +
                      Describe(value, at, length) + ") is not one"};
    }
    at += length;
  }
  if (characters != SHA256_HEX_DIGITS) {
    return {"", "--expect-sha256 wants 64 hex digits, got " + std::to_string(characters)};
  }
  std::string hex = value;
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return {hex, ""};
}

TimeoutArgument ParseTimeoutSeconds(const QString& text) {
  bool ok = false;
  const double seconds = text.toDouble(&ok);
  // Written so that NaN fails too.
  if (ok && seconds > 0 && seconds <= TIME_LIMIT_MAX_SECONDS) return {seconds, ""};
  char limit[32];
  std::snprintf(limit, sizeof limit, "%.0f", TIME_LIMIT_MAX_SECONDS);
  return {0, "--timeout wants a number of seconds above 0 and at most a year (" + std::string(limit) + "), not '" +
                 text.toStdString() + "'"};
}

std::vector<std::string> RawPositionalArguments(const std::vector<std::string>& rawArguments,
                                                const QStringList& valueOptions, const QStringList& parsed) {
  // Walk the arguments as QCommandLineParser does: "--" ends the options,
  // "--name=value" is one word, "--name value" two when name takes a value,
  // and "-abc" are short options without values.
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < rawArguments.size(); ++i) {
    const std::string& word = rawArguments[i];
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
    } else if (word == "--") {
      optionsEnded = true;
    } else if (word[1] == '-' && word.find('=') == std::string::npos &&
               valueOptions.contains(QString::fromLocal8Bit(QByteArray::fromStdString(word.substr(2))))) {
      ++i;
    }
  }
  bool same = positional.size() == static_cast<std::size_t>(parsed.size());
  for (std::size_t i = 0; same && i < positional.size(); ++i)
    same = QString::fromLocal8Bit(QByteArray::fromStdString(positional[i])) == parsed[static_cast<qsizetype>(i)];
  if (same) return positional;
  std::vector<std::string> fallback;
  for (const QString& word : parsed) fallback.push_back(word.toStdString());
  return fallback;
}

std::string RawOptionValue(const std::vector<std::string>& rawArguments, const QString& name, const QString& parsed) {
  const std::string option = "--" + name.toStdString();
  std::optional<std::string> value;
  for (std::size_t i = 0; i < rawArguments.size(); ++i) {
    const std::string& word = rawArguments[i];
    if (word == "--") break;
    if (word == option && i + 1 < rawArguments.size()) {
      value = rawArguments[++i];
    } else if (word.rfind(option + "=", 0) == 0) {
      value = word.substr(option.size() + 1);
    }
  }
  if (value && QString::fromLocal8Bit(QByteArray::fromStdString(*value)) == parsed) return *value;
  return parsed.toStdString();
}

}  // namespace varnholt::cli
