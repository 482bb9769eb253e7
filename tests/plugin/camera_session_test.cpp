// The camera's start-up, its cleanup on every way out and the frame waits,
// with a stand-in camera that fails or throws at the step the test names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/stdout_capture.h"
#include "camera_session.h"

namespace {

using namespace orva_ruler_flow;
using std::chrono::milliseconds;
using Calls = std::vector<std::string>;

// The result goes into the recorded call names, so the expected lists further down must use these
// two spellings exactly.
const char* Name(CameraStream s) { return s == CameraStream::kDepth ? "depth" : "colour"; }

// Records every call by name; the call named `fail_at` reports failure and
// the one named `throw_at` throws. Waits answer from `waits` in turn, then
// time out; the wait numbered `stop_at_wait` (from 0) clears `running`.
class FakeCamera : public CameraApi {
 public:
  Calls calls;
  std::string fail_at, throw_at;
  std::vector<WaitStatus> waits;
  // Also serves as the wait counter: Wait() numbers itself by this size before adding its own
  // timeout.
  std::vector<milliseconds> wait_timeouts;
  // Must point at a live flag whenever `stop_at_wait` can be reached, because Wait() dereferences
  // it without a null check. The default of -1 for `stop_at_wait` matches no wait, as numbering
  // starts at 0.
  std::atomic<bool>* running = nullptr;
  int stop_at_wait = -1;

  bool Initialize() override { return Step("Initialize"); }
  bool OpenDevice() override { return Step("OpenDevice"); }
  // The serial is filled in before the step is judged, so the caller's string is set even when
  // this call reports failure.
  bool ReadSerialNumber(std::string& serial) override {
    serial = "FAKE0007";
    return Step("ReadSerialNumber");
  }
  bool CreateStream(CameraStream s) override {
    return Step(std::string("CreateStream ") + Name(s));
  }
  // Step()'s answer is dropped in the void calls, so naming one in `fail_at` changes nothing; only
  // `throw_at` can make it go wrong.
  void SetDepthMode(const CameraMode&) override { Step("SetDepthMode"); }
  bool StartStream(CameraStream s) override { return Step(std::string("StartStream ") + Name(s)); }
  bool SupportsRegistration() override { return Step("SupportsRegistration"); }
  bool EnableRegistration() override { return Step("EnableRegistration"); }
  // Each property gets its own value, so a test can tell which one landed where: 200 gives 200.5
  // and 203 gives 203.5, while 202 gives -1.0.
  double ColourValue(int property) override {
    Step("ColourValue " + std::to_string(property));
    return property == 202 ? -1.0 : property + 0.5;
  }
  void SetDeviceSwitch() override { Step("SetDeviceSwitch"); }
  // Records itself without going through Step(), so `fail_at` and `throw_at` do not reach waits;
  // their outcome comes from `waits`. Streams are named in the order passed, and {kDepth, kColour}
  // becomes "Wait depth colour".
  WaitStatus Wait(std::initializer_list<CameraStream> streams, milliseconds timeout) override {
    std::string name = "Wait";
    for (CameraStream s : streams) name += std::string(" ") + Name(s);
    calls.push_back(name);
    const int index = static_cast<int>(wait_timeouts.size());
    wait_timeouts.push_back(timeout);
    // Clearing the flag does not change this wait's own answer, so the caller can notice the stop
    // only after the wait has returned.
    if (index == stop_at_wait) running->store(false);
    return static_cast<size_t>(index) < waits.size() ? waits[index] : WaitStatus::kTimeout;
  }
  bool ReadFrame(CameraStream s, cv::Mat& out) override {
    out = cv::Mat(2, 2, s == CameraStream::kDepth ? CV_16UC1 : CV_8UC3, cv::Scalar(1));
    return Step(std::string("ReadFrame ") + Name(s));
  }
  void ReleaseFrames() override { Step("ReleaseFrames"); }
  void StopStream(CameraStream s) override { Step(std::string("StopStream ") + Name(s)); }
  void DestroyStream(CameraStream s) override { Step(std::string("DestroyStream ") + Name(s)); }
  void CloseDevice() override { Step("CloseDevice"); }
  void Shutdown() override { Step("Shutdown"); }
  // Not recorded in `calls`, so the expected call lists need not mention it; the text shows up
  // only at the end of log lines.
  std::string ExtendedError() override { return "fake error"; }

  // The calls made after the first one named `name`.
  Calls After(const std::string& name) const {
    // Only the first match counts. A name that was never called and one that was called last both
    // give an empty list.
    auto at = std::find(calls.begin(), calls.end(), name);
    return at == calls.end() ? Calls{} : Calls(at + 1, calls.end());
  }

