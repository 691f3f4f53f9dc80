// The station's exit rule: each machine by its last update, a failure before
// an interruption.
#include "cli/station_exit.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "cli/exit_codes.h"

namespace varnholt::cli {
namespace {

constexpr std::optional<FailureCause> PASS = std::nullopt;

struct ExitCase {
  const char* name;
  std::vector<UpdateEnd> ends;
  bool interrupted;
  int status;
};
inline void PrintTo(const ExitCase& row, std::ostream* os) { *os << row.name; }

class StationExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(StationExitTest, CountsEachMachineByItsLastUpdate) {
  EXPECT_EQ(StationExitStatus(GetParam().ends, GetParam().interrupted), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, StationExitTest,
    ::testing::Values(
        ExitCase{"nothing_updated", {}, false, EXIT_UPDATE_SUCCESS},
        ExitCase{"pass", {{"A1", 1, PASS}, {"B2", 2, PASS}}, false, EXIT_UPDATE_SUCCESS},
        ExitCase{"fail", {{"A1", 1, PASS}, {"B2", 2, FailureCause::NoReply}}, false, EXIT_UPDATE_FAILED},
        // Replugged and passed: every machine ended PASS.
        ExitCase{"fail_then_pass", {{"A1", 1, FailureCause::Disconnected}, {"B2", 2, PASS}, {"A1", 3, PASS}}, false,
                 EXIT_UPDATE_SUCCESS},
        ExitCase{"pass_then_fail", {{"A1", 1, PASS}, {"A1", 2, FailureCause::Disconnected}}, false, EXIT_UPDATE_FAILED},
        // Pulled mid-update and passed at its next plug-in before the first
        // update's failure came: the later plug-in's pass stands.
        ExitCase{"slow_failure_after_its_replug_passed", {{"A1", 2, PASS}, {"A1", 1, FailureCause::Disconnected}},
                 false, EXIT_UPDATE_SUCCESS},
        ExitCase{"timeout", {{"A1", 1, FailureCause::TimedOut}}, false, EXIT_UPDATE_FAILED},
        ExitCase{"interrupted_without_failures", {{"A1", 1, PASS}}, true, EXIT_INTERRUPTED},
        // The updates the operator stopped are no failures.
        ExitCase{"interrupted_updates_stopped", {{"A1", 1, PASS}, {"B2", 2, FailureCause::Interrupted}}, true,
                 EXIT_INTERRUPTED},
        ExitCase{"interrupted_with_a_failure", {{"A1", 1, FailureCause::NoReply}, {"B2", 2, FailureCause::Interrupted}}, true,
                 EXIT_UPDATE_FAILED},
        ExitCase{"interrupted_with_a_timeout", {{"A1", 1, FailureCause::TimedOut}}, true, EXIT_UPDATE_FAILED},
        ExitCase{"interrupted_after_fail_then_pass", {{"A1", 1, FailureCause::NoReply}, {"A1", 2, PASS}}, true,
                 EXIT_INTERRUPTED}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnholt::cli
