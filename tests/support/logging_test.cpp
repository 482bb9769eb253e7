/*
 * Eight threads write 500 lines each through orva::logLine while stdout is captured. The captured
 * text is then split at line breaks, and each line must equal exactly what its thread had to write
 * next, so torn, mixed, lost or reordered lines fail.
 */
#include "orva_log/logging.h"

#include <gtest/gtest.h>

#include "common/stdout_capture.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using orva::testing::StdoutCapture;

TEST(LogLine, ConcurrentLinesArriveWholeAndComplete) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  StdoutCapture capture;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Long lines make a torn write far more likely if the writes were split.
      const std::string filler(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        orva::logLine("[T" + std::to_string(t) + "] " + filler + " #" + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  const std::string out = capture.finish();

  std::istringstream in(out);
  std::string line;
  // next[t] is the number due from thread t. Threads may interleave freely, but after #0 from T3
  // the next T3 line must carry #1.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (std::getline(in, line)) {
    ASSERT_GE(line.size(), 4u);
    ASSERT_EQ(line.substr(0, 2), "[T") << line;
    // One character is enough for thread numbers 0 to 7; more than ten threads would need real
    // parsing.
    int t = line[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const std::string expected = "[T" + std::to_string(t) + "] " +
                                 std::string(300, static_cast<char>('a' + t)) + " #" +
                                 std::to_string(next[t]);
    ASSERT_EQ(line, expected);  // whole, and in each thread's own order
    ++next[t];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
