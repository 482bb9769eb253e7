// The measurement and parameter controllers against a stand-in plugin and a
// stand-in scale: the numbers they keep, what they send, and how the scale's
// health is followed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <variant>

#include "ParameterComponent/parameter_controller.h"
#include "app_fixture.h"
#include "event_manager.h"
#include "measurement_controller.h"
#include "support/text_form.h"

namespace {

using namespace app_test;

using orva_ruler_flow::DecodeError;
using orva_ruler_flow::MeasureEvent;

// A box as the plugin reports it, with as many outline points as it counts.
MeasureEvent box(int32_t vertices, std::optional<int32_t> inRoi, double width = 123.4,
                 double length = 456.7, double height = 3.0) {
  MeasureEvent m;
  m.vertexCount = vertices;
  // The cast turns a negative count into a huge size, so callers must pass zero or more; the tests
  // here use 4, 7 and 8.
  m.vertices.assign(static_cast<size_t>(vertices), orva_ruler_flow::Vertex{10.5, 20.0});
  m.length = length;
  m.width = width;
  m.height = height;
  m.inRoi = inRoi;
  m.imageFilename = "Images/1700000000123.jpg";
  m.serialNumber = "VCAM0001";
  return m;
}

// The controller stays null until start() runs, so a test can first change the scale, the station
// file or the health period and have initialisation see the change. publish() needs start() to
// have run, because it subscribes through the controller and sends through the hub.
class MeasurementControllerTest : public AppTest {
 protected:
  // Registers the hub and the controller as start-up does; returns the log.
  std::string start() {
    // The capture opens before the hub registers, so the returned text may hold more than the
    // controller's own lines. Tests therefore look for single lines in it with hasLine.
    orva::testing::StdoutCapture out;
    run(orva::EventManager::registerSingleton(*context));
    controller = std::make_shared<orva::MeasurementController>(*context);
    run(context->registry().registerController(controller));
    return out.finish();
  }
  // Publishes a reading on the hub's measure stream, as the hub does for an
  // event; returns what the controller logged for it and keeps the
  // measurement it handed on in `handedOn`.
  std::string publish(const orva::MeasureEventReading& reading) {
    // Without the reset, a measurement left from an earlier call would satisfy the wait below
    // before the new reading had been handled.
    handedOn.reset();
    // The subscription has to exist before the reading is published, or the controller's answer
    // could pass with nobody listening.
    orva::Subscription out = controller->measurements().subscribe(
        [&](const orva::MeasurementReading& m) { handedOn = m; });
    orva::testing::StdoutCapture capture;
    context->eventManager()->measurementStream().publish(reading);
    // The wait works for rejected and unreadable readings too, since the controller hands on
    // something for each of them. The five seconds are only an upper limit; running into it marks
    // the test as failed but still returns the log.
    EXPECT_TRUE(runUntil([&] { return handedOn.has_value(); }, 5s));
    out.cancel();
    return capture.finish();
  }
  // The weight of the measurement handed on last; NaN when there is none.
  double handedOnWeight() const {
    // The variant may hold a DecodeError instead of a measurement. NaN equals no number, itself
    // included, so an EXPECT_EQ on this result fails in that case instead of passing by accident.
    const auto* m = handedOn ? std::get_if<orva::Measurement>(&*handedOn) : nullptr;
    return m ? m->weight : std::nan("");
  }
  std::shared_ptr<orva::MeasurementController> controller;
  std::optional<orva::MeasurementReading> handedOn;
};

// The exact comparisons pin the arithmetic. In doubles 123.4 * 0.1 is 12.340000000000002 and 3.0 *
// 0.1 is 0.30000000000000004, while dividing by ten would give 12.34 and 0.3. Changing the
// conversion to a division would thus fail here and alter the logged text.
TEST_F(MeasurementControllerTest, AnAcceptedEventIsConvertedByMultiplyingWithOneTenth) {
  scale->currentWeight = 12.34;
  start();
  // Stops the test early, because without a connected scale the weight would be 0.0 and the later
  // checks would fail for a misleading reason.
  ASSERT_TRUE(controller->isScaleConnected);
  const std::string log = publish(box(8, 1));
  EXPECT_EQ(controller->width, 12.340000000000002);
  EXPECT_EQ(controller->length, 45.67);
  EXPECT_EQ(controller->height, 0.30000000000000004);
  EXPECT_EQ(controller->weight, 12.34);
  EXPECT_TRUE(controller->isMeasured);
  EXPECT_EQ(controller->statusMessage, "");
  // Comparing the whole log also fixes the order: the scale is read first, then completion is
  // logged with that weight.
  EXPECT_EQ(log,
            "[MeasurementController] Weight from scale: 12.34 kg\n"
            "[MeasurementController] Measurement completed: 12.340000000000002 x 45.67 x "
            "0.30000000000000004 cm, Weight: 12.34 kg\n");
  // Handed on whole: the plugin's values untouched, the weight of this event.
  ASSERT_TRUE(handedOn && std::holds_alternative<orva::Measurement>(*handedOn));
  EXPECT_EQ(std::get<orva::Measurement>(*handedOn).event, box(8, 1));
  EXPECT_EQ(handedOnWeight(), 12.34);
}

TEST_F(MeasurementControllerTest, OnlyEightVerticesInsideTheRegionAreAccepted) {
  // With no scale, the rows differ only in what the event itself holds.
  scale->connectResult = false;
  start();
  // An accepted reading comes first, to show that 100.0 becomes 10.0 and that the controller now
  // holds a width which a rejection could wrongly overwrite.
  publish(box(8, 1, 100.0, 200.0, 300.0));
  ASSERT_EQ(controller->width, 10.0);
  // Eight vertices inside the region, so the missing width is the only ground for rejecting it.
  MeasureEvent noWidth = box(8, 1);
  noWidth.width.reset();
  struct Row {
    const char* name;
    orva::MeasureEventReading reading;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"seven vertices", box(7, 1), false},
      {"outside the region", box(8, 0), false},
      {"no InROI at all", box(8, std::nullopt, 50.0, 60.0, 70.0), true},
      {"without its width", noWidth, false},
      {"an event that could not be read", DecodeError{"\"Vertex\" holds a string"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The accepted row writes 5.0 and a rejected one writes a message, so both fields are put back
    // to keep one row's outcome from showing up in the next.
    controller->width = 10.0;
    controller->statusMessage = "";
    publish(row.reading);
    EXPECT_EQ(controller->statusMessage, row.accepted ? "" : "Measure Fail");
    // The accepted row has a width of 50.0, which becomes 5.0; a rejected event must leave the
    // earlier 10.0 alone.
    EXPECT_EQ(controller->width, row.accepted ? 5.0 : 10.0);
  }
  // A reading that failed is handed on as that failure, for a waiting
  // request to answer with.
  ASSERT_TRUE(handedOn);
  // Depends on the unreadable event being the last row, since handedOn keeps only the result of
  // the latest publish().
  EXPECT_EQ(std::get<DecodeError>(*handedOn).message, "\"Vertex\" holds a string");
}

TEST_F(MeasurementControllerTest, EachMeasurementCarriesTheWeightOfItsOwnEvent) {
  scale->currentWeight = 12.34;
  start();
  publish(box(8, 1));
  EXPECT_EQ(handedOnWeight(), 12.34);
  // A rejected event does not weigh: it carries the weight already held.
  scale->currentWeight = 5.0;
  // The scale already shows 5.0, so a result of 12.34 proves that it was not read for this event.
  publish(box(8, 0));
  EXPECT_EQ(handedOnWeight(), 12.34);
  EXPECT_EQ(controller->statusMessage, "Measure Fail");
  controller->statusMessage = "";
  run(controller->clear());
  // Four vertices make this a rejected event, so it carries the 0.0 that clear() left and not the
  // 5.0 on the scale.
  publish(box(4, 1));
  EXPECT_EQ(handedOnWeight(), 0.0) << "0.0 after a clear";
  publish(box(8, 1));
  EXPECT_EQ(handedOnWeight(), 5.0);
}

TEST_F(MeasurementControllerTest, WithoutAScaleTheWeightIsZero) {
  scale->connectResult = false;
  scale->currentWeight = 8.0;
  const std::string startLog = start();
  EXPECT_TRUE(
      hasLine(startLog, "[MeasurementController] ✗ Weight Scale connection failed on /dev/ttyUSB0"))
      << startLog;
  // A stale value is planted so that the 0.0 below must have been written by the event and cannot
  // be a leftover initial value.
  controller->weight = 4.0;
  const std::string log = publish(box(8, 1));
  EXPECT_EQ(controller->weight, 0.0);
  EXPECT_TRUE(hasLine(log, "[MeasurementController] Scale not connected, weight set to 0.0 kg"));
}

TEST_F(MeasurementControllerTest, CommandsAndTheirFailures) {
  start();
  run(controller->measure());
  EXPECT_EQ(fake.calls.back(), (std::pair<std::string, Value>{"SetCommand", "Measure"}));

  // From here on each SetCommand is answered with an error, which reaches the caller of measure()
  // and clear() as a PlatformError.
  fake.answers["SetCommand"] = [](orva::host::MethodResult& r) { r.Error("BUSY", "pending"); };
  // Fills the dimensions and the weight, so that the zeroes expected after clear() mean something.
  publish(box(8, 1));
  // Sets the flag explicitly, so that finding it false afterwards proves that measure() took it
  // down.
  controller->isMeasured = true;
  EXPECT_THROW(run(controller->measure()), orva_ruler_flow::PlatformError);
  EXPECT_FALSE(controller->isMeasured);
  // A result of 0 from rfind(text, 0) means that the message starts with the text; the rest of the
  // message comes from the plugin's error.
  EXPECT_EQ(controller->statusMessage.rfind("Measure failed: ", 0), 0u)
      << controller->statusMessage;
  EXPECT_NE(controller->statusMessage.find("pending"), std::string::npos);

  // Clear zeroes the values before it sends, so a failed send still clears.
  EXPECT_THROW(run(controller->clear()), orva_ruler_flow::PlatformError);
  // The command did go out, so the exception comes from the plugin's answer and not from a check
  // made before sending.
  EXPECT_EQ(fake.calls.back(), (std::pair<std::string, Value>{"SetCommand", "Clear"}));
  EXPECT_EQ(controller->width, 0.0);
  EXPECT_EQ(controller->length, 0.0);
  EXPECT_EQ(controller->height, 0.0);
  EXPECT_EQ(controller->weight, 0.0);
  EXPECT_EQ(controller->statusMessage.rfind("Clear failed: ", 0), 0u) << controller->statusMessage;
}

TEST_F(MeasurementControllerTest, TheSerialPortComesFromTheStationFile) {
  struct Row {
    const char* name;
    // An absent value means that the file does not exist, which is a different case from a file
    // without a usable entry.
    std::optional<std::string> file;
    std::string port;
    std::string logged;  // empty: no config line at all
  };
  // Three rows end on the default port, but only the unreadable file is worth a log line: a
  // missing file and a null entry fall back silently. The unquoted number 3 is taken as the port
  // name "3".
  const std::vector<Row> rows = {
      {"no file", std::nullopt, "/dev/ttyUSB0", ""},
      {"named port", "%YAML:1.0\n---\nCameraModel: 1\nSerialPort: COM7\n", "COM7",
       "[MeasurementController] Using serial port from config: COM7"},
      {"a number in its text form", "%YAML:1.0\n---\nSerialPort: 3\n", "3",
       "[MeasurementController] Using serial port from config: 3"},
      {"null entry", "%YAML:1.0\n---\nSerialPort:\n", "/dev/ttyUSB0", ""},
      {"top level is a list", "%YAML:1.0\n---\n- SerialPort\n", "/dev/ttyUSB0",
       "[MeasurementController] Could not read test_type.yml, using default /dev/ttyUSB0: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The station folder is shared by the rows, so a file left by one row would otherwise still be
    // there for the next.
    std::filesystem::remove(station.file("test_type.yml"));
    if (row.file) writeStation(*row.file);
    auto fresh = std::make_shared<FakeScale>();
    context->makeScale = [fresh] { return fresh; };
    orva::testing::StdoutCapture out;
    auto c = std::make_shared<orva::MeasurementController>(*context);
    run(c->onInit());
    const std::string log = out.finish();
    // Compares the whole list, so it checks the port and also that initialisation tried to connect
    // exactly once.
    ASSERT_EQ(fresh->ports, std::vector<std::string>{row.port});
    const bool configLine = log.find("from config") != std::string::npos ||
                            log.find("Could not read") != std::string::npos;
    if (row.logged.empty()) {
      EXPECT_FALSE(configLine) << log;
    } else {
      // Searches for a part of the text instead of a full line, because the row for the unreadable
      // file gives only the beginning and leaves the reason after the colon open.
      EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    }
  }
}

TEST_F(MeasurementControllerTest, AScaleThatFailsToConfigureLeavesItDisconnected) {
  scale->connectError = "Port not found (code -1)";
  const std::string log = start();
  EXPECT_FALSE(controller->isScaleConnected);
  EXPECT_TRUE(
      hasLine(log, "[MeasurementController] Error initializing scales: Port not found (code -1)"))
      << log;
  // The exception must be caught inside the controller, so that a faulty scale does not keep it
  // from being registered and initialised.
  EXPECT_TRUE(context->registry().findController<orva::MeasurementController>()->initialised);
}

TEST_F(MeasurementControllerTest, ScaleHealthIsLostAndRecovered) {
  start();
  ASSERT_TRUE(controller->isScaleConnected);
  // One tick per row: is the scale healthy, what does the controller say.
  struct Tick {
    bool healthy;
    bool connected;
    const char* logged;  // nullptr: nothing
  };
  const std::vector<Tick> ticks = {
      {true, true, nullptr},
      {false, false, "[MeasurementController] ⚠ Weight Scale health check failed\n"},
      {false, false, nullptr},  // once per loss, not at every tick
      {true, true, "[MeasurementController] ✓ Weight Scale health check passed\n"},
      {true, true, nullptr},
      {false, false, "[MeasurementController] ⚠ Weight Scale health check failed\n"},
  };
  // The check is called directly, so each row stands for one tick. Lines are expected only where
  // the state changes: row 1 loses the scale, row 2 repeats the loss silently, row 3 regains it.
  for (size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE(i);
    scale->healthy = ticks[i].healthy;
    orva::testing::StdoutCapture out;
    controller->_checkScaleHealth();
    EXPECT_EQ(out.finish(), ticks[i].logged ? ticks[i].logged : "");
    EXPECT_EQ(controller->isScaleConnected, ticks[i].connected);
  }

  // Weights come back with the scale.
  scale->healthy = true;
  // The last row left the scale unhealthy, so one passing check is needed before weights are taken
  // again.
  controller->_checkScaleHealth();
  scale->currentWeight = 2.5;
  publish(box(8, 1));
  EXPECT_EQ(controller->weight, 2.5);
}

TEST_F(MeasurementControllerTest, TheHealthTimerKeepsCheckingAfterAFailure) {
  // Must be set before start(), because the health timer begins during initialisation.
  context->scaleHealthPeriod = 20ms;
  start();
  scale->healthy = false;
  // Nothing here calls the check directly, so only the timer can change the flag. The second wait
  // then shows that a failed check did not stop the timer.
  ASSERT_TRUE(runUntil([&] { return !controller->isScaleConnected; }, 2s));
  scale->healthy = true;
  ASSERT_TRUE(runUntil([&] { return controller->isScaleConnected; }, 2s));
}

// Whatever became of the first connect, the timer runs and opens the port
// once it can.
TEST_F(MeasurementControllerTest, AScaleMissingAtStartIsOpenedWhenItAppears) {
  context->scaleHealthPeriod = 20ms;
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "connect threw" : "connect returned false");
    scale = std::make_shared<FakeScale>();
    context->makeScale = [s = scale] { return s; };
    scale->connectResult = false;
    if (throws) scale->connectError = "cannot find serial port /dev/ttyUSB0: no such device";
    orva::testing::StdoutCapture out;
    controller = std::make_shared<orva::MeasurementController>(*context);
    run(controller->onInit());
    // Four entries mean the attempt at start and at least three retries by the timer.
    ASSERT_TRUE(runUntil([&] { return scale->ports.size() >= 4; }, 2s)) << "retried";
    scale->connectError.reset();
    scale->connectResult = true;
    ASSERT_TRUE(runUntil([&] { return controller->isScaleConnected; }, 2s));
    // Counted only once the line is open; the 100 ms that follow leave room for about five ticks,
    // none of which may add an attempt.
    const size_t attempts = scale->ports.size();
    runFor(100ms);
    EXPECT_EQ(scale->ports.size(), attempts) << "an open line is not opened again";
    EXPECT_EQ(scale->ports, std::vector<std::string>(attempts, "/dev/ttyUSB0"));
    // Only the first failure is expected, worded differently for a thrown error and for a plain
    // false, followed by the opening of the port and the passed health check.
    const std::vector<std::string> expected = {
        throws ? "[MeasurementController] Error initializing scales: cannot find serial port "
                 "/dev/ttyUSB0: no such device"
               : "[MeasurementController] ✗ Weight Scale connection failed on /dev/ttyUSB0",
        "[MeasurementController] ✓ Weight Scale connected successfully on /dev/ttyUSB0",
        "[MeasurementController] ✓ Weight Scale health check passed",
    };
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(out.finish()))
      if (line.find("[MeasurementController]") == 0) lines.push_back(line);
    EXPECT_EQ(lines, expected) << "the failed retries are not logged";
    // This controller was never registered, so the test closes it itself before the next pass
    // builds another one.
    run(controller->onClose());
    controller.reset();
  }
}