 private:
  // The call is recorded before it throws or fails, so After() can find the very step that went
  // wrong.
  bool Step(const std::string& name) {
    calls.push_back(name);
    if (name == throw_at) throw std::runtime_error("thrown at " + name);
    return name != fail_at;
  }
};

// Messages and the "up" marker share one list, so a single comparison checks both their content
// and their order.
class RecordingReport : public CameraReport {
 public:
  std::vector<std::string> statuses;
  CameraInfo info;
  void Status(bool connected, const std::string& message) override {
    // A connected camera is announced through CameraUp(), so a Status() call that says connected
    // fails the test.
    EXPECT_FALSE(connected) << message;
    statuses.push_back(message);
  }
  void CameraUp(const CameraInfo& up) override {
    info = up;
    statuses.push_back("up");
  }
};

const CameraMode kMode{"R120M", 640, 400, 30};
// Frames go back first, then both streams stop, then both are destroyed, and the device closes
// last. Shutdown is left out because a start that fails this late does not make that call.
const Calls kFullTeardown = {"ReleaseFrames",       "StopStream depth",     "StopStream colour",
                             "DestroyStream depth", "DestroyStream colour", "CloseDevice"};

// Works on its own copy, so the shared table row stays intact; a name that is not in the list
// leaves it unchanged.
Calls Without(Calls calls, const std::string& name) {
  calls.erase(std::remove(calls.begin(), calls.end(), name), calls.end());
  return calls;
}

struct StartCase {
  const char* step;
  std::vector<std::string> statuses;  // what the application heard
  const char* log;                    // the failure's line, "" when it can only throw
  Calls cleanup;                      // the calls after the failing one
};

// A start that fails after the camera was reported up takes that back.
const std::vector<std::string> kUpThenDown = {"up", kStreamsFailedMessage};

// Rows follow the order of the start-up steps, and each cleanup undoes only what earlier steps
// acquired. When "StartStream colour" fails, depth is running and colour merely exists, so only
// depth is stopped but both are destroyed. The rows copy kUpThenDown and kFullTeardown during
// static initialisation, so both must stay defined above this table.
const StartCase kStartCases[] = {
    {"Initialize", {"Failed to initialize OpenNI"}, "After initialization: fake error", {}},
    {"OpenDevice", {"Cannot open camera device"}, "Cannot open device: fake error", {"Shutdown"}},
    {"ReadSerialNumber",
     {"Failed to get camera serial number"},
     "Failed to get device serial number: fake error",
     {"CloseDevice"}},
    {"CreateStream depth",
     kUpThenDown,
     "Cannot create depth stream on device: fake error",
     {"CloseDevice"}},
    {"SetDepthMode", kUpThenDown, "", {"DestroyStream depth", "CloseDevice"}},
    {"CreateStream colour",
     kUpThenDown,
     "Cannot create color stream on device: fake error",
     {"DestroyStream depth", "CloseDevice"}},
    {"StartStream depth",
     kUpThenDown,
     "Cannot start depth stream: fake error",
     {"DestroyStream depth", "DestroyStream colour", "CloseDevice"}},
    {"StartStream colour",
     kUpThenDown,
     "Cannot start color stream: fake error",
     {"ReleaseFrames", "StopStream depth", "DestroyStream depth", "DestroyStream colour",
      "CloseDevice"}},
    {"SupportsRegistration",
     kUpThenDown,
     "ERROR: ImageRegistration mode is not supported",
     kFullTeardown},
    {"EnableRegistration",
     kUpThenDown,
     "ERROR: Failed to set imageRegistration mode",
     kFullTeardown},
    {"ColourValue 201", kUpThenDown, "", kFullTeardown},
    {"SetDeviceSwitch", kUpThenDown, "", kFullTeardown},
};

struct StartAttempt {
  bool started = false;
  Calls after;  // the calls after the failing or throwing one
  std::vector<std::string> statuses;
  std::string log;
};

// One start-up whose camera fails, or throws, at the named step; the
// session ends with the attempt.
StartAttempt AttemptStart(const std::string& fail_at, const std::string& throw_at) {
  FakeCamera camera;
  camera.fail_at = fail_at;
  camera.throw_at = throw_at;
  RecordingReport report;
  CameraStart start;
  StartAttempt attempt;
  // Capturing starts before the session exists and finishes after it is gone, so the log also
  // covers anything its destructor prints.
  orva::testing::StdoutCapture capture;
  {
    // The inner scope destroys the session before the calls are read, so a destructor that
    // repeated the cleanup would show up as extra entries in `after`.
    CameraSession session(camera);
    attempt.started = StartCamera(session, kMode, report, start);
    // A failed start has given everything back before it returns.
    EXPECT_EQ(session.held(), CameraHeld::kNothing);
  }
  attempt.log = capture.finish();
  // Both callers set exactly one of the two names, and that one marks where the cleanup begins.
  attempt.after = camera.After(fail_at.empty() ? throw_at : fail_at);
  attempt.statuses = report.statuses;
  return attempt;
}

// Every failure ends on a not-connected status, also after "up".
TEST(CameraStartUp, EachFailureGivesBackWhatWasAcquiredAndOnlyADeviceOpenFailureShutsDown) {
  for (const StartCase& c : kStartCases) {
    if (*c.log == '\0') continue;  // these steps cannot fail, only throw
    SCOPED_TRACE(c.step);
    const StartAttempt a = AttemptStart(c.step, "");
    EXPECT_FALSE(a.started);
    EXPECT_EQ(a.after, c.cleanup);
    EXPECT_EQ(a.statuses, c.statuses);
    // The added newline pins the end of the log line, while the search still allows a prefix in
    // front of it.
    EXPECT_NE(a.log.find(std::string(c.log) + "\n"), std::string::npos) << a.log;
    // This line belongs to the exception path; its absence shows that a reported failure was not
    // handled as a throw.
    EXPECT_EQ(a.log.find("open device fail."), std::string::npos) << a.log;
  }
}

TEST(CameraStartUp, AnExceptionAtAnyStepCleansUpTheSameWayAndKeepsOpenNi) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.step);
    const StartAttempt a = AttemptStart("", c.step);
    EXPECT_FALSE(a.started);
    // For "OpenDevice" this leaves an empty list: Shutdown was its only cleanup call, and a throw
    // there skips it.
    EXPECT_EQ(a.after, Without(c.cleanup, "Shutdown"));
    EXPECT_NE(a.log.find("open device fail.\n"), std::string::npos) << a.log;
    // What was reported before the step, then the exception, so the last
    // word is always that the camera is not connected.
    Calls heard;
    // A throw in "CreateStream depth" is heard as "up" and then the error message, with no
    // kStreamsFailedMessage; a throw in "Initialize" is heard as the error message alone.
    if (c.statuses[0] == "up") heard.push_back("up");
    heard.push_back(kCameraErrorMessage);
    EXPECT_EQ(a.statuses, heard);
  }
}

