// The shared guards: exceptions stopped at exported entries, and the check
// that keeps over-deep or oversized files away from the image library's YAML
// reader (which recurses once per nesting level and dies of stack exhaustion
// on a few ten thousand).
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "orva_guard/entry_guard.h"
#include "orva_guard/yaml_guard.h"
#include "orva_ruler/box_measure.h"
#include "orva_ruler/offline_case.h"
#include "ruler_fixture.h"

namespace ruler_test {
namespace {

using orva::guard::kMaxYamlBytes;
using orva::guard::kMaxYamlDepth;

TEST(EntryGuard, AnswersTheFailureValueAndLogsOneLine) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(orva::guard::guarded("Comp", "ok", -1, [] { return 7; }), 7);
  EXPECT_EQ(orva::guard::guarded("Comp", "opA", -1,
                                 []() -> int { throw std::runtime_error("bad\nthing"); }),
            -1);
  int* none =
      orva::guard::guarded("Comp", "opB", static_cast<int*>(nullptr), []() -> int* { throw 42; });
  EXPECT_EQ(none, nullptr);
  bool ran = false;
  orva::guard::guarded("Comp", "opC", [&] {
    ran = true;
    throw std::out_of_range("range");
  });
  EXPECT_TRUE(ran);
  // The host's C functions log under their own name, without a tag.
  EXPECT_EQ(orva::guard::guarded(nullptr, "orva_entry", 0L, []() -> long { throw 1; }), 0L);
  const std::string log = ::testing::internal::GetCapturedStdout();
  // One line per failure, in order, each with the component's tag, the
  // operation and what was thrown (a message of several lines on one).
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << log;
  const char* const ops[] = {"opA", "opB", "opC"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind("[Comp] ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(ops[i]), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[0].find("bad thing"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("range"), std::string::npos) << lines[2];
  // The host's C functions log under their own name, without a tag.
  EXPECT_EQ(lines[3].rfind("orva_entry ", 0), 0u) << lines[3];
}

TEST(EntryGuard, ContainedHandsTheFailureToTheCallersReaction) {
  std::vector<std::string> reported;
  auto keep = [&](const char* what) { reported.emplace_back(what); };
  EXPECT_TRUE(orva::guard::contained([] {}, keep));
  EXPECT_FALSE(orva::guard::contained([] { throw std::invalid_argument("bad value"); }, keep));
  EXPECT_FALSE(orva::guard::contained([] { throw 3; }, keep));
  EXPECT_EQ(reported, (std::vector<std::string>{"bad value", "unknown exception"}));
  // A reaction that throws in turn is dropped as well: nothing leaves.
  EXPECT_FALSE(orva::guard::contained([] { throw std::runtime_error("first"); },
                                      [](const char*) { throw std::runtime_error("second"); }));
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kHead = "%YAML:1.0\n---\n";

// Collections nested `depth` deep through each of the constructs the reader
// recurses on (the root map counts as one).
std::string flowNest(int depth) {
  return kHead + "k: " + repeat("[", depth - 1) + repeat("]", depth - 1) + "\n";
}
std::string blockNest(int depth) {
  std::string s = kHead + "k:\n";
  for (int i = 1; i < depth; ++i) s += std::string(i, ' ') + "-\n";
  return s + std::string(depth, ' ') + "1\n";
}
std::string dashChain(int depth) { return kHead + "k: " + repeat("-", depth - 1) + " 1\n"; }
std::string keyChain(int depth) { return kHead + repeat("a:", depth) + " 1\n"; }

TEST(YamlGuard, RefusesWhatWouldNestTooDeepAndPassesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // nullptr: accepted
  };
  const int over = kMaxYamlDepth + 1;
  const Case cases[] = {
      {"station file", kHead + "CameraModel: 0\nLenghtThreshold: 12.5\nSerialPort: COM5\n",
       nullptr},
      {"offline case",
       kHead + "fx: 457.0\nplane: [ 0., 0., -1., 1000., 1.2 ]\nserial: \"A[1]: b\"\n", nullptr},
      {"deep flow nesting", flowNest(60000), "nested deeper"},
      {"flow nesting one over the limit", flowNest(over), "nested deeper"},
      {"flow nesting at the limit", flowNest(kMaxYamlDepth), nullptr},
      {"deep block nesting", blockNest(over), "nested deeper"},
      {"block nesting at the limit", blockNest(kMaxYamlDepth), nullptr},
      {"dashes open one sequence each", dashChain(over), "nested deeper"},
      {"every colon opens a map", keyChain(over), "nested deeper"},
      // Text that only looks nested.
      {"brackets in a quoted string", kHead + "s: \"" + repeat("[", 200) + "\"\n", nullptr},
      {"brackets in comments",
       kHead + "# " + repeat("[", 200) + "\nk: 1 #" + repeat("{", 200) + "\n", nullptr},
      // Brackets that close nothing must not hide real nesting.
      {"quoted closers between real openers",
       kHead + "k: " + repeat("[ ']]]]]]]]]]', ", over) + "1" + repeat("]", over) + "\n",
       "nested deeper"},
      {"closers inside flow map keys",
       kHead + "k: " + repeat("{a]]]]: ", over) + "1" + repeat("}", over) + "\n", "nested deeper"},
      {"huge file", kHead + "k: 1\n#" + std::string(kMaxYamlBytes, 'x') + "\n", "larger than"},
      {"JSON content", "{\"k\": " + repeat("[", 100) + repeat("]", 100) + "}\n", "not a YAML file"},
      {"XML content", "<?xml version=\"1.0\"?>\n<opencv_storage><k>1</k></opencv_storage>\n",
       "not a YAML file"},
      {"empty file", "", "not a YAML file"},
      {"type tag", kHead + "k: !!seq [1]\n", "tags"},
      {"second document", kHead + "k: 1\n...\n---\nj: 2\n", "more than one document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = orva::guard::yamlRefusal(c.text);
    if (!c.refusal) {
      EXPECT_EQ(why, "");
      // What the guard passes, the reader parses without trouble.
      cv::FileStorage fs;
      EXPECT_NO_THROW(fs.open(c.text, cv::FileStorage::READ | cv::FileStorage::MEMORY));
      EXPECT_TRUE(fs.isOpened());
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
}

int treeDepth(const cv::FileNode& n) {
  if (!n.isMap() && !n.isSeq()) return 0;
  int d = 0;
  for (const auto& child : n) d = std::max(d, treeDepth(child));
  return 1 + d;
}

// The scan follows the reader's own grammar, quirks included: on every
// mutated file the reader parses, the depth the scan saw is the depth of the
// tree the reader built.
TEST(YamlGuard, DepthScanAgreesWithTheReaderOnMutatedFiles) {
  const std::vector<std::string> seeds = {"a: 1\nb: [1, 2]\nc: {x: 1, y: [a, b]}\n",
                                          "s:\n  - 1\n  - [2, 3]\n  - k: v\n    j: w\n",
                                          "a:b:c: 1\nq: - - - x\n",
                                          "k: '[[' \nm: \"a]]\"\nn: [ 'x]', \"}\" , {a]: 1} ]\n",
                                          "- a\n- - b\n  - c\n- {x: [1,\n   2]}\n",
                                          "a: 1 # [[[\nb: x # y: [\n",
                                          "l: [1, [2, ], 3]\n"};
  const std::string alphabet = "[]{}:-,#'\" \n\nab1.\t\\?|>_";
  std::mt19937 rng(20240611u);
  int parsed = 0;
  for (int it = 0; it < 6000; ++it) {
    std::string body = seeds[rng() % seeds.size()];
    const int edits = static_cast<int>(rng() % 6);
    for (int m = 0; m < edits; ++m) {
      const size_t pos = rng() % (body.size() + 1);
      switch (rng() % 3) {
        case 0: body.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 1:
          if (pos < body.size()) body.erase(pos, 1);
          break;
        default: body.insert(pos, body.substr(rng() % body.size(), rng() % 8));
      }
    }
    const std::string text = kHead + body;
    orva::guard::yaml_detail::NestingScan scan(text, 1000);
    if (!scan.verdict().empty()) continue;
    try {
      cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
      if (!fs.isOpened()) continue;
      ++parsed;
      ASSERT_EQ(treeDepth(fs.root()), scan.deepest()) << text;
    } catch (const std::exception&) {
      // Refused by the reader itself: nothing to compare.
    }
  }
  EXPECT_GT(parsed, 500);
}

class GuardedReaders : public TempDirTest {};

// The readers of the measuring library refuse such files as unreadable, as
// they do any file they cannot parse; the process survives.
TEST_F(GuardedReaders, DeepFilesCountAsUnreadable) {
  const std::string deep = flowNest(60000);
  std::ofstream("reference_DEEP.yml") << deep;
  orva::ruler::Plane plane;
  EXPECT_FALSE(orva::ruler::loadReference("reference_DEEP.yml", plane));
  EXPECT_FALSE(plane.valid);

  std::filesystem::create_directories("case/frames");
  cv::Mat depth(400, 640, CV_16UC1, cv::Scalar(1000));
  ASSERT_TRUE(cv::imwrite("case/frames/depth_0.png", depth));
  std::ofstream("case/camera.yml") << blockNest(kMaxYamlDepth * 3);
  orva::ruler::OfflineCase c;
  std::string err;
  EXPECT_FALSE(orva::ruler::readOfflineCase("case", c, &err));
  EXPECT_NE(err.find("cannot load camera.yml"), std::string::npos) << err;

  // A deep truth file only loses the truth.
  std::ofstream("case/camera.yml", std::ios::trunc) << kHead << "width: 640\nheight: 400\n";
  std::ofstream("case/truth.yml") << keyChain(60000);
  ASSERT_TRUE(orva::ruler::readOfflineCase("case", c, &err)) << err;
  EXPECT_FALSE(c.hasTruth);

  // ruler_measure says why and exits 2 instead of dying of the stack.
  std::ofstream("case/camera.yml", std::ios::trunc) << dashChain(40000);
  const int status =
      std::system((std::string(RULER_MEASURE_BIN) + " case > out.txt 2> err.txt").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::ifstream errFile("err.txt");
  const std::string message((std::istreambuf_iterator<char>(errFile)),
                            std::istreambuf_iterator<char>());
  EXPECT_NE(message.find("nested deeper"), std::string::npos) << message;
}

TEST_F(GuardedReaders, FilesAtTheLimitsStillLoad) {
  // At the depth limit and at the size limit.
  std::string big = kHead + "nx: 0.0\nny: 0.0\nnz: -1.0\nc: 1000.0\nsigma: 1.5\nk: " +
                    repeat("[", kMaxYamlDepth - 1) + repeat("]", kMaxYamlDepth - 1) + "\n";
  big += "#" + std::string(kMaxYamlBytes - big.size() - 2, 'x') + "\n";
  ASSERT_EQ(big.size(), kMaxYamlBytes);
  std::ofstream("reference_EDGE.yml") << big;
  orva::ruler::Plane plane;
  EXPECT_TRUE(orva::ruler::loadReference("reference_EDGE.yml", plane));
  EXPECT_TRUE(plane.valid);
  EXPECT_DOUBLE_EQ(plane.c, 1000.0);

  std::ofstream("reference_EDGE.yml", std::ios::app) << "#\n";
  EXPECT_FALSE(orva::ruler::loadReference("reference_EDGE.yml", plane));
}

}  // namespace
}  // namespace ruler_test