// A line that hangs up is opened again at each tick, on the same port, and
// the outage is told once however long it lasts.
TEST_F(MeasurementControllerTest, ALostLineIsReopenedAndTheOutageLoggedOnce) {
  // A port other than the default shows that reopening uses the configured name and does not fall
  // back to /dev/ttyUSB0.
  writeStation("%YAML:1.0\n---\nSerialPort: /dev/ttyS3\n");
  start();
  ASSERT_TRUE(controller->isScaleConnected);
  scale->currentWeight = 4.5;
  struct Tick {
    const char* name;
    std::function<void()> meanwhile;  // what happens to the line before the tick
    bool connected;
    std::vector<std::string> logged;
  };
  const std::string p = "[MeasurementController] ";
  // Logging follows changes, not ticks. The first failure gives three lines, the same failure
  // repeated gives none, and a new reason (permission denied) is told once more. In the last row
  // the line is lost and reopened within one tick, so the controller stays connected and no health
  // line appears.
  const std::vector<Tick> ticks = {
      {"hung up, the name gone",
       [&] {
         scale->open = false;
         scale->connectError = "cannot find serial port /dev/ttyS3: No such file or directory";
       },
       false,
       {p + "⚠ Weight Scale line lost on /dev/ttyS3, reopening it at each health check",
        p + "✗ Weight Scale connection failed on /dev/ttyS3: cannot find serial port "
            "/dev/ttyS3: No such file or directory",
        p + "⚠ Weight Scale health check failed"}},
      {"still gone", [] {}, false, {}},
      {"still gone", [] {}, false, {}},
      {"back, but not yet ours",
       [&] { scale->connectError = "cannot open /dev/ttyS3: Permission denied"; },
       false,
       {p + "✗ Weight Scale connection failed on /dev/ttyS3: cannot open /dev/ttyS3: "
            "Permission denied"}},
      {"opens", [&] { scale->connectError.reset(); }, true,
       {p + "✓ Weight Scale connected successfully on /dev/ttyS3",
        p + "✓ Weight Scale health check passed"}},
      {"open", [] {}, true, {}},
      {"lost again: told again", [&] { scale->open = false; }, true,
       {p + "⚠ Weight Scale line lost on /dev/ttyS3, reopening it at each health check",
        p + "✓ Weight Scale connected successfully on /dev/ttyS3"}},
  };
  size_t attempts = scale->ports.size();
  for (const Tick& tick : ticks) {
    SCOPED_TRACE(tick.name);
    tick.meanwhile();
    // Must be read before the check, which may reopen the line and so hide that an attempt was
    // due.
    const bool lineWasOpen = scale->open;
    orva::testing::StdoutCapture out;
    controller->_checkScaleHealth();
    EXPECT_EQ(linesOf(out.finish()), tick.logged);
    EXPECT_EQ(controller->isScaleConnected, tick.connected);
    // A closed line costs exactly one connect attempt per tick and an open one costs none.
    EXPECT_EQ(scale->ports.size(), attempts + (lineWasOpen ? 0 : 1)) << "one attempt per tick";
    attempts = scale->ports.size();
    // A measurement meanwhile weighs only while the line is open.
    publish(box(8, 1));
    EXPECT_EQ(controller->weight, tick.connected ? 4.5 : 0.0);
  }
  EXPECT_EQ(scale->ports.back(), "/dev/ttyS3");
}