TEST(CameraStartUp, ARunThatCameUpEndsWithEveryStepLoggedAndOpenNiShutDown) {
  FakeCamera camera;
  RecordingReport report;
  CameraStart start;
  {
    CameraSession session(camera);
    ASSERT_TRUE(StartCamera(session, kMode, report, start));
    EXPECT_EQ(session.held(), CameraHeld::kBothStarted);
    EXPECT_EQ(report.statuses, Calls{"up"});
    EXPECT_EQ(report.info.serial_number, "FAKE0007");
    EXPECT_EQ(report.info.camera_name, "R120M");
    EXPECT_EQ(report.info.camera_width, "640");
    EXPECT_EQ(report.info.camera_height, "400");
    EXPECT_EQ(start.serial, "FAKE0007");
    EXPECT_EQ(start.colour_values[0], 200.5);
    // The -1.0 is kept in its own slot rather than dropped, so the value of property 203 still
    // lands in slot 3.
    EXPECT_EQ(start.colour_values[2], -1.0);
    EXPECT_EQ(start.colour_values[3], 203.5);

    // Started only after start-up, so the exact comparison sees nothing but the lines Close()
    // prints.
    orva::testing::StdoutCapture capture;
    session.Close(/*log_steps=*/true);
    EXPECT_EQ(capture.finish(),
              "[RulerMain] Depth Stream Stop!\n[RulerMain] Color Stream Stop!\n"
              "[RulerMain] Depth Stream Destroy!\n[RulerMain] Color Stream Destroy!\n"
              "[RulerMain] Device closed!\n");
  }
  Calls expected = kFullTeardown;
  expected.push_back("Shutdown");
  // SetDeviceSwitch is the last start-up step, so everything after it is teardown. The check runs
  // once the session is gone, so it also shows that the destructor repeats nothing Close() has
  // done.
  EXPECT_EQ(camera.After("SetDeviceSwitch"), expected);

  // A run that leaves by an exception after start-up gives back the same,
  // OpenNI2 included, when its session goes away.
  FakeCamera thrown;
  {
    CameraSession session(thrown);
    ASSERT_TRUE(StartCamera(session, kMode, report, start));
  }
  EXPECT_EQ(thrown.After("SetDeviceSwitch"), expected);
}

