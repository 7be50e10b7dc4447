// Test runner: every test must end with no live kernel allocation, tracked object,
// bitmap or list; a test that leaks fails the run.
#include <gtest/gtest.h>

#include <cstdio>

#include "qzjp2/qzkernel.h"

namespace {

// Set by the listener and read by main after the run, because a leak is not recorded as a gtest
// failure and RUN_ALL_TESTS may still return 0.
bool g_leaked = false;

class LeakListener : public ::testing::EmptyTestEventListener {
  QZK_STATS before_{};
  // Counts are compared with this snapshot rather than with zero, so what earlier tests or
  // start-up left alive is not charged to the present test. The matching OnTestEnd comes after the
  // fixture is destroyed.
  void OnTestStart(const ::testing::TestInfo&) override { QzK_GetStats(&before_); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    QZK_STATS after{};
    QzK_GetStats(&after);
    bool leak = after.liveBlocks != before_.liveBlocks ||
                after.liveCallerBlocks != before_.liveCallerBlocks ||
                after.liveBitmaps != before_.liveBitmaps || after.liveLists != before_.liveLists;
    // All eight slots decide, but the message prints only 4 and 5: a report whose differences are
    // all zero means that another slot changed.
    for (int k = 0; k < 8; ++k) leak = leak || after.liveTracked[k] != before_.liveTracked[k];
    if (leak) {
      g_leaked = true;
      std::fprintf(stderr,
                   "LEAK in %s.%s: blocks %lld, caller blocks %lld, bitmaps %lld, lists %lld, "
                   "objects %lld, arrays %lld\n",
                   info.test_suite_name(), info.name(),
                   (long long)(after.liveBlocks - before_.liveBlocks),
                   (long long)(after.liveCallerBlocks - before_.liveCallerBlocks),
                   (long long)(after.liveBitmaps - before_.liveBitmaps),
                   (long long)(after.liveLists - before_.liveLists),
                   (long long)(after.liveTracked[4] - before_.liveTracked[4]),
                   (long long)(after.liveTracked[5] - before_.liveTracked[5]));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeakListener);
  int rc = RUN_ALL_TESTS();
  // Groups as (rc != 0 || g_leaked) ? 1 : 0, so a run whose tests pass still exits with 1 after a
  // leak.
  return rc != 0 || g_leaked ? 1 : 0;
}
