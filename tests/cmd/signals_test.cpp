/*
 * Starts the SIGNALS_PROBE program in a named mode and judges it by how its process ended: with an
 * exit code, or by a signal.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "base/exec.h"

namespace wendrix::cmd {
namespace {

base::Output probe(const std::string& mode) {
  base::Command cmd;
  cmd.argv = {SIGNALS_PROBE, mode};
  cmd.timeout = std::chrono::seconds(60);
  auto out = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(out.has_value());
  // After a failed run the caller still gets an empty Output to check.
  return out ? *out : base::Output{};
}

TEST(SignalContext, SignalsEndTheContextOnceAndTheProgramGoesOn) {
  base::Output out = probe("drain");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.term_signal, 0);
}

TEST(SignalContext, AfterReleaseASignalEndsTheProcess) {
  base::Output out = probe("release");
  EXPECT_EQ(out.term_signal, SIGTERM) << "exit " << out.exit_code << " " << out.err;
}

}  // namespace
}  // namespace wendrix::cmd
