// The command-line tool's commands; each returns the process exit status.
#pragma once

#include <string>

namespace varnholt::cli {

struct UpdateOptions {
  std::string imagePath;
  std::string deviceLocation;  // "BUS-PORT" as `list` prints it; empty: every machine
  std::string serial;          // the machine's serial number; empty: any
  std::string expectSha256;    // lower-case hex; empty: any image
  bool json = false;
  bool quiet = false;    // only errors and the result
  bool verbose = false;  // every frame and reply on stderr
  double timeoutSeconds = 0;  // for the whole update; 0: no limit
};

int RunInfo(const std::string& imagePath, bool json);
int RunUpdate(const UpdateOptions& options);
int RunList(bool all, const std::string& deviceLocation, const std::string& serial, bool json);
int RunUdevRule(bool install);
int RunHistory(bool json);

}  // namespace varnholt::cli