// What a measurement carries for each state of the scale: the weight only
// from a usable reading of a healthy scale, else 0.0 and the reason.
TEST_F(MeasurementControllerTest, TheWeightStatusSaysWhyAWeightIsZero) {
  using Status = orva::ScaleReading::Status;
  start();
  scale->currentWeight = 3.25;
  struct Row {
    const char* name;
    bool open;
    bool healthy;
    Status status;
    double weight;
    const char* weightStatus;
    const char* logged;
  };
  // The reading's own status counts only while the line is open and the scale healthy: the last
  // two rows have status Ok and still give "no scale". A reading of None ends in that same text,
  // while the four unusable kinds keep their own names.
  const std::vector<Row> rows = {
      {"usable", true, true, Status::Ok, 3.25, "ok", "Weight from scale: 3.25 kg"},
      {"unstable", true, true, Status::Unstable, 0.0, "unstable",
       "Scale reading not usable (unstable), weight set to 0.0 kg"},
      {"overload", true, true, Status::Overload, 0.0, "overload",
       "Scale reading not usable (overload), weight set to 0.0 kg"},
      {"unreadable", true, true, Status::Unreadable, 0.0, "unreadable",
       "Scale reading not usable (unreadable), weight set to 0.0 kg"},
      {"negative", true, true, Status::Negative, 0.0, "negative",
       "Scale reading not usable (negative), weight set to 0.0 kg"},
      {"no frame since the line opened", true, true, Status::None, 0.0, "no scale",
       "Scale not connected, weight set to 0.0 kg"},
      // Silent or hung up since the last tick: known at once, not at the next tick.
      {"silent", true, false, Status::Ok, 0.0, "no scale",
       "Scale not connected, weight set to 0.0 kg"},
      {"line closed", false, true, Status::Ok, 0.0, "no scale",
       "Scale not connected, weight set to 0.0 kg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scale->open = row.open;
    scale->healthy = row.healthy;
    scale->status = row.status;
    const std::string log = publish(box(8, 1));
    ASSERT_TRUE(handedOn && std::holds_alternative<orva::Measurement>(*handedOn));
    const auto& m = std::get<orva::Measurement>(*handedOn);
    EXPECT_EQ(m.weight, row.weight);
    EXPECT_EQ(m.weightStatus, row.weightStatus);
    EXPECT_EQ(controller->weightStatus, row.weightStatus);
    EXPECT_TRUE(hasLine(log, std::string("[MeasurementController] ") + row.logged)) << log;
    // The completion line must carry the same weight as the measurement, with 0.0 written out as
    // "0.0".
    EXPECT_NE(log.find("Weight: " + orva::numberText(row.weight) + " kg"), std::string::npos)
        << log;
  }
  // A rejected event carries what the controller holds; a clear resets both.
  scale->open = true;
  scale->healthy = true;
  scale->status = Status::Unstable;
  publish(box(8, 1));
  // The scale would now give a good reading, but the rejected event does not ask for one, so the
  // "unstable" held from the event before is carried along.
  scale->status = Status::Ok;
  publish(box(8, 0));
  EXPECT_EQ(std::get<orva::Measurement>(*handedOn).weightStatus, "unstable");
  controller->statusMessage = "";
  run(controller->clear());
  publish(box(7, 1));
  // "no scale" is also the value after a clear, so here it does not mean that the scale is
  // disconnected.
  EXPECT_EQ(std::get<orva::Measurement>(*handedOn).weightStatus, "no scale");
  EXPECT_EQ(std::get<orva::Measurement>(*handedOn).weight, 0.0);
}

TEST_F(MeasurementControllerTest, PrintLabelOnlyLogs) {
  start();
  // The other values are left unset and are printed as 0.0.
  controller->width = 1.5;
  orva::testing::StdoutCapture out;
  run(controller->printLabel());
  EXPECT_EQ(
      out.finish(),
      "[MeasurementController] Print label requested for: 1.5 x 0.0 x 0.0 cm, Weight: 0.0 kg\n");
  EXPECT_TRUE(fake.calls.empty());
}

// ---- ParameterController ------------------------------------------------

class ParameterControllerTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Needs the context, so it comes after the base set-up. onInit() is not run here, which leaves
    // the ratios at their defaults and sends nothing until a test asks for it.
    params = std::make_shared<orva::ParameterController>(*context);
  }
  std::shared_ptr<orva::ParameterController> params;
};

