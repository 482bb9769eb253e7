// Offline cases: what the station saves, ruler_measure measures again to the
// same result; malformed case folders are refused cleanly.
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "orva_ruler/offline_case.h"
#include "ruler_fixture.h"

namespace ruler_test {
namespace {

namespace fs = std::filesystem;

// A status of -1 covers both a shell that could not be started and one that ended without a normal
// exit, so it never equals an exit code the tests expect.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the command through the shell and collects its standard output alone; messages on standard
// error are dropped so they cannot mix with the JSON that is parsed later. The pipe is read to its
// end before pclose, which then waits for the exit status. Arguments are not quoted, so paths
// passed in must hold no spaces or shell characters.
RunResult run(const std::string& cmd) {
  RunResult r;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class OfflineCase : public TempDirTest {
 protected:
  orva::sim::Scene scene() {
    orva::sim::Scene s;
    s.camera_height_mm = 1000;
    s.pitch_deg = 0.8;
    s.seed = 5;
    // The first three numbers are length, width and height; the hand-made case below repeats 280,
    // 170 and 130 as its truth, so change both together.
    s.boxes.push_back({280, 170, 130, 60, -30, 27});
    return s;
  }
};

#ifdef RULER_MEASURE_BIN
TEST_F(OfflineCase, RulerMeasureReproducesTheLiveResult) {
  const auto s = scene();
  auto ruler = makeRuler(s, 640, 400, "LIVE");
  calibrate(*ruler, s, 640, 400);
  ruler->setEffectiveRegionInArea({40, 20, 560, 360});
  measure(*ruler, s, 640, 400);
  // Copied before saving, so the comparison rests on the values as they were measured.
  const ORVA3DRulerResult live = ruler->result;
  ASSERT_EQ(live.vertexList.size(), 8u);
  ASSERT_EQ(ruler->saveOfflineData(), 0);

  std::vector<fs::path> cases;
  // The relative path works because each test has its own working directory, which is also why
  // exactly one case may be there.
  for (const auto& e : fs::directory_iterator("OfflineData")) cases.push_back(e.path());
  ASSERT_EQ(cases.size(), 1u);
  // The measure helper hands over three frames by default, numbered from 0, so index 2 proves that
  // the last one was saved too.
  for (const char* f :
       {"camera.yml", "reference/depth_0.png", "frames/depth_2.png", "frames/color_2.png"})
    EXPECT_TRUE(fs::exists(cases[0] / f)) << f;

  // The child process inherits the working directory, so the relative case path resolves there as
  // well. The status is asserted first because parse throws on output that is not JSON.
  const RunResult r = run(std::string(RULER_MEASURE_BIN) + " " + cases[0].string());
  ASSERT_EQ(r.status, 0);
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_NEAR(j["length"].get<double>(), live.length, 0.001);
  EXPECT_NEAR(j["width"].get<double>(), live.width, 0.001);
  EXPECT_NEAR(j["height"].get<double>(), live.height, 0.001);
  EXPECT_EQ(j["inRoi"].get<int>(), live.inROI);
  ASSERT_EQ(j["vertices"].size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(j["vertices"][i][0].get<double>(), live.vertexList[i].x, 0.001);
    EXPECT_NEAR(j["vertices"][i][1].get<double>(), live.vertexList[i].y, 0.001);
  }
  EXPECT_TRUE(j.contains("milliseconds"));
}

// Covers no argument, a missing folder and an unparsable camera.yml. Asking for exactly 2 tells a
// refusal from a binary that is not found, for which the shell answers 127.
TEST_F(OfflineCase, RulerMeasureRefusesUnreadableCases) {
  EXPECT_EQ(run(RULER_MEASURE_BIN).status, 2);
  EXPECT_EQ(run(std::string(RULER_MEASURE_BIN) + " no_such_dir").status, 2);
  fs::create_directories("garbage/frames");
  std::ofstream("garbage/camera.yml") << "\x01\x02{{{ not yaml ::";
  EXPECT_EQ(run(std::string(RULER_MEASURE_BIN) + " garbage").status, 2);
}
#endif

TEST_F(OfflineCase, WithoutPlaneOrRegionTheReferenceAndWholeImageAreUsed) {
  // A hand-made case as a field engineer would assemble it: the camera's
  // numbers, an empty-area frame and the box frames; no plane, no region.
  auto s = scene();
  orva::sim::Scene empty = s;
  empty.boxes.clear();
  orva::ruler::OfflineCase c;
  c.cam = orva::ruler::bench::cameraFor(s, 640, 400);
  c.serial = "HAND";
  // The reference is rendered from the same camera without the box, and its frame number 9 is not
  // among the box frames' 0 to 2.
  c.references.push_back(orva::ruler::bench::renderFrame(empty, 640, 400, 9).depth);
  for (int i = 0; i < 3; ++i) {
    const auto f = orva::ruler::bench::renderFrame(s, 640, 400, static_cast<uint64_t>(i));
    c.colors.push_back(f.color);
    c.depths.push_back(f.depth);
  }
  c.hasTruth = true;
  c.truthLength = 280, c.truthWidth = 170, c.truthHeight = 130;
  ASSERT_TRUE(orva::ruler::writeOfflineCase("hand", c));

  orva::ruler::OfflineCase back;
  std::string err;
  ASSERT_TRUE(orva::ruler::readOfflineCase("hand", back, &err)) << err;
  EXPECT_FALSE(back.plane.valid);
  EXPECT_EQ(back.effectiveRoi.area(), 0);
  ASSERT_EQ(back.depths.size(), 3u);
  EXPECT_EQ(back.depths[0].type(), CV_16UC1);
  // NORM_INF is the largest difference at a single pixel, so zero means that every depth value
  // survived the round trip.
  EXPECT_EQ(cv::norm(back.depths[1], c.depths[1], cv::NORM_INF), 0.0);  // lossless
  EXPECT_TRUE(back.hasTruth);
  const auto m = orva::ruler::measureOfflineCase(back);
  EXPECT_EQ(m.inRoi, 1);
  // The 3 mm tolerance is against the true box size; the live test can ask for 0.001 because it
  // compares two measurements of the same saved frames.
  EXPECT_NEAR(m.length, back.truthLength, 3.0);
  EXPECT_NEAR(m.width, back.truthWidth, 3.0);
  EXPECT_NEAR(m.height, back.truthHeight, 3.0);
}

TEST_F(OfflineCase, MalformedFoldersAreRefusedOrRejected) {
  std::string err;
  orva::ruler::OfflineCase c;
  EXPECT_FALSE(orva::ruler::readOfflineCase("missing", c, &err));
  EXPECT_FALSE(err.empty());

  // camera.yml present but no frames.
  fs::create_directories("noframes");
  std::ofstream("noframes/camera.yml") << "%YAML:1.0\n---\nfx: 457.0\nwidth: 640\nheight: 400\n";
  EXPECT_FALSE(orva::ruler::readOfflineCase("noframes", c, &err));

  // A truncated PNG.
  fs::create_directories("truncated/frames");
  std::ofstream("truncated/camera.yml") << "%YAML:1.0\n---\nwidth: 640\nheight: 400\n";
  // The stream output stops at the first zero byte, so the file holds just the eight-byte PNG
  // signature and no image data.
  std::ofstream("truncated/frames/depth_0.png", std::ios::binary) << "\x89PNG\r\n\x1a\n\x00\x00";
  EXPECT_FALSE(orva::ruler::readOfflineCase("truncated", c, &err));

  // Readable files that cannot be measured: an 8-bit depth image, nonsense
  // numbers and regions, a plane entry of the wrong length.
  fs::create_directories("eightbit/frames");
  std::ofstream("eightbit/camera.yml") << "%YAML:1.0\n---\nfx: -3\nfy: abc\nwidth: 640\nheight: "
                                          "400\neffective_roi: [1, 2]\nplane: [0, 0, 1]\n";
  cv::imwrite("eightbit/frames/depth_0.png", cv::Mat(400, 640, CV_8UC1, cv::Scalar(90)));
  // Reading must succeed here, since the rejection under test belongs to measureOfflineCase: it
  // answers with no vertices, flag 0 and a reason. The plane has three numbers and is therefore
  // left invalid.
  ASSERT_TRUE(orva::ruler::readOfflineCase("eightbit", c, &err)) << err;
  EXPECT_FALSE(c.plane.valid);
  const auto m = orva::ruler::measureOfflineCase(c);
  EXPECT_TRUE(m.vertices.empty());
  EXPECT_EQ(m.inRoi, 0);
  EXPECT_FALSE(m.reason.empty());
}

}  // namespace
}  // namespace ruler_test
