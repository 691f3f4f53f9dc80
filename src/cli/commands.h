// The command-line tool's commands; each returns the process exit status.
#pragma once

#include <string>

namespace varnholt::cli {

struct UpdateOptions {
  std::string imagePath;
  std::string deviceLocation;  // "BUS-PORT" as `list` prints it; empty: every machine
  bool json = false;
  double timeoutSeconds = 0;  // for the whole update; 0: no limit
};

int RunInfo(const std::string& imagePath, bool json);
int RunUpdate(const UpdateOptions& options);
int RunList(bool all, const std::string& deviceLocation, bool json);
int RunUdevRule(bool install);

}  // namespace varnholt::cli