TEST_F(ParameterControllerTest, RatiosAreKeptAndSentOrRefusedWithoutFailing) {
  writeStation("%YAML:1.0\n---\nCameraModel: 1  # the site's note");
  orva::testing::StdoutCapture out;
  run(params->setCalWidthRatio(1.5));
  run(params->setMeasHeightRatio(0.3));
  fake.answers["SetROIratioHeight"] = [](orva::host::MethodResult& r) {
    r.Error("INVALID_ARGUMENT", "Ratio must be a double");
  };
  run(params->setCalHeightRatio(0.5));
  const std::string log = out.finish();

  EXPECT_EQ(params->calWidthRatio, 1.5) << "the refused value stays in the field";
  EXPECT_EQ(params->measHeightRatio, 0.3);
  EXPECT_EQ(params->calHeightRatio, 0.5);
  // Three setters ran but only two calls arrived, so the range check comes before the plugin is
  // reached.
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0], (std::pair<std::string, Value>{"SetMeasROIratioHeight", 0.3}));
  EXPECT_EQ(fake.calls[1], (std::pair<std::string, Value>{"SetROIratioHeight", 0.5}));
  EXPECT_EQ(log,
            "Failed to set calibration width ratio: ROI比例必须在0.0到1.0之间\n"
            "Config would be saved here\n"
            "[ParameterController] Saved MeasureRoiHeight: 0.3\n"
            "Failed to set calibration height ratio: INVALID_ARGUMENT: Ratio must be a double\n");
  // Only what the camera took is kept, on a line of its own.
  EXPECT_EQ(readStation(), "%YAML:1.0\n---\nCameraModel: 1  # the site's note\nMeasureRoiHeight: 0.3");
}