struct FrameCase {
  const char* what;
  std::vector<WaitStatus> waits;
  std::string fail_at;
  int stop_at_wait;
  FrameOutcome outcome;
  Calls calls;
  const char* log;  // "" for none
};

TEST(CameraFrames, WaitsInSlicesThatSeeAStopAndGiveUpAfterFiveSeconds) {
  using enum WaitStatus;
  // Three ready answers are needed: one for either stream, then one before each read. The
  // colour-read failure row expects this same list, so depth is still waited for and read after
  // colour has failed.
  const Calls both_read = {"Wait depth colour", "Wait colour", "ReadFrame colour", "Wait depth",
                           "ReadFrame depth"};
  // The late frame row has five answers, two timeouts and three ready ones, which make five waits
  // and two reads. An error ends the call at the first wait, whereas a timeout leads to another
  // slice. In the colour stop row, wait 1 is past the single answer, so it times out and clears
  // the flag at once.
  const FrameCase cases[] = {
      {"frames flow", {kReady, kReady, kReady}, "", -1, FrameOutcome::kFrames, both_read, ""},
      {"late frame",
       {kTimeout, kTimeout, kReady, kReady, kReady},
       "",
       -1,
       FrameOutcome::kFrames,
       {"Wait depth colour", "Wait depth colour", "Wait depth colour", "Wait colour",
        "ReadFrame colour", "Wait depth", "ReadFrame depth"},
       ""},
      {"wait error",
       {kError},
       "",
       -1,
       FrameOutcome::kFailed,
       {"Wait depth colour"},
       "[RulerMain] ⚠️ waitForAnyStream timeout or error: fake error"},
      {"stop while waiting",
       {},
       "",
       2,
       FrameOutcome::kStopped,
       {"Wait depth colour", "Wait depth colour", "Wait depth colour"},
       ""},
      {"stop while waiting for colour",
       {kReady},
       "",
       1,
       FrameOutcome::kStopped,
       {"Wait depth colour", "Wait colour"},
       ""},
      {"colour read fails",
       {kReady, kReady, kReady},
       "ReadFrame colour",
       -1,
       FrameOutcome::kFailed,
       both_read,
       "[RulerMain] ⚠️ Failed to read color frame"},
      {"depth read fails",
       {kReady, kReady, kReady},
       "ReadFrame depth",
       -1,
       FrameOutcome::kFailed,
       both_read,
       "[RulerMain] ⚠️ Failed to read depth frame"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, because the stop rows leave it false.
    std::atomic<bool> running{true};
    FakeCamera camera;
    camera.waits = c.waits;
    camera.fail_at = c.fail_at;
    camera.running = &running;
    camera.stop_at_wait = c.stop_at_wait;
    cv::Mat colour, depth;
    orva::testing::StdoutCapture capture;
    EXPECT_EQ(NextFrames(camera, running, colour, depth), c.outcome);
    const std::string log = capture.finish();
    EXPECT_EQ(camera.calls, c.calls);
    if (*c.log != '\0') {
      EXPECT_EQ(log, std::string(c.log) + "\n");
    } else {
      EXPECT_EQ(log, "");
    }
    // The bound covers the single-stream waits too; a longer one would delay the moment a stop is
    // noticed.
    for (milliseconds t : camera.wait_timeouts) EXPECT_LE(t, kFrameWaitSlice);
  }
}

TEST(CameraFrames, ASilentCameraCountsAsGoneAfterTheWholeWaitLimit) {
  std::atomic<bool> running{true};
  // The fake returns at once, so the limit has to be counted from the timeouts asked for; by a
  // clock, hardly any time would pass and the total would overshoot.
  FakeCamera camera;  // every wait times out
  cv::Mat colour, depth;
  orva::testing::StdoutCapture capture;
  EXPECT_EQ(NextFrames(camera, running, colour, depth), FrameOutcome::kFailed);
  EXPECT_EQ(capture.finish(), "[RulerMain] ⚠️ waitForAnyStream timeout or error: fake error\n");
  milliseconds total{0};
  for (milliseconds t : camera.wait_timeouts) {
    EXPECT_LE(t, kFrameWaitSlice);
    total += t;
  }
  // Exact equality means the last slice must shrink to whatever remains: a limit of 5000 ms in
  // slices of 300 ms would take 16 full waits and one of 200 ms.
  EXPECT_EQ(total, kFrameWaitLimit);
}

}  // namespace
