// Command-line values that need more than QCommandLineParser gives: an
// expected SHA-256 checked with a reason, a time limit checked against its
// bounds, and arguments as the bytes given.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <string>
#include <vector>

#include "sequencer/update_runner.h"

namespace varnholt::cli {

struct Sha256Argument {
  std::string hex;    // 64 lower-case hex digits; empty when refused
  std::string error;  // why it was refused, for the usage message
};

// Exactly 64 hex digits in either case; surrounding white space (a newline
// pasted from sha256sum) is dropped.
Sha256Argument ParseExpectedSha256(const std::string& text);

struct TimeoutArgument {
  double seconds = 0;  // above 0 and at most TIME_LIMIT_MAX_SECONDS; 0 when refused
  std::string error;   // why it was refused, for the usage message
};

// --timeout SECONDS, for `update`, `station` and the station window alike:
// a number (fractions allowed) above 0 and at most a year.
TimeoutArgument ParseTimeoutSeconds(const QString& text);

// The positional arguments as the bytes they were given in: file names are
// bytes on Linux, and Qt decodes them lossily. rawArguments are argv after
// the program's name; valueOptions the option names that take a value;
// parsed the parser's positional arguments. Falls back to parsed, in UTF-8,
// when the two cannot be matched.
std::vector<std::string> RawPositionalArguments(const std::vector<std::string>& rawArguments,
                                                const QStringList& valueOptions, const QStringList& parsed);

// The value of the long option name as the bytes given ("--name VALUE" or
// "--name=VALUE", the last one counts, as the parser takes it); parsed, in
// UTF-8, when it cannot be found or does not match what the parser read.
std::string RawOptionValue(const std::vector<std::string>& rawArguments, const QString& name, const QString& parsed);

}  // namespace varnholt::cli