// At start the camera gets the ratios the station file keeps; a value that
// is no ratio is named in the log and left out.
TEST_F(ParameterControllerTest, KeptRatiosAreGivenToTheCameraAtStart) {
  // One entry of each kind: a plain number, a number in quotes that still counts, a number out of
  // range and a word.
  writeStation(
      "%YAML:1.0\n---\nMeasureRoiWidth: 0.6\nMeasureRoiHeight: \"0.5\"\nCalibrationRoiWidth: 2\n"
      "CalibrationRoiHeight: wide");
  orva::testing::StdoutCapture out;
  run(params->onInit());
  // The calls may arrive after onInit() has returned, so the test waits for them.
  ASSERT_TRUE(runUntil([&] { return fake.calls.size() == 2; }));
  // Lets work still queued finish, so that the log is complete before it is read.
  drain();
  const std::string log = out.finish();
  EXPECT_EQ(fake.calls[0], (std::pair<std::string, Value>{"SetMeasROIratioWidth", 0.6}));
  EXPECT_EQ(fake.calls[1], (std::pair<std::string, Value>{"SetMeasROIratioHeight", 0.5}));
  EXPECT_EQ(params->measWidthRatio, 0.6);
  // The rejected entry leaves the field at its default of 0.15.
  EXPECT_EQ(params->calWidthRatio, 0.15) << "2 is not a ratio";
  for (const char* line :
       {"[ParameterController] Ignoring CalibrationRoiWidth in test_type.yml: 2 is not a ratio "
        "between 0 and 1\n",
        "[ParameterController] Ignoring CalibrationRoiHeight in test_type.yml: wide is not a ratio "
        "between 0 and 1\n",
        "[ParameterController] MeasureRoiWidth from test_type.yml: 0.6\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

TEST_F(ParameterControllerTest, DrawSwitchesGoToTheirOverlay) {
  run(params->setDrawROI(true, "calibrate"));
  run(params->setDrawROI(false, "measure"));
  // The type is compared with its case, so "Calibrate" matches neither overlay and is dropped
  // without an exception.
  run(params->setDrawROI(true, "Calibrate"));
  ASSERT_EQ(fake.calls.size(), 2u) << "an unknown type sends nothing";
  EXPECT_EQ(fake.calls[0], (std::pair<std::string, Value>{"setShowROI", true}));
  EXPECT_EQ(fake.calls[1], (std::pair<std::string, Value>{"setMeasShow", false}));

  fake.answers["setMeasShow"] = [](orva::host::MethodResult& r) { r.NotImplemented(); };
  orva::testing::StdoutCapture out;
  // Unlike the ratio setters, this one logs the failure and also passes it on to the caller. A
  // NotImplemented answer arrives as MissingPluginError.
  EXPECT_THROW(run(params->setDrawROI(true, "measure")), orva_ruler_flow::MissingPluginError);
  EXPECT_EQ(out.finish().rfind("Failed to set draw ROI: ", 0), 0u);
}

TEST_F(ParameterControllerTest, CalibrateCompletesWhenThePluginTakesTheCommand) {
  orva::testing::StdoutCapture out;
  run(params->calibrate());
  // The flag is still set after calibrate() has returned: completion means that the plugin
  // accepted the command, not that a calibration result exists.
  EXPECT_TRUE(params->isCalibrating);
  EXPECT_EQ(fake.calls.back(), (std::pair<std::string, Value>{"SetCommand", "Calibrate"}));

  fake.answers["SetCommand"] = [](orva::host::MethodResult& r) { r.Error("BUSY", "pending"); };
  EXPECT_THROW(run(params->calibrate()), orva_ruler_flow::PlatformError);
  // A refused command must take the flag down again, even though the first call had left it set.
  EXPECT_FALSE(params->isCalibrating);
  EXPECT_EQ(out.finish(),
            "[ParameterController] Starting calibration...\n"
            "[ParameterController] Calibration command sent successfully\n"
            "[ParameterController] Starting calibration...\n"
            "[ParameterController] Calibration failed: BUSY: pending\n");
}

}  // namespace
