#include "common/profiler.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace tavrel::detail;

TEST(ProfilerLine, FormatAndTotals) {
  FitProfiler fit;
  EXPECT_EQ(profile_line(fit), "");  // nothing recorded: no line
  fit.objective = 0.41;
  fit.grow = 2.73;
  fit.score = 0.03;
  EXPECT_EQ(profile_line(fit),
            "fit-profile: objective=0.41s sample=0.00s grow=2.73s renew=0.00s score=0.03s dart=0.00s");

  GrowProfiler grow;
  grow.adds = 5e9;  // extras alone do not make a report
  EXPECT_EQ(profile_line(grow), "");
  grow.find = 0.004;
  grow.adds = 1499999;
  grow.row_s = 1.119;
  EXPECT_EQ(profile_line(grow),
            "grow-profile: find=0.00s bookkeep=0.00s partition=0.00s populate=0.00s finalize=0.00s setup=0.00s "
            "commit=0.00s assemble=0.00s assign=0.00s adds=1M row_s=1.12s");

  IngestProfiler ingest;
  ingest.mapper_fit = 1.0;
  EXPECT_EQ(profile_line(ingest),
            "ingest-profile: read=0.00s index=0.00s parse=0.00s mapper-fit=1.00s bin=0.00s buffer=0.00s dbin=0.00s");
}

// Reports print at process exit, so each case runs in a child process.
TEST(ProfilerReportDeathTest, PrintsAtExitWhenVariableSet) {
  EXPECT_EXIT(
      {
        setenv("TAVREL_FIT_PROFILE", "", 1);  // empty still counts as set
        Profiler<FitProfiler>::instance().add(&FitProfiler::grow, 2.5);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "fit-profile: objective=0.00s sample=0.00s grow=2.50s");
}

TEST(ProfilerReportDeathTest, SilentWhenVariableUnset) {
  EXPECT_EXIT(
      {
        unsetenv("TAVREL_INGEST_PROFILE");
        Profiler<IngestProfiler>::instance().add(&IngestProfiler::read, 1.0);
        // The variable is read once, at first use: setting it later changes nothing.
        setenv("TAVREL_INGEST_PROFILE", "1", 1);
        std::fputs("done\n", stderr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^done\n$");
}

TEST(ProfilerStopwatch, LapsAreNonNegativeAndAdd) {
  Stopwatch w;
  const double a = w.lap();
  const double b = w.lap();
  EXPECT_GE(a, 0.0);
  EXPECT_GE(b, 0.0);
  // add_lap adds the time since the previous lap: at least the 2 ms slept
  // after it, at most the time an outer watch saw around it.
  auto& prof = Profiler<GrowProfiler>::instance();
  Stopwatch outer;
  w.lap();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double before = prof.setup;
  add_lap<GrowProfiler>(w, &GrowProfiler::setup);
  const double around = outer.lap();
  const double grew = prof.setup - before;
  EXPECT_GE(grew, 0.002 * (1.0 - 1e-9));
  EXPECT_LE(grew, around * (1.0 + 1e-9));
}

}  // namespace
