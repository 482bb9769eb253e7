// ruler_console as an engineer uses it: a script on standard input, JSON
// lines out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Runs the console on `script` and returns its JSON lines (the plugin's own
// log lines share the stream and are skipped).
std::vector<json> RunConsole(const std::string& script, int* status) {
  char path[] = "/tmp/orva_console_XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << script;
  FILE* out = ::popen((std::string(RULER_CONSOLE_PATH) + " < " + path).c_str(), "r");
  EXPECT_NE(out, nullptr);
  std::vector<json> lines;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, out) != nullptr) {
    if (buf[0] == '{') lines.push_back(json::parse(buf));
  }
  *status = ::pclose(out);
  std::remove(path);
  return lines;
}

TEST(RulerConsole, PrintsRepliesAndEventsAndDrainsRepliesAtEndOfInput) {
  int status = -1;
  const auto lines = RunConsole(
      "SetROIratioWidth 0.3\n"
      "SetROIratioWidth 1\n"
      "setcommand \"Measure\"\n"
      "SetCommand [1,\n"
      "openCamera\n"
      "post 0x0401\n"
      "sleep 200\n"
      "cancel\n"
      "post 1025\n"
      "sleep 100\n"
      "getCurrentImage\n"
      "getCameraInfo\n",  // answered after the input has ended
      &status);
  EXPECT_EQ(status, 0);
  // A line the console cannot use is refused when its turn comes; replies to
  // earlier lines may be printed before or after that.
  std::vector<json> replies;
  int refused = 0;
  int statuses = 0;
  for (const auto& line : lines) {
    if (line.contains("event") && line["event"].value("type", "") == "camera_status") {
      // The worker's own report; the test runs with no camera attached.
      EXPECT_EQ(line["event"].value("message", ""), "Cannot open camera device");
      ++statuses;
    } else if (line.contains("consoleError")) {
      ++refused;
      EXPECT_EQ(line.value("input", ""), "SetCommand [1,");
      EXPECT_NE(line.value("consoleError", "").find("not JSON"), std::string::npos);
    } else {
      replies.push_back(line);
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(statuses, 1);

  const std::vector<json> expected = {
      {{"method", "SetROIratioWidth"}, {"result", nullptr}},
      {{"method", "SetROIratioWidth"},
       {"error", {{"code", "INVALID_ARGUMENT"}, {"message", "Ratio must be a double"}}}},
      {{"method", "setcommand"}, {"notImplemented", true}},
      {{"method", "openCamera"}, {"result", nullptr}},
      {{"event", {{"type", "calibration"}, {"result", 0.0}}}},
      {{"method", "getCurrentImage"},
       {"result", {{"success", false}, {"error", "No image available"}}}},
      {{"method", "getCameraInfo"},
       {"result",
        {{"serialNumber", ""}, {"width", "0"}, {"height", "0"}, {"name", "Not Initialized"}}}},
  };
  // The calibration posted after the cancel is not printed.
  ASSERT_EQ(replies.size(), expected.size());
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], expected[i]) << i;
}

}  // namespace
