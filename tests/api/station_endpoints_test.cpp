// The station's endpoints over real sockets, in process: the real route
// table, controllers, event hub and record store on a real host whose
// plugin is a stand-in the test drives. The test thread runs the loop; each
// client runs on a thread of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
// GCC 12 at -O1 sees members of <regex>'s own state machine as maybe
// uninitialised; the warning is about the library, not this test.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>
#include <vector>

#include "ParameterComponent/parameter_controller.h"
#include "api/api_server.h"
#include "api/calibrate_endpoint.h"
#include "api/measure_endpoint.h"
#include "api/raw_client.h"
#include "app/app_fixture.h"
#include "common/stdout_capture.h"
#include "controllers/database_controller.h"
#include "event_manager.h"
#include "events.h"
#include "initialize_controllers.h"
#include "measurement_controller.h"

namespace {

using namespace std::chrono_literals;
using app_test::AppTest;
using orva::api::ApiServer;
using orva::api::ordered_json;
using orva::api::testing::RawClient;
using orva::api::testing::RawResponse;
using orva::host::Value;
using orva::host::ValueMap;

// Builds one whole HTTP/1.1 request as raw text. No body means no Content-Type and no
// Content-Length, while an empty string still sends "Content-Length: 0". Each header in
// `extraHeaders` has to bring its own CRLF, as "Accept: text/csv\r\n" does, because the blank line
// follows directly. The results can be joined end to end to pipeline requests on one connection.
std::string requestText(const std::string& method, const std::string& target,
                        const std::optional<std::string>& body = std::nullopt,
                        const std::string& extraHeaders = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: station\r\n" + extraHeaders;
  if (body)
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
            "\r\n";
  return text + "\r\n" + body.value_or("");
}

// A box as the plugin reports it; `inRoi` 0 is one the plugin rejected as
// not wholly inside the measuring region.
orva_ruler_flow::MeasureEvent box(int32_t vertexCount = 8, size_t listSize = 8, int inRoi = 1) {
  orva_ruler_flow::MeasureEvent m;
  // The count and the list are set separately so that a test can make them disagree: (4, 8) has a
  // wrong count over a full list, (8, 7) a right count over a list that is one short. Each must be
  // refused with its own message.
  m.vertexCount = vertexCount;
  for (size_t i = 0; i < listSize; ++i) {
    // Vertex i lies at (10i + 0.5, i), so all the values differ and a swapped or shifted
    // coordinate shows. The API numbers vertices from 1: px8 is i = 7, which is 70.5, and py3 is i
    // = 2, which is 2.0.
    m.vertices.push_back({10.0 * static_cast<double>(i) + 0.5, static_cast<double>(i)});
  }
  m.length = 300.5;
  m.width = 200.25;
  m.height = 150.0;
  m.inRoi = inRoi;
  // The digits of this name become the answer's timestamp and part of the stored calibration_data,
  // and placeImage() writes a file of the same name. Change it in all these places together.
  m.imageFilename = "Images/1700000000123.jpg";
  m.serialNumber = "VCAM0001";
  return m;
}

// The same box in the encoded map form, which the tests wrap in a Value and pass to sendEvent() as
// the plugin's report.
ValueMap measureEvent(int32_t vertexCount = 8, size_t listSize = 8, int inRoi = 1) {
  return orva_ruler_flow::encodeMeasureEvent(box(vertexCount, listSize, inRoi));
}

// The common ground of the endpoint tests. The usual course of a measuring test is startCall(),
// runUntil() the command has reached the fake plugin, sendEvent(), then await(). Server and
// controllers make progress while run(), runUntil(), runFor() or drain() turns the loop, so a test
// that blocks on a socket or a future by itself stops the side it is waiting for.
class StationApiTest : public AppTest {
 protected:
  // The order matters: the plugin's answer is set before the controllers start, the event sink
  // must exist before a test can send events, and the routes are built on a context whose
  // controllers are already there.
  void SetUp() override {
    AppTest::SetUp();
    // Success without a value stands for a plugin that has no camera data. Tests that need a
    // camera name or serial number replace this answer.
    fake.answers["getCameraInfo"] = [](orva::host::MethodResult& r) { r.Success(); };
    run(orva::initializeControllers(*context));
    ASSERT_TRUE(runUntil([this] { return fake.sink != nullptr; }));
    server = ApiServer::withStationRoutes(0, *context);
    // Short, so that the timeout case ends quickly; its message spells this value out as "0.3
    // seconds". Tests that hold a calibration open for longer raise it to 5 s first.
    server->calibrationTimeout = 300ms;
    // Long enough for a test to send its event by hand. Cases that want the measure timeout lower
    // it to 300 ms, and then it stays low for the rest of that test.
    server->measureTimeout = 5s;
    run(server->start());
    // The server was given port 0, so the system picks the port and the number is known once
    // start() has finished.
    port = server->port();
  }

  // The server goes first because its routes use the context, which the base fixture takes down
  // last. The drain in between lets work that is still queued finish while the controllers exist.
  void TearDown() override {
    run(server->stop());
    drain();
    AppTest::TearDown();
  }

  // Sends raw bytes from a client thread and reads `answers` responses
  // while the test thread runs the loop.
  std::vector<RawResponse> exchange(const std::string& bytes, size_t answers = 1,
                                    bool forHead = false) {
    // The client blocks in connect and read, so it needs a real thread; launch::async rules out
    // deferred execution, which would run it on the test thread inside get(). Bytes and counts are
    // captured by value, so the thread does not depend on the caller's arguments.
    auto reply = std::async(std::launch::async, [this, bytes, answers, forHead] {
      RawClient client(port);
      client.send(bytes);
      std::vector<RawResponse> got;
      for (size_t i = 0; i < answers; ++i) {
        auto r = client.read(forHead);
        // A connection that ends early gives a shorter list rather than an error, so callers check
        // the size before they index into it.
        if (!r) break;
        got.push_back(std::move(*r));
      }
      return got;
    });
    // A wait of 0 s merely polls the future, so the loop keeps turning between checks. The 15 s
    // exceed the client's default read limit of 10 s: a single request without an answer ends as
    // an empty list before this limit is reached.
    EXPECT_TRUE(runUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 15s));
    return reply.get();
  }

  // One request and its one answer, for endpoints that need no plugin event in between. A lost
  // answer is recorded as a failure and a default response is returned, because a function with a
  // return value cannot use ASSERT.
  RawResponse call(const std::string& method, const std::string& target,
                   const std::optional<std::string>& body = std::nullopt) {
    auto got = exchange(requestText(method, target, body));
    EXPECT_EQ(got.size(), 1u) << method << " " << target;
    return got.empty() ? RawResponse{} : got.front();
  }

  // Starts a request whose answer the test waits for later.
  std::future<std::optional<RawResponse>> startCall(const std::string& method,
                                                    const std::string& target) {
    // The read limit of 20 s is longer than the 15 s that await() allows, so a missing answer is
    // reported by await() first. The client lives inside the lambda, so its connection closes as
    // soon as the answer has been read.
    return std::async(std::launch::async, [this, method, target] {
      RawClient client(port, 20s);
      client.send(requestText(method, target));
      return client.read();
    });
  }

  // Turns the loop until the future is ready, then takes its value, so a future can be awaited
  // once. After a timeout the failure is recorded and get() still blocks until the client thread
  // gives up at its own read limit.
  template <class T>
  T await(std::future<T>& f) {
    EXPECT_TRUE(runUntil([&] { return f.wait_for(0s) == std::future_status::ready; }, 15s));
    return f.get();
  }

  // Counts over all calls since the test began, not since the last request. Tests that measure
  // repeatedly therefore take the count beforehand and wait for that number plus one.
  size_t measureCommands() const {
    size_t n = 0;
    for (const auto& [method, arg] : fake.calls) {
      // The comparison yields a bool, which adds 1 for a match and 0 otherwise. The argument has
      // to be checked too, because Measure, Clear and Calibrate all arrive as SetCommand.
      n += method == "SetCommand" && arg == Value("Measure");
    }
    return n;
  }
  // Clear is what sets the preview running live again after a measurement, so the tests compare
  // this count with the measurements that were started.
  size_t clearCommands() const {
    size_t n = 0;
    for (const auto& [method, arg] : fake.calls)
      n += method == "SetCommand" && arg == Value("Clear");
    return n;
  }

  // Listeners of the measurements the controller hands on: a waiting
  // measure request is one.
  size_t measurementListeners() {
    // Zero after a request has ended shows that it removed its listener. A listener left behind
    // would also receive the measurements of later requests.
    return context->registry()
        .findController<orva::MeasurementController>()
        ->measurements()
        .listenerCount();
  }

  // The lookup is a coroutine, so it is run on the test's loop. The tests use the controller to
  // read and write records without going through the HTTP routes.
  std::shared_ptr<orva::DatabaseController> database() {
    return run(context->registry().lookupController<orva::DatabaseController>());
  }
  // Asking for the count also opens the record file, and some tests call this for that effect
  // before they replace or fill the file.
  int64_t recordCount() { return run(database()->getRecordCount()); }

  // The image the plugin would have written for box().
  std::filesystem::path placeImage() {
    // Puts the file where the relative name in box() leads from the station's folder. Tests keep
    // the returned path to see whether the image outlives the request: it stays with a stored
    // record and goes when none was stored.
    const std::filesystem::path images = std::filesystem::path(station.path()) / "Images";
    std::filesystem::create_directories(images);
    std::ofstream(images / "1700000000123.jpg") << "jpeg";
    return images / "1700000000123.jpg";
  }

  std::unique_ptr<ApiServer> server;
  uint16_t port = 0;
};

// One row of an expectation table for version 1 answers. `status` is the HTTP status and `code`
// the number inside the JSON body; they can differ, as in a failed measure with status 400 and
// code 413. Method, target and body stay empty where the test sends the request itself and just
// the answer is compared.
struct EnvelopeCase {
  std::string name;
  std::string method;
  std::string target;
  std::optional<std::string> body;
  unsigned status;
  int code;
  std::string info;  // exact, or a prefix when it ends in "*"
  std::string data;  // compact JSON
};

// Compares a whole version 1 answer with a table row. The ASSERT in here leaves this helper, not
// the calling test, so a table loop goes on with its next case.
void expectEnvelope(const RawResponse& r, const EnvelopeCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(r.result_int(), c.status);
  EXPECT_EQ(r[boost::beast::http::field::content_type], "application/json; charset=utf-8");
  const ordered_json body = ordered_json::parse(r.body());
  // With exactly three members, the checks of code, info and data below leave no room for an extra
  // key.
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body.begin().key(), "code");
  EXPECT_EQ(body["code"], c.code);
  // The comparison drops the star: "Invalid JSON format: *" checks the first 21 characters and
  // leaves the parser's own wording open.
  if (c.info.ends_with("*")) {
    EXPECT_TRUE(body["info"].get<std::string>().starts_with(c.info.substr(0, c.info.size() - 1)))
        << body["info"];
  } else {
    EXPECT_EQ(body["info"], c.info);
  }
  // Comparing the dumped text is stricter than comparing values: it tells 1.0 from 1 and, with
  // ordered_json, also notices keys in another order.
  EXPECT_EQ(body["data"].dump(), c.data);
}

TEST_F(StationApiTest, SettingsRoutesAnswerTheirTables) {
  // Both numbers are integers and sit exactly on the inclusive bounds, so this one body checks the
  // limits 0 and 1 as well as the change to reals in the answer, 1.0 and 0.0.
  const std::string roiOk = R"({"width": 1, "height": 0, "type": "measure"})";
  // The table also fixes the order of the checks. The body with width "0.5", height 7 and type "x"
  // breaks three rules and must be answered for its value types first. It also pins a difference
  // between the routes: a wrongly typed value gives 400 from set_roi but 500 from set_draw_roi.
  const std::vector<EnvelopeCase> cases = {
      {"roi whole numbers become reals", "PUT", "/v1/set_roi", roiOk, 200, 200,
       "ROI ratios updated successfully", R"({"width":1.0,"height":0.0,"type":"measure"})"},
      {"roi calibrate", "PUT", "/v1/set_roi", R"({"width":0.25,"height":0.5,"type":"calibrate"})",
       200, 200, "ROI ratios updated successfully",
       R"({"width":0.25,"height":0.5,"type":"calibrate"})"},
      {"roi empty", "PUT", "/v1/set_roi", "", 400, 400, "Request body is empty", "null"},
      {"roi array", "PUT", "/v1/set_roi", "[1]", 400, 400, "Invalid JSON format: *", "null"},
      {"roi not json", "PUT", "/v1/set_roi", "{width:", 400, 400, "Invalid JSON format: *", "null"},
      {"roi missing type", "PUT", "/v1/set_roi", R"({"width":0.5,"height":0.5})", 400, 400,
       "Missing required fields: width, height, and type", "null"},
      {"roi text number before range and type", "PUT", "/v1/set_roi",
       R"({"width":"0.5","height":7,"type":"x"})", 400, 400,
       "Invalid parameter types: width and height must be numbers, type must be string", "null"},
      {"roi boolean is no number", "PUT", "/v1/set_roi",
       R"({"width":true,"height":0.5,"type":"measure"})", 400, 400, "Invalid parameter types: *",
       "null"},
      {"roi above range", "PUT", "/v1/set_roi", R"({"width":1.01,"height":0.5,"type":"measure"})",
       400, 400, "Width and height must be between 0 and 1 (inclusive)", "null"},
      {"roi below range", "PUT", "/v1/set_roi",
       R"({"width":0.5,"height":-0.0001,"type":"measure"})", 400, 400,
       "Width and height must be between 0 and 1 (inclusive)", "null"},
      {"roi unknown type", "PUT", "/v1/set_roi", R"({"width":0.5,"height":0.5,"type":"Measure"})",
       400, 400, "Invalid type value. Must be \"measure\" or \"calibrate\"", "null"},
      {"draw ok", "PUT", "/v1/set_draw_roi", R"({"enable":true,"type":"calibrate"})", 200, 200,
       "ROI display setting updated successfully", R"({"success":true,"type":"string"})"},
      {"draw empty", "PUT", "/v1/set_draw_roi", "", 400, 400, "Request body is empty",
       R"({"success":false,"type":"string"})"},
      {"draw not an object", "PUT", "/v1/set_draw_roi", "\"x\"", 400, 400, "Invalid JSON format: *",
       R"({"success":false,"type":"string"})"},
      {"draw missing enable", "PUT", "/v1/set_draw_roi", R"({"type":"measure"})", 400, 400,
       "Missing required fields: enable and type", R"({"success":false,"type":"string"})"},
      {"draw enable as text", "PUT", "/v1/set_draw_roi", R"({"enable":"yes","type":"measure"})",
       500, 500, "Internal server error: *", R"({"success":false,"type":"string"})"},
      {"draw type as number", "PUT", "/v1/set_draw_roi", R"({"enable":false,"type":3})", 500, 500,
       "Internal server error: *", R"({"success":false,"type":"string"})"},
      {"draw unknown type", "PUT", "/v1/set_draw_roi", R"({"enable":false,"type":"both"})", 400,
       400, "Invalid type value. Must be \"measure\" or \"calibrate\"",
       R"({"success":false,"type":"string"})"},
      {"print label", "POST", "/v1/peripheral/print_label", "ignored", 200, 200,
       "Print label successful", "null"},
  };
  for (const auto& c : cases) expectEnvelope(call(c.method, c.target, c.body), c);
  // An answer may reach the client before the plugin calls it caused have all run, so the loop is
  // emptied before they are counted.
  drain();
  // The accepted requests reached the plugin; the refused ones did not.
  EXPECT_EQ(fake.callsOf("SetMeasROIratioWidth"), 1u);
  // The table holds one accepted set_roi of each type, and each type has plugin methods of its
  // own. A count of 1 therefore proves both that the accepted one arrived and that no refused one
  // did.
  EXPECT_EQ(fake.callsOf("SetROIratioWidth"), 1u);
  EXPECT_EQ(fake.callsOf("SetROIratioHeight"), 1u);
  auto parameters = run(context->registry().lookupController<orva::ParameterController>());
  // The controller's values tell the two types apart: 0.25 came with "calibrate", 1.0 with
  // "measure". Had both gone to the same field, one of these checks would fail.
  EXPECT_EQ(parameters->calWidthRatio, 0.25);
  EXPECT_EQ(parameters->measWidthRatio, 1.0);
}

TEST_F(StationApiTest, SystemInfoTakesEachCameraValueOrItsDefault) {
  struct Case {
    std::string name;
    std::optional<ValueMap> plugin;
    std::string data;
  };
  // The part of the data that does not depend on the camera, shared by all the cases.
  const std::string tail = R"("product":"ORVA Dozev Aruv System","rulerDebug":false})";
  // A value that is present passes through even when it looks like a placeholder: the text "0"
  // stays text and the default 1920 does not replace it. A missing key takes its own default, and
  // the integer serial 42 is turned into text. A name of the wrong type spoils the whole answer,
  // so the width "640" sent with it is dropped as well.
  const std::vector<Case> cases = {
      {"no answer", std::nullopt,
       R"({"apiVersion":"1.3.5","cameraHeight":1200,"cameraName":"ORVA Camera","cameraSerial":"ORVA_CAM_001","cameraWidth":1920,)" +
           tail},
      {"placeholders as text",
       ValueMap{{"name", Value("Not Initialized")},
                {"serialNumber", Value("")},
                {"width", Value("0")},
                {"height", Value("0")}},
       R"({"apiVersion":"1.3.5","cameraHeight":"0","cameraName":"Not Initialized","cameraSerial":"","cameraWidth":"0",)" +
           tail},
      {"missing keys take their own default",
       ValueMap{{"name", Value("VCAM")}, {"serialNumber", Value(int32_t{42})}},
       R"({"apiVersion":"1.3.5","cameraHeight":1200,"cameraName":"VCAM","cameraSerial":"42","cameraWidth":1920,)" +
           tail},
      {"a name that is not text gives all defaults",
       ValueMap{{"name", Value(int32_t{5})}, {"width", Value("640")}},
       R"({"apiVersion":"1.3.5","cameraHeight":1200,"cameraName":"ORVA Camera","cameraSerial":"ORVA_CAM_001","cameraWidth":1920,)" +
           tail},
  };
  for (const auto& c : cases) {
    // The fake keeps this function beyond the loop pass, so the case's map is copied into it
    // instead of being referred to.
    fake.answers["getCameraInfo"] = [plugin = c.plugin](orva::host::MethodResult& r) {
      if (plugin) {
        r.Success(Value(*plugin));
      } else {
        r.Success();
      }
    };
    expectEnvelope(
        call("GET", "/v1/system_info"),
        {c.name, "", "", {}, 200, 200, "System information retrieved successfully", c.data});
  }
  // HEAD: same status and headers, no body.
  auto head = exchange(requestText("HEAD", "/v1/system_info"), 1, true);
  // exchange() was told that this is the answer to a HEAD request, so the parser does not wait for
  // a body. Without that flag a length above zero would make it read on until the limit.
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].result_int(), 200u);
  EXPECT_EQ(head[0][boost::beast::http::field::content_length], "0");
}

TEST_F(StationApiTest, EventManagerCheckReportsTheRegistry) {
  const RawResponse r = call("GET", "/v1/test_event_manager");
  EXPECT_EQ(r.result_int(), 200u);
  const ordered_json body = ordered_json::parse(r.body());
  EXPECT_EQ(body["info"], "EventManager status check completed");
  const ordered_json& data = body["data"];
  // The order of the keys is part of what is checked, so they are collected in the order in which
  // they were sent.
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"eventManagerRegistered", "parameterControllerRegistered",
                                      "timestamp", "eventManagerInstance"}));
  EXPECT_EQ(data["eventManagerRegistered"], true);
  EXPECT_EQ(data["parameterControllerRegistered"], true);
  EXPECT_EQ(data["eventManagerInstance"], "Available");
  // The fraction may have three or six digits, since the last group is optional, and regex_match
  // needs the whole text to fit. A zone at the end would fail.
  EXPECT_TRUE(std::regex_match(data["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?)")))
      << data["timestamp"];
}

TEST_F(StationApiTest, RecordsAreListedCountedAndDeletedById) {
  expectEnvelope(call("GET", "/v1/record"), {"empty list",
                                             "",
                                             "",
                                             {},
                                             200,
                                             200,
                                             "Successfully retrieved measurement records",
                                             R"({"recordList":[]})"});
  expectEnvelope(call("GET", "/v1/record/count"), {"empty count",
                                                   "",
                                                   "",
                                                   {},
                                                   200,
                                                   200,
                                                   "Successfully retrieved record count",
                                                   R"({"count":0})"});
  // The version 1 routes used here offer no way to add a record, so the rows go in through the
  // controller.
  auto db = database();
  for (int i = 1; i <= 3; ++i) {
    ordered_json record = {{"length", 100 * i},
                           {"width", 20.5},
                           {"height", 3.0},
                           {"weight", 1.25},
                           {"temperature", 0.0},
                           {"sn", "SN" + std::to_string(i)},
                           {"device_id", "VCAM"},
                           {"measurement_type", "KIOSK"},
                           {"calibration_data", "measurement_" + std::to_string(i)}};
    // The second record has no image key at all, which stores a null and gives the listing one row
    // to show as "".
    if (i != 2) record["image"] = "img" + std::to_string(i);
    run(db->addMeasurement(record));
  }
  const ordered_json list =
      ordered_json::parse(call("GET", "/v1/record").body())["data"]["recordList"];
  ASSERT_EQ(list.size(), 3u);
  // Newest first; the keys of the API's record in their order; a null image
  // is listed as "".
  EXPECT_EQ(list[0]["sn"], "SN3");
  EXPECT_EQ(list[2]["sn"], "SN1");
  std::vector<std::string> keys;
  for (auto it = list[1].begin(); it != list[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "length", "width", "height", "weight",
                                            "temperature", "sn", "createdAt", "deviceId",
                                            "measurementType", "calibrationData", "image"}));
  // list[1] is the second record whichever way the list is sorted, so this check and the next do
  // not depend on the order.
  EXPECT_EQ(list[1]["image"], "");
  // The record was added with the integer 200, but lengths are kept as reals, so the API writes
  // 200.0.
  EXPECT_EQ(list[1]["length"].dump(), "200.0");
  EXPECT_EQ(list[0]["image"], "img3");
  // The id is read from the listing, not assumed to be 1. It is the oldest row, because the
  // listing is newest first.
  const int64_t firstId = list[2]["id"].get<int64_t>();
  const std::string first = std::to_string(firstId);

  // The order of the cases carries meaning. "text element" names the real first id next to a bad
  // element and must delete nothing: the last case still finds that record and deletes it. There
  // the id is given twice beside an unknown one, so 3 are requested and 1 is deleted.
  const std::vector<EnvelopeCase> deletes = {
      {"empty", "DELETE", "/v1/record", "", 400, 400, "Request body is empty", "null"},
      {"not json", "DELETE", "/v1/record", "{\"idList\": [1,", 400, 400, "Invalid JSON format: *",
       "null"},
      {"non-UTF-8 bytes", "DELETE", "/v1/record", "{\"idList\": [\"\xff\xfe\"]}", 400, 400,
       "Invalid JSON format: *", "null"},
      {"other key", "DELETE", "/v1/record", R"({"ids":[1]})", 400, 400,
       "Missing required field: idList", "null"},
      {"not an array", "DELETE", "/v1/record", R"({"idList":5})", 400, 400,
       "idList must be an array", "null"},
      {"empty array", "DELETE", "/v1/record", R"({"idList":[]})", 400, 400,
       "idList cannot be empty", "null"},
      {"text element", "DELETE", "/v1/record", "{\"idList\":[" + first + ",\"x\"]}", 400, 400,
       "All elements in idList must be integers. Found invalid element at index 1: x", "null"},
      {"real element", "DELETE", "/v1/record", R"({"idList":[1.0]})", 400, 400,
       "All elements in idList must be integers. Found invalid element at index 0: 1.0", "null"},
      {"boolean element", "DELETE", "/v1/record", R"({"idList":[2,true]})", 400, 400,
       "All elements in idList must be integers. Found invalid element at index 1: true", "null"},
      {"duplicates count as requested", "DELETE", "/v1/record",
       "{\"idList\":[" + first + "," + first + ",999999]}", 200, 200,
       "Successfully deleted 1 out of 3 requested records",
       "{\"deletedCount\":1,\"requestedCount\":3,\"idList\":[" + first + "," + first + ",999999]}"},
  };
  for (const auto& c : deletes) expectEnvelope(call(c.method, c.target, c.body), c);
  // Three records were added and one was deleted over the whole table, so a refused request that
  // had removed something would show here.
  expectEnvelope(call("GET", "/v1/record/count"), {"count after delete",
                                                   "",
                                                   "",
                                                   {},
                                                   200,
                                                   200,
                                                   "Successfully retrieved record count",
                                                   R"({"count":2})"});
}

TEST_F(StationApiTest, DeeplyNestedAndOversizedBodiesAreRefusedClearly) {
  // nested(2) gives "[[]]". The array is closed properly, so the depth alone is what the server
  // has to cope with.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Used directly as idList, 64 levels are a list whose element 0 is itself an array. The message
  // names such an element "(nested array)" instead of printing it, so the answer stays short even
  // for 100000 levels.
  const std::vector<EnvelopeCase> cases = {
      {"64 levels as element", "DELETE", "/v1/record", "{\"idList\":" + nested(64) + "}", 400, 400,
       "All elements in idList must be integers. Found invalid element at index 0: (nested array)",
       "null"},
      {"100000 levels as element", "DELETE", "/v1/record", "{\"idList\":[" + nested(100000) + "]}",
       400, 400,
       "All elements in idList must be integers. Found invalid element at index 0: (nested array)",
       "null"},
      {"100000 levels as body", "PUT", "/v1/set_roi", nested(100000), 400, 400,
       "Invalid JSON format: *", "null"},
  };
  for (const auto& c : cases) expectEnvelope(call(c.method, c.target, c.body), c);
  // This is 1048577 bytes, one more than 1 MiB, and made of blanks. The request is refused for its
  // size with 413, so just the status is compared and not the usual envelope.
  const std::string tooLarge(1024 * 1024 + 1, ' ');
  EXPECT_EQ(call("DELETE", "/v1/record", tooLarge).result_int(), 413u);
  // The station still answers.
  EXPECT_EQ(call("GET", "/v1/record/count").result_int(), 200u);
}

TEST_F(StationApiTest, ImagesComeOnlyFromTheImagesFolder) {
  const std::filesystem::path home(station.path());
  const auto images = home / "Images";
  std::filesystem::create_directories(images / "sub");
  // Binary mode writes the bytes unchanged, so the comparison with the served body is exact.
  auto write = [](const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  };
  // The explicit length keeps the zero byte and what follows it: 2 bytes, then "jpeg", the zero
  // and "bytes" make 12. From a plain literal the string would end at the zero.
  write(images / "1700000000123.jpg", std::string("\xff\xd8jpeg\0bytes", 12));
  write(images / "SHOT.JPG", "upper");
  write(images / "a.bmp", "bmp");
  write(images / "a.gif", "gif");
  // This file is one level above the images folder, exactly where "../secret.jpg" would lead, so a
  // path that escaped would find something to serve.
  write(home / "secret.jpg", "outside");
  // The name "link.jpg" is an ordinary one inside the folder, so looking at the name is not enough
  // to refuse it; where the entry leads has to count.
  std::filesystem::create_symlink(home / "secret.jpg", images / "link.jpg");
  std::filesystem::create_symlink("/etc/passwd", images / "passwd");
  // Opening a pipe for reading normally waits for a writer, and none comes here. A server that
  // opened it like a file would hang, and the request would end without an answer.
  ASSERT_EQ(::mkfifo((images / "pipe.jpg").c_str(), 0600), 0);

  struct Case {
    std::string target;
    unsigned status;
    std::string type;
    std::string body;  // for 200
  };
  // The refused names try the way out plain, with encoded dots, with encoded slashes and with
  // backslashes, so a check made before decoding would miss some of them. The name of 300 letters
  // is longer than the 255 bytes that common Linux file systems allow, and that error has to
  // become a 404 too.
  const std::vector<Case> cases = {
      {"/images/1700000000123.jpg", 200, "image/jpeg", std::string("\xff\xd8jpeg\0bytes", 12)},
      {"/images/SHOT.JPG", 200, "image/jpeg", "upper"},
      {"/images/a.bmp", 200, "image/png", "bmp"},
      {"/images/a.gif", 200, "image/gif", "gif"},
      {"/images/..", 404, "", ""},
      {"/images/.", 404, "", ""},
      {"/images/%2e%2e", 404, "", ""},
      {"/images/..%2fsecret.jpg", 404, "", ""},
      {"/images/..%2f..%2fetc%2fpasswd", 404, "", ""},
      {"/images/a\\..\\secret.jpg", 404, "", ""},
      {"/images/" + std::string(300, 'a') + ".jpg", 404, "", ""},
      {"/images/link.jpg", 404, "", ""},
      {"/images/passwd", 404, "", ""},
      {"/images/sub", 404, "", ""},
      {"/images/pipe.jpg", 404, "", ""},
      {"/images/missing.jpg", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const RawResponse r = call("GET", c.target);
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(r[boost::beast::http::field::content_type], c.type);
      EXPECT_EQ(r[boost::beast::http::field::access_control_allow_origin], "*");
      EXPECT_EQ(r.body(), c.body);
    } else {
      // All refusals have the same body, so the answer does not reveal whether a name was missing,
      // forbidden or no regular file.
      EXPECT_EQ(r.body(), R"({"code":404,"data":null,"info":"Image not found"})");
    }
  }
}

TEST_F(StationApiTest, MeasureAnswersFromTheEventStoresARecordAndClears) {
  fake.answers["getCameraInfo"] = [](orva::host::MethodResult& r) {
    r.Success(Value(ValueMap{{"name", Value("VCAM")}}));
  };
  // Product type 2 is what makes the stored row "DYNAMIC" further down.
  writeStation("%YAML:1.0\n---\nProductType: 2\n");
  scale->currentWeight = 2.5;
  const auto image = placeImage();
  auto pending = startCall("GET", "/v1/measure");
  // The event may be sent once the Measure command is out. Sent earlier, it would find no request
  // waiting and the request would run into its timeout.
  ASSERT_TRUE(runUntil([&] { return measureCommands() == 1; }));
  sendEvent(Value(measureEvent()));
  const auto reply = await(pending);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200u);
  const ordered_json body = ordered_json::parse(reply->body());
  EXPECT_EQ(body["info"], "Measurement successful");
  const ordered_json& data = body["data"];
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  // The expected order: the three sizes, then px1, py1 to px8, py8 in pairs, then the remaining
  // fields. Clients see the keys in this order, so it is compared as a list and not as a set.
  std::vector<std::string> expected = {"width", "length", "height"};
  for (int i = 1; i <= 8; ++i) {
    expected.push_back("px" + std::to_string(i));
    expected.push_back("py" + std::to_string(i));
  }
  for (const char* k :
       {"sn", "success", "temperature", "timestamp", "weight", "image", "weight_status"}) {
    expected.push_back(k);
  }
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(data["weight_status"], "ok");
  EXPECT_EQ(data["width"].dump(), "200.25");
  EXPECT_EQ(data["height"].dump(), "150.0");
  EXPECT_EQ(data["py3"].dump(), "2.0");
  EXPECT_EQ(data["px8"].dump(), "70.5");
  EXPECT_EQ(data["sn"], "TEST_BARCODE_001");
  EXPECT_EQ(data["temperature"].dump(), "0.0");
  // Taken from the digits in the image name, not from the clock, which makes the value
  // predictable.
  EXPECT_EQ(data["timestamp"], 1700000000123);
  // Version 1 leaves the image empty in this answer although the file exists and is kept for the
  // record.
  EXPECT_EQ(data["image"], "");
  EXPECT_EQ(clearCommands(), 1u);

  // The row is read back through the controller, so this checks what was stored and not what the
  // answer claimed.
  const auto rows = run(database()->getMeasurements());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["device_id"], "VCAM");
  EXPECT_EQ(rows[0]["measurement_type"], "DYNAMIC");
  // The prefix and the answer's timestamp, so a row can be matched to the measurement it came
  // from.
  EXPECT_EQ(rows[0]["calibration_data"], "measurement_1700000000123");
  EXPECT_EQ(rows[0]["length"], 300.5);
  EXPECT_TRUE(std::filesystem::exists(image)) << "a stored record keeps its image";
  EXPECT_EQ(measurementListeners(), 0u) << "the request's listener is gone";
}

TEST_F(StationApiTest, MeasureFailuresAnswer413WithoutARecordAndStillClear) {
  struct Case {
    std::string name;
    ValueMap event;
    std::string info;
  };
  // Each event breaks exactly one rule and keeps the others, so each message is known to come from
  // its own check.
  const std::vector<Case> cases = {
      {"four vertices", measureEvent(4, 8), "Measure failed: Vertex count is not 8"},
      {"short vertex list", measureEvent(8, 7), "Measure failed: VertexList length is not 8"},
      {"partly outside the region", measureEvent(8, 8, 0),
       "Measure failed: Box is not wholly inside the measuring region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = measureCommands();
    const size_t clearsBefore = clearCommands();
    // Placed anew in each pass, because the failure before it has removed the file.
    const auto image = placeImage();
    auto pending = startCall("GET", "/v1/measure");
    ASSERT_TRUE(runUntil([&] { return measureCommands() == before + 1; }));
    // An event of another type is not an answer.
    const orva_ruler_flow::CameraStatus up{true, "Camera initialized successfully", "VCAM",
                                           "VCAM0001"};
    sendEvent(Value(orva_ruler_flow::encodeCameraStatus(up)));
    sendEvent(Value(c.event));
    const auto reply = await(pending);
    ASSERT_TRUE(reply);
    expectEnvelope(*reply, {c.name, "", "", {}, 400, 413, c.info, "null"});
    EXPECT_FALSE(std::filesystem::exists(image)) << "no record, so no image";
    // The preview runs live again after a failure too.
    EXPECT_EQ(clearCommands(), clearsBefore + 1);
  }
  // Checked once after all the cases: none of the three refused boxes left a row.
  EXPECT_EQ(recordCount(), 0);

  // No event at all: the request ends at its limit, and the camera is
  // cleared for the next one.
  server->measureTimeout = 300ms;
  // Taken again here, since each of the cases above has added a Clear of its own.
  const size_t clearsBefore = clearCommands();
  expectEnvelope(call("GET", "/v1/measure"),
                 {"no event",
                  "",
                  "",
                  {},
                  400,
                  413,
                  "Measure failed: Measurement timeout after 0.3 seconds",
                  "null"});
  // After a timeout the Clear may go out later than the answer, so it is waited for and not read
  // at once.
  EXPECT_TRUE(runUntil([&] { return clearCommands() == clearsBefore + 1; }));

  // A failing Measure command fails the request, and there is nothing to clear.
  fake.answers["SetCommand"] = [](orva::host::MethodResult& r) { r.Error("ERR", "camera gone"); };
  expectEnvelope(call("GET", "/v1/measure"),
                 {"command fails", "", "", {}, 400, 413, "Measure failed: *", "null"});
  drain();
  // Still one more than before the timeout case, which means that the failed command added no
  // Clear. The drain above gives a late one the chance to show.
  EXPECT_EQ(clearCommands(), clearsBefore + 1);
  EXPECT_EQ(recordCount(), 0);
  // The timeout and the failed command must each have removed their listener, just as a success
  // does.
  EXPECT_EQ(measurementListeners(), 0u);
}

TEST_F(StationApiTest, AMeasureWhileTheCameraIsKnownDisconnectedFailsAtOnce) {
  const orva_ruler_flow::CameraStatus lost{
      false, "Camera disconnected - USB may be unplugged", {}, {}};
  // One measure is running when the camera goes: it ends at once.
  auto running = startCall("GET", "/v1/measure");
  ASSERT_TRUE(runUntil([&] { return measureCommands() == 1; }));
  sendEvent(Value(orva_ruler_flow::encodeCameraStatus(lost)));
  const auto first = await(running);
  ASSERT_TRUE(first);
  // One expectation for both situations: the request that was cut off and those that come later
  // give the camera's own message as the reason.
  const EnvelopeCase cameraGone{"camera gone",
                                "",
                                "",
                                {},
                                400,
                                413,
                                "Measure failed: Camera disconnected - USB may be unplugged",
                                "null"};
  expectEnvelope(*first, cameraGone);

  // Later ones do not even send Measure while no camera is there.
  const auto started = std::chrono::steady_clock::now();
  expectEnvelope(call("GET", "/v1/measure"), cameraGone);
  // The measure timeout is 5 s here, so an answer within 2 s cannot have come from waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Still the single command of the first request: the later one was answered from the known
  // camera state alone.
  EXPECT_EQ(measureCommands(), 1u);

  // The camera back: measuring works again.
  sendEvent(Value(orva_ruler_flow::encodeCameraStatus(
      {true, "Camera initialized successfully", "VCAM", "VCAM0001"})));
  // The status has to be taken in before the next request arrives, otherwise that request could
  // still be refused for the lost camera.
  drain();
  auto pending = startCall("GET", "/v1/measure");
  ASSERT_TRUE(runUntil([&] { return measureCommands() == 2; }));
  sendEvent(Value(measureEvent()));
  const auto reply = await(pending);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200u) << reply->body();
}

TEST_F(StationApiTest, RequestsTakeTurnsEachWithAMeasurementOfItsOwn) {
  auto first = startCall("GET", "/v1/measure");
  // Each request is seen in its place before the next one starts. The clients run on threads of
  // their own, so without these waits their order in the queue would be left to chance.
  ASSERT_TRUE(runUntil([&] { return measureCommands() == 1; }));
  auto second = startCall("GET", "/v1/measure");
  ASSERT_TRUE(runUntil([&] { return context->cameraTurns().waiting() == 1; }));
  // The usual 300 ms could run out before the test sends the calibration event, which happens
  // after two complete measurements.
  server->calibrationTimeout = 5s;
  auto calibration = startCall("GET", "/v1/calibrate");
  ASSERT_TRUE(runUntil([&] { return context->cameraTurns().waiting() == 2; }));
  // Nothing else reaches the camera before the first outcome.
  EXPECT_EQ(fake.callsOf("SetCommand"), 1u);

  sendEvent(Value(measureEvent()));
  const auto a = await(first);
  // Then Clear, and the second request's own Measure.
  ASSERT_TRUE(runUntil([&] { return measureCommands() == 2; }));
  // One Clear for the first measurement, already sent when the second Measure is seen, so it
  // cannot wipe the second result.
  EXPECT_EQ(clearCommands(), 1u);
  // A box equal to the first except for the image name. The two answers can then be told apart by
  // their timestamps, ...123 and ...999.
  orva_ruler_flow::MeasureEvent other = box();
  other.imageFilename = "Images/1700000000999.jpg";
  sendEvent(Value(orva_ruler_flow::encodeMeasureEvent(other)));
  const auto b = await(second);
  // Both answers are checked before either is dereferenced; an empty one means that the client got
  // no whole response.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->result_int(), 200u);
  EXPECT_EQ(b->result_int(), 200u);
  EXPECT_EQ(ordered_json::parse(a->body())["data"]["timestamp"], 1700000000123);
  EXPECT_EQ(ordered_json::parse(b->body())["data"]["timestamp"], 1700000000999);
  EXPECT_EQ(recordCount(), 2);

  // The calibration's turn comes after the second measure's Clear, so the
  // Clear cannot wipe it.
  ASSERT_TRUE(runUntil([&] {
    // The calls are pairs of method and argument, so a whole pair is counted. Calibrate shares
    // SetCommand with the measures and could not be found by the method name.
    return std::count(fake.calls.begin(), fake.calls.end(),
                      std::pair<std::string, Value>("SetCommand", Value("Calibrate"))) == 1;
  }));
  // Both measures have been cleared by the time Calibrate is sent, which is the order this test is
  // about.
  EXPECT_EQ(clearCommands(), 2u);
  sendEvent(Value(orva_ruler_flow::encodeCalibrationEvent({1000.5, {}})));
  const auto c = await(calibration);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->result_int(), 200u) << c->body();
}

TEST_F(StationApiTest, TheAnswerWeighsItsOwnEventWhicheverSideListenedFirst) {
  // The controller is needed itself, to plant an old weight in it and to change its place among
  // the listeners.
  auto controller = run(context->registry().lookupController<orva::MeasurementController>());
  controller->weight = 9.75;  // left from an earlier box
  scale->currentWeight = 2.5;
  auto pending = startCall("GET", "/v1/measure");
  ASSERT_TRUE(runUntil([&] { return measureCommands() == 1; }));
  // The controller listens to the hub again, now behind everything the
  // request set up: an answer that read the controller's weight from a
  // listener of its own would now run first and find 9.75.
  run(controller->onClose());
  // Starting the controller again registers it anew, so it now comes after the request's listeners
  // instead of before them.
  run(controller->onInit());
  orva_ruler_flow::MeasureEvent inside = box();
  inside.inRoi = 1;
  sendEvent(Value(orva_ruler_flow::encodeMeasureEvent(inside)));
  const auto reply = await(pending);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result_int(), 200u) << reply->body();
  EXPECT_EQ(ordered_json::parse(reply->body())["data"]["weight"], 2.5);
  // The stored row must carry the same weight as the answer. 9.75 in either place would be the
  // weight of the earlier box.
  EXPECT_EQ(run(database()->getMeasurements())[0]["weight"], 2.5);
}

TEST_F(StationApiTest, AClientThatLeavesStoresNothingAndTheCameraIsStillCleared) {
  // The log is watched from the start, so that a message about saved data would be found wherever
  // in the test it was written.
  orva::testing::StdoutCapture capture;
  const auto image = placeImage();
  {
    // This client may run on the test thread because it just connects and sends. The system
    // completes the connection from the backlog, so neither call needs the loop; a read here would
    // block it.
    RawClient client(port);
    client.send(requestText("GET", "/v1/measure"));
    ASSERT_TRUE(runUntil([&] { return measureCommands() == 1; }));
  }  // the client closes its connection
  // Noticed within a second; the measurement still runs to its outcome, so
  // the preview runs live again although nobody reads the answer.
  runFor(1000ms);
  sendEvent(Value(measureEvent()));
  // Clear comes after the measurement's outcome, so waiting for it also makes sure that the event
  // has been handled before the checks below.
  ASSERT_TRUE(runUntil([&] { return clearCommands() == 1; }));
  drain();
  const std::string log = capture.finish();
  EXPECT_EQ(log.find("Measurement data saved"), std::string::npos) << log;
  EXPECT_EQ(recordCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(image)) << "no record, so no image";
  EXPECT_EQ(measurementListeners(), 0u);

  // The next measure works.
  auto pending = startCall("GET", "/v1/measure");
  // The abandoned request counts as the first Measure, so this one is the second. That it is sent
  // at all shows that the camera's turn was given back.
  ASSERT_TRUE(runUntil([&] { return measureCommands() == 2; }));
  sendEvent(Value(measureEvent()));
  const auto reply = await(pending);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200u);
}

// The record file replaced by garbage under the running station: the box
// is still measured and answered, but with code 500 saying that no record
// exists; the listing and the count fail instead of showing an empty store.
TEST_F(StationApiTest, AStoreThatCannotStoreIsSaidSoInEveryAnswer) {
  ASSERT_EQ(recordCount(), 0);  // the file is open
  const std::string file = station.file(orva::DatabaseController::kFileName);
  // The garbage is written beside the record file and then renamed over it, so the name changes to
  // the new content in one step. A connection opened before still refers to the old file, so the
  // error expected below shows that the replacement was noticed.
  std::ofstream(file + ".garbage", std::ios::binary) << std::string(4096, 'x');
  std::filesystem::rename(file + ".garbage", file);
  const auto image = placeImage();

  auto pending = startCall("GET", "/v1/measure");
  ASSERT_TRUE(runUntil([&] { return measureCommands() == 1; }));
  sendEvent(Value(measureEvent()));
  const auto reply = await(pending);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 500u);
  const ordered_json body = ordered_json::parse(reply->body());
  EXPECT_EQ(body["code"], 500);
  EXPECT_EQ(body["info"],
            "Measurement done, but the record was not stored: file is not a database (code 26)")
      << body;
  // The measured values are in the answer despite status 500, so the box need not be measured
  // again because of the storage failure.
  EXPECT_EQ(body["data"]["length"].dump(), "300.5");
  EXPECT_EQ(body["data"]["timestamp"], 1700000000123);
  EXPECT_FALSE(std::filesystem::exists(image)) << "no record, so no image";
  // Clearing depends on the measurement having ended, not on the record having been stored.
  EXPECT_EQ(clearCommands(), 1u);

  // Reading and deleting have to fail as well. An empty list or a count of 0 would be a wrong
  // statement about a store that cannot be read.
  const std::vector<EnvelopeCase> failures = {
      {"list", "GET", "/v1/record", {}, 500, 500, "Failed to retrieve measurement records: *",
       "null"},
      {"count", "GET", "/v1/record/count", {}, 500, 500, "Failed to retrieve record count: *",
       "null"},
      {"delete", "DELETE", "/v1/record", R"({"idList":[1]})", 500, 500,
       "Internal server error: *", "null"},
  };
  // These requests need no camera event, so call() is enough and the plugin plays no part.
  for (const auto& c : failures) expectEnvelope(call(c.method, c.target, c.body), c);
}

TEST_F(StationApiTest, HeadOnMeasureAndCalibrateRunsNothing) {
  // For both routes a GET would move the camera, so a HEAD that simply ran the GET handler and
  // dropped its body would show up in the command count below.
  for (const char* target : {"/v1/measure", "/v1/calibrate"}) {
    SCOPED_TRACE(target);
    auto head = exchange(requestText("HEAD", target), 1, true);
    ASSERT_EQ(head.size(), 1u);
    EXPECT_EQ(head[0].result_int(), 200u);
    EXPECT_EQ(head[0][boost::beast::http::field::content_type], "application/json; charset=utf-8");
    EXPECT_TRUE(head[0].body().empty());
  }
  // A command sent after the answer would otherwise be missed by the check for zero.
  drain();
  EXPECT_EQ(fake.callsOf("SetCommand"), 0u);
  EXPECT_EQ(recordCount(), 0);
}

TEST_F(StationApiTest, PipelinedRequestsAreAnsweredInOrder) {
  const auto got =
      exchange(requestText("GET", "/v1/record/count") + requestText("GET", "/v1/nowhere") +
                   requestText("GET", "/v1/system_info"),
               3);
  // All three requests went out in one write on one connection. The count shows that the 404 in
  // the middle did not close it before the third was answered.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].result_int(), 200u);
  // The texts identify the answers, since the first and the third share status 200 and could be
  // swapped unnoticed.
  EXPECT_NE(got[0].body().find("record count"), std::string::npos);
  EXPECT_EQ(got[1].result_int(), 404u);
  EXPECT_NE(got[2].body().find("System information"), std::string::npos);
}

TEST_F(StationApiTest, CalibrateAnswersHeightsTimeoutsAndFailures) {
  struct Case {
    std::string name;
    std::optional<ValueMap> event;  // none: no event arrives
    EnvelopeCase expected;
  };
  // A height of 0.0 is a valid result, while an event without a height is a failure with code 411;
  // treating zero as missing would mix the two up. Both failures have HTTP status 400 and differ
  // in the code, 411 or 408.
  const std::vector<Case> cases = {
      {"height",
       orva_ruler_flow::encodeCalibrationEvent({1234.5, {}}),
       {"", "", "", {}, 200, 200, "Calibration successful", R"({"height":1234.5,"success":true})"}},
      {"zero",
       orva_ruler_flow::encodeCalibrationEvent({0.0, {}}),
       {"", "", "", {}, 200, 200, "Calibration successful", R"({"height":0.0,"success":true})"}},
      {"no height",
       orva_ruler_flow::encodeCalibrationEvent({std::nullopt, {}}),
       {"", "", "", {}, 400, 411, "Calibration failed with negative height", "null"}},
      {"timeout",
       std::nullopt,
       {"",
        "",
        "",
        {},
        400,
        408,
        "Calibration timeout: TimeoutException: Calibration timeout after 0.3 seconds",
        "null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetCommand can be counted without its argument here because a calibration sends one such
    // command and no measure runs in this test.
    const size_t before = fake.callsOf("SetCommand");
    auto pending = startCall("GET", "/v1/calibrate");
    ASSERT_TRUE(runUntil([&] { return fake.callsOf("SetCommand") == before + 1; }));
    // Without an event the request is left to run into the 300 ms of the fixture.
    if (c.event) sendEvent(Value(*c.event));
    const auto reply = await(pending);
    ASSERT_TRUE(reply);
    expectEnvelope(*reply, c.expected);
    // The listener must be gone after a success, a failure and a timeout alike, so that each case
    // starts with none.
    EXPECT_EQ(context->eventManager()->calibrationStream().listenerCount(), 0u);
  }
  // A late event after the timeout fills nothing and breaks nothing.
  sendEvent(Value(orva_ruler_flow::encodeCalibrationEvent({900.0, {}})));
  // The event belongs to nobody by now. Running the loop dry gives it the chance to do harm before
  // the next request is made.
  drain();

  fake.answers["SetCommand"] = [](orva::host::MethodResult& r) { r.Error("ERR", "no camera"); };
  expectEnvelope(call("GET", "/v1/calibrate"),
                 {"send fails", "", "", {}, 400, 500, "Internal server error: *", "null"});
  // This comes last because the controller is not put back: any calibration after it in this test
  // would fail for that reason.
  ASSERT_TRUE(run(context->registry().removeController<orva::ParameterController>()));
  expectEnvelope(call("GET", "/v1/calibrate"), {"no parameter controller",
                                                "",
                                                "",
                                                {},
                                                400,
                                                500,
                                                "ParameterController not available",
                                                "null"});
}

// The camera is calibrated whether or not the station file takes the
// height: one it could not take is answered 500 with the height and why;
// without a station file nothing is created and nothing failed.
TEST_F(StationApiTest, ACalibrationWhoseHeightWasNotSavedSaysSo) {
  // Raised from 300 ms because these cases are about saving the height, and a timeout on a slow
  // machine would hide that.
  server->calibrationTimeout = 5s;
  const std::string path = station.file("test_type.yml");
  const std::string notSaved = "Calibration done, but the height was not saved: " + path;
  // The same data is expected in all three cases, including those answered 500: the height itself
  // is valid and must not be lost with the file error.
  const std::string data = R"({"height":1234.5,"success":true})";
  struct Case {
    std::optional<std::string> file;  // none: a directory in its place; "": no file
    EnvelopeCase expected;
  };
  // In the garbage, the literal is split after \x7f because the E that follows would be read as
  // one more hex digit. The length 8 keeps the zero byte, and the last byte, ff, cannot occur in
  // UTF-8 text, which is the reason the answer gives.
  const std::vector<Case> cases = {
      {std::nullopt,
       {"a directory in its place", "", "", {}, 500, 500, notSaved + " is not a file", data}},
      {std::string("\x7f"
                   "ELF\x02\x01\x00\xff",
                   8),
       {"garbage", "", "", {}, 500, 500, notSaved + " is not valid UTF-8 text", data}},
      {"", {"no file", "", "", {}, 200, 200, "Calibration successful", data}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.name);
    // The case before may have left a directory, a file or nothing, and remove_all handles each of
    // them.
    std::filesystem::remove_all(path);
    if (!c.file) std::filesystem::create_directory(path);
    if (c.file && !c.file->empty()) std::ofstream(path, std::ios::binary) << *c.file;
    const size_t before = fake.callsOf("SetCommand");
    auto pending = startCall("GET", "/v1/calibrate");
    ASSERT_TRUE(runUntil([&] { return fake.callsOf("SetCommand") == before + 1; }));
    sendEvent(Value(orva_ruler_flow::encodeCalibrationEvent({1234.5, {}})));
    const auto reply = await(pending);
    ASSERT_TRUE(reply);
    expectEnvelope(*reply, c.expected);
    if (!c.file) {
      // In each of the three cases the path must be as it was before the request. A failed save
      // may not replace the directory or change the file, and a missing file may not be created.
      EXPECT_TRUE(std::filesystem::is_directory(path));
    } else if (c.file->empty()) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(readStation(), *c.file);
    }
  }
}

TEST(MeasurementType, ProductTypeOfTheStationFile) {
  orva::testing::TempDir dir;
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::string type;
  };
  // Just the integers 1 and 2 have names of their own. Other numbers, the real 1.0, a missing key,
  // a list at the top, broken YAML and a missing file all fall back to "KIOSK", so a faulty
  // station file does not stop a measurement.
  const std::vector<Case> cases = {
      {"%YAML:1.0\n---\nProductType: 1\n", "HANDHOLD"},
      {"%YAML:1.0\n---\nProductType: 2\n", "DYNAMIC"},
      {"%YAML:1.0\n---\nProductType: 7\n", "KIOSK"},
      {"%YAML:1.0\n---\nProductType: -1\n", "KIOSK"},
      {"%YAML:1.0\n---\nOther: 1\n", "KIOSK"},
      {"%YAML:1.0\n---\nProductType: 1.0\n", "KIOSK"},
      {"%YAML:1.0\n---\n- 1\n", "KIOSK"},
      {"ProductType: [1\n", "KIOSK"},
      {std::nullopt, "KIOSK"},
  };
  for (const auto& c : cases) {
    const auto file = std::filesystem::path(dir.path()) / "test_type.yml";
    // Removes the file of the case before, so that the case without text really has none. Removing
    // a file that is not there is no error.
    std::filesystem::remove(file);
    if (c.text) std::ofstream(file, std::ios::binary) << *c.text;
    EXPECT_EQ(orva::api::measurementTypeOfStationFile(file), c.type) << c.text.value_or("(none)");
  }
}

TEST(MeasureResult, ValuesFromTheMeasurement) {
  orva_ruler_flow::MeasureEvent bare = box();
  bare.inRoi.reset();  // no InROI is not outside
  bare.width.reset();
  bare.imageFilename.reset();
  bare.vertices[0].x.reset();
  // The weight travels together with the event, so the outcome can be built without asking the
  // scale or a controller.
  const orva::Measurement measurement{bare, 2.5};
  struct Case {
    std::string name;
    std::string barcode;
    std::string key;
    std::string json;
  };
  // Missing sizes and coordinates become the integer 0, while the temperature is the real 0.0; the
  // dumped text shows the difference. With no barcode `sn` is empty although box() sets the serial
  // VCAM0001, so the camera's serial does not stand in for a barcode.
  const std::vector<Case> cases = {
      {"missing width is integer zero", "", "width", "0"},
      {"missing coordinate is integer zero", "", "px1", "0"},
      {"temperature is real zero", "", "temperature", "0.0"},
      {"missing image name gives timestamp 0", "", "timestamp", "0"},
      {"no barcode, no serial", "", "sn", "\"\""},
      {"the barcode", "BC1", "sn", "\"BC1\""},
      {"the weight the measurement carries", "", "weight", "2.5"},
  };
  for (const auto& c : cases) {
    auto outcome = orva::api::measureOutcomeOf(measurement, c.barcode);
    // The outcome holds either the answer's data or a failure text, and std::get on the wrong one
    // would throw, so the kind is checked first.
    ASSERT_TRUE(std::holds_alternative<ordered_json>(outcome)) << c.name;
    EXPECT_EQ(std::get<ordered_json>(outcome)[c.key].dump(), c.json) << c.name;
  }
  // The folders and the extension are dropped and what is left has to be digits throughout: "12x"
  // gives 0, not 12. The number with 20 digits does not fit into 64 bits, which end at
  // 9223372036854775807, and also gives 0 instead of a wrapped value.
  const std::vector<std::pair<std::string, int64_t>> names = {
      {"Images/123.jpg", 123},
      {"Images/Images/45.jpg", 45},
      {"77", 77},
      {"Images/abc.jpg", 0},
      {"Images/12x.jpg", 0},
      {"", 0},
      {"Images/.jpg", 0},
      {"Images/99999999999999999999.jpg", 0},
  };
  for (const auto& [name, ts] : names) {
    EXPECT_EQ(orva::api::timestampOfImageName(name), ts) << name;
  }
  // An event that could not be read fails with the reason.
  const auto unread =
      orva::api::measureOutcomeOf(orva_ruler_flow::DecodeError{"\"Width\" holds a string"}, "");
  // The text is the decoder's reason as it stands. Here it has no "Measure failed: " in front,
  // which the HTTP answers do have.
  ASSERT_TRUE(std::holds_alternative<std::string>(unread));
  EXPECT_EQ(std::get<std::string>(unread), "\"Width\" holds a string");
}

}  // namespace

namespace {

// A measure request that the test answers with `event` (or leaves to time
// out when there is none).
class MeasuredTest : public StationApiTest {
 protected:
  // One complete measure request of any method, route and body. Like call() it returns a default
  // response when no answer came, after recording the failure.
  RawResponse measured(const std::string& method, const std::string& target,
                       const std::optional<std::string>& body, const std::optional<ValueMap>& event) {
    // Counted before the client starts; counted later, the new command might already be included
    // and the wait below would not end.
    const size_t before = measureCommands();
    auto reply = std::async(std::launch::async, [this, method, target, body] {
      RawClient client(port, 20s);
      client.send(requestText(method, target, body));
      return client.read();
    });
    // Without an event there is no wait for a Measure command either, since a request refused
    // beforehand, as with a lost camera, sends none.
    if (event) {
      EXPECT_TRUE(runUntil([&] { return measureCommands() == before + 1; }));
      sendEvent(Value(*event));
    }
    auto got = await(reply);
    EXPECT_TRUE(got) << method << " " << target;
    return got.value_or(RawResponse{});
  }

  // The counterpart of expectEnvelope() for version 2, whose errors are problem documents with
  // their own content type. The HTTP status must be repeated in the body, and a star at the end of
  // `detail` again means a prefix.
  void expectProblem(const RawResponse& r, unsigned status, const std::string& detail) {
    EXPECT_EQ(r.result_int(), status) << r.body();
    EXPECT_EQ(r[boost::beast::http::field::content_type], "application/problem+json");
    // With exceptions switched off, a body that is not JSON gives a discarded value. The next
    // check then reports the text instead of the test ending in an exception.
    const ordered_json body = ordered_json::parse(r.body(), nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body();
    EXPECT_EQ(body["status"], status);
    EXPECT_EQ(body["type"], "about:blank");
    // A missing detail reads as "", so it fails as a plain mismatch.
    const std::string got = body.value("detail", "");
    if (detail.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(detail.substr(0, detail.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, detail);
    }
  }
};

TEST_F(MeasuredTest, V1MeasureStoresTheGivenBarcodeAndTheStationId) {
  fake.answers["getCameraInfo"] = [](orva::host::MethodResult& r) {
    r.Success(Value(ValueMap{{"name", Value("VCAM")}, {"serialNumber", Value("VCAM0001")}}));
  };
  // With a StationId in the file, the rows are stored under that name and not under the camera's
  // serial.
  writeStation("%YAML:1.0\n---\nProductType: 0\nStationId: DOCK-7\n");
  // The broken escape belongs to the parameter x, which the route does not use, and must not spoil
  // the request. The barcode decodes to "AB C+1é": %20 is a blank, %2B a plus sign and %C3%A9 the
  // two bytes of one letter.
  const RawResponse r =
      measured("GET", "/v1/measure?x=%zz&barcode=AB%20C%2B1%C3%A9", std::nullopt, measureEvent());
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(ordered_json::parse(r.body())["data"]["sn"], "AB C+1\xC3\xA9");
  // Without a barcode the barcode controller's text. The station's name
  // was kept in the record file with its first record: without the
  // StationId it stays, rather than becoming the camera's serial.
  writeStation("%YAML:1.0\n---\nProductType: 0\n");
  EXPECT_EQ(measured("GET", "/v1/measure", std::nullopt, measureEvent()).result_int(), 200u);
  const auto rows = run(database()->getMeasurements());
  // The rows come newest first, so rows[1] is the first request, with the given barcode, and
  // rows[0] the second, without one.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["sn"], "AB C+1\xC3\xA9");
  EXPECT_EQ(rows[1]["station_id"], "DOCK-7");
  EXPECT_EQ(rows[0]["sn"], "TEST_BARCODE_001");
  EXPECT_EQ(rows[0]["station_id"], "DOCK-7");

  struct Case {
    std::string query;
    std::string info;
  };
  // The three UTF-8 cases fail in different ways: FF cannot occur at all, C0 AF is an overlong
  // form of "/", and ED A0 80 encodes a surrogate. A decoder that just checks the pattern of lead
  // and following bytes would let the last two through.
  const std::vector<Case> refused = {
      {"barcode=", "Invalid barcode: barcode is empty"},
      {"barcode", "Invalid barcode: barcode is empty"},
      {"barcode=ab%2", "Invalid barcode: malformed percent escape"},
      {"barcode=%zz", "Invalid barcode: malformed percent escape"},
      {"barcode=%FF%FE", "Invalid barcode: barcode is not valid UTF-8"},
      {"barcode=%C0%AF", "Invalid barcode: barcode is not valid UTF-8"},
      {"barcode=%ED%A0%80", "Invalid barcode: barcode is not valid UTF-8"},
      {"barcode=" + std::string(129, 'x'),
       "Invalid barcode: barcode is longer than 128 characters"},
      {"barcode=a%0Ab", "Invalid barcode: barcode holds a control character"},
      {"barcode=a&barcode=b", "Invalid barcode: barcode is given more than once"},
  };
  for (const auto& c : refused) {
    // No event is sent, so a barcode that was wrongly accepted would be answered with the timeout
    // text and fail the comparison.
    expectEnvelope(call("GET", "/v1/measure?" + c.query),
                   {c.query, "", "", {}, 400, 400, c.info, "null"});
  }
  // 128 characters of two bytes each are still a barcode.
  std::string longest;
  // This is 256 bytes once decoded and 768 characters in the URL. It shows that the limit of 128
  // counts characters, not bytes.
  for (int i = 0; i < 128; ++i) longest += "%C3%A9";
  EXPECT_EQ(measured("GET", "/v1/measure?barcode=" + longest, std::nullopt, measureEvent())
                .result_int(),
            200u);
  // Two measures before the refused ones and one after them.
  EXPECT_EQ(measureCommands(), 3u) << "a refused barcode measures nothing";
}

TEST_F(MeasuredTest, V2MeasurementsAreCreatedReadListedAndDeleted) {
  fake.answers["getCameraInfo"] = [](orva::host::MethodResult& r) {
    r.Success(Value(ValueMap{{"name", Value("VCAM")}, {"serialNumber", Value("VCAM0001")}}));
  };
  const auto image = placeImage();
  scale->currentWeight = 2.5;
  const RawResponse created =
      measured("POST", "/v2/measurements", R"({"barcode":"PKG-1"})", measureEvent());
  ASSERT_EQ(created.result_int(), 201u) << created.body();
  const ordered_json record = ordered_json::parse(created.body());
  // The later ids are expected relative to this one, id + 1 to id + 3, so the test does not depend
  // on the number the store begins with.
  const int64_t id = record["id"].get<int64_t>();
  // A client can follow the Location header to the new record, which is why `path` below, built in
  // the same way, has to answer.
  EXPECT_EQ(created[boost::beast::http::field::location], "/v2/measurements/" + std::to_string(id));
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "station_id", "barcode", "length_mm",
                                            "width_mm", "height_mm", "weight_kg", "measured_at",
                                            "measurement_type", "device", "image", "units"}));
  // This test names no StationId, so the camera's serial number serves as the station's name.
  EXPECT_EQ(record["station_id"], "VCAM0001");
  EXPECT_EQ(record["barcode"], "PKG-1");
  EXPECT_EQ(record["length_mm"].dump(), "300.5");
  EXPECT_EQ(record["height_mm"].dump(), "150.0");
  EXPECT_EQ(record["weight_kg"].dump(), "2.5");
  EXPECT_EQ(record["device"], "VCAM");
  EXPECT_EQ(record["image"], "/v2/measurements/" + std::to_string(id) + "/image");
  EXPECT_EQ(record["units"], ordered_json::parse(R"({"length":"mm","weight":"kg"})"));
  EXPECT_TRUE(std::regex_match(record["measured_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?[+-]\d\d:\d\d)")))
      << record["measured_at"];

  const std::string path = "/v2/measurements/" + std::to_string(id);
  const RawResponse one = call("GET", path);
  EXPECT_EQ(one.result_int(), 200u);
  // Reading the record must give what creating it gave. This covers the fields that are not
  // compared one by one, such as the time.
  EXPECT_EQ(ordered_json::parse(one.body()), record);
  const RawResponse picture = call("GET", path + "/image");
  EXPECT_EQ(picture.result_int(), 200u);
  EXPECT_EQ(picture[boost::beast::http::field::content_type], "image/jpeg");
  EXPECT_EQ(picture.body(), "jpeg");

  // Refusals before measuring, and a refused box.
  expectProblem(call("POST", "/v2/measurements", "[1]"), 400, "Invalid JSON format: *");
  expectProblem(call("POST", "/v2/measurements", R"({"barcode":5})"), 400,
                "barcode must be a string");
  expectProblem(call("POST", "/v2/measurements", R"({"barcode":""})"), 400, "barcode is empty");
  // Each kind of failure has a status of its own in version 2: 422 for a refused box, 504 for a
  // timeout and 503 for a lost camera. Version 1 answers all three with 400 and code 413.
  expectProblem(measured("POST", "/v2/measurements", std::nullopt, measureEvent(4, 8)), 422,
                "Measure failed: Vertex count is not 8");
  // This stays low for the rest of the test, where no further box is measured.
  server->measureTimeout = 300ms;
  expectProblem(measured("POST", "/v2/measurements", std::nullopt, std::nullopt), 504,
                "Measure failed: Measurement timeout after 0.3 seconds");
  sendEvent(Value(orva_ruler_flow::encodeCameraStatus(
      {false, "Camera disconnected - USB may be unplugged", {}, {}})));
  // The lost camera has to be known before the next request, which would otherwise start to
  // measure and end in a 504.
  drain();
  expectProblem(measured("POST", "/v2/measurements", std::nullopt, std::nullopt), 503,
                "Measure failed: Camera disconnected - USB may be unplugged");
  // Of all the requests so far, just the first stored a row. The page checks below rely on that
  // when they expect four records.
  EXPECT_EQ(recordCount(), 1);

  // The listing, its page and its filters.
  auto db = database();
  // Three rows without images follow the measured one, with the barcodes B, C and B. The length
  // 1.04 and the weight 0.0126 are there for the rounding: the listing shows 1.0 with one decimal
  // and 0.013 with three.
  for (const char* sn : {"B", "C", "B"}) {
    ordered_json row = {{"length", 1.04},       {"width", 2.0},  {"height", 3.0},
                        {"weight", 0.0126},     {"temperature", 0.0}, {"sn", sn},
                        {"device_id", "VCAM"}, {"measurement_type", "KIOSK"},
                        {"calibration_data", "measurement_0"}};
    run(db->addMeasurement(row));
  }
  auto list = [&](const std::string& query) {
    const RawResponse r = call("GET", "/v2/measurements" + query);
    EXPECT_EQ(r.result_int(), 200u) << query << " " << r.body();
    return ordered_json::parse(r.body(), nullptr, false);
  };
  auto ids = [](const ordered_json& page) {
    std::vector<int64_t> out;
    for (const auto& item : page["items"]) out.push_back(item["id"].get<int64_t>());
    return out;
  };
  // Four rows exist, so a page of two, newest first, holds id + 3 and id + 2. next_after_id is the
  // last id on the page, and passing it as after_id continues from there.
  const ordered_json first = list("?limit=2");
  EXPECT_EQ(ids(first), (std::vector<int64_t>{id + 3, id + 2}));
  EXPECT_EQ(first["next_after_id"], id + 2);
  EXPECT_EQ(first["units"], record["units"]);
  EXPECT_EQ(first["items"][0]["length_mm"].dump(), "1.0");
  EXPECT_EQ(first["items"][0]["weight_kg"].dump(), "0.013");
  EXPECT_TRUE(first["items"][0]["image"].is_null());
  const ordered_json second = list("?limit=2&after_id=" + std::to_string(id + 2));
  EXPECT_EQ(ids(second), (std::vector<int64_t>{id + 1, id}));
  // The second page is full too, but nothing follows it. The null shows that the end is recognised
  // by looking past the page and not by finding it short.
  EXPECT_TRUE(second["next_after_id"].is_null());
  // With the oldest first, after_id goes the other way and gives the larger ids; the record named
  // is itself left out.
  EXPECT_EQ(ids(list("?order=oldest&after_id=" + std::to_string(id))),
            (std::vector<int64_t>{id + 1, id + 2, id + 3}));
  EXPECT_EQ(ids(list("?barcode=B")), (std::vector<int64_t>{id + 3, id + 1}));
  // The plus sign of the offset is written as %2B in the query. The next two lines use other
  // accepted forms: a time without seconds, a negative offset, a fraction and a small z.
  EXPECT_EQ(ids(list("?since=2000-01-01T00:00:00Z&until=2999-01-01T00:00:00%2B01:00")).size(), 4u);
  EXPECT_TRUE(ids(list("?until=2000-01-01T00:30-05:30")).empty());
  EXPECT_TRUE(ids(list("?since=2999-01-01T00:00:00.5z")).empty());

  // The refused values include near misses: a time without a zone, a date without a time, 30
  // February, which has the right form but does not exist, and the limits 0 and 1001 just outside
  // the range. Unknown or repeated parameters are errors too and are not ignored.
  const std::vector<std::pair<std::string, std::string>> badLists = {
      {"?since=2026-12-16T07:00:00", "since: \"2026-12-16T07:00:00\" names no zone*"},
      {"?until=2026-12-16", "until: \"2026-12-16\" is not an ISO 8601 date-time with a zone*"},
      {"?since=2026-02-30T07:00:00Z", "since: *"},
      {"?since=2026-12-16T07:00:00+1", "since: *"},
      {"?limit=0", "limit must be an integer from 1 to 1000, not \"0\""},
      {"?limit=1001", "limit must be an integer from 1 to 1000, not \"1001\""},
      {"?limit=ten", "limit must be*"},
      {"?after_id=-1", "after_id must be*"},
      {"?order=up", "order must be \"newest\" or \"oldest\", not \"up\""},
      {"?format=xml", "format must be \"json\" or \"csv\", not \"xml\""},
      {"?limit=1&limit=2", "limit is given more than once"},
      {"?barcode=%zz", "Malformed percent escape in query parameter \"barcode\""},
      {"?sort=id", "Unknown query parameter \"sort\""},
  };
  for (const auto& [query, detail] : badLists) {
    SCOPED_TRACE(query);
    expectProblem(call("GET", "/v2/measurements" + query), 400, detail);
  }

  // The refused box's image had the same name and went; it is back.
  ASSERT_TRUE(std::filesystem::exists(placeImage()));
  EXPECT_EQ(call("DELETE", path).result_int(), 204u);
  EXPECT_FALSE(std::filesystem::exists(image)) << "the image goes with its record";
  // A deleted record is gone for reading, for deleting again and for its image, with the same
  // message each time.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", path}, {"DELETE", path}, {"GET", path + "/image"}}) {
    expectProblem(call(method, target), 404, "No measurement with id \"" + std::to_string(id) + "\"");
  }
  expectProblem(call("GET", "/v2/measurements/abc"), 404, "No measurement with id \"abc\"");
  // This row exists but was added without an image, so the text differs from that for an unknown
  // id.
  expectProblem(call("GET", "/v2/measurements/" + std::to_string(id + 1) + "/image"), 404,
                "Measurement " + std::to_string(id + 1) + " has no image");
}

TEST_F(MeasuredTest, V2MeasurementNotStoredKeepsTheMeasurementInTheProblem) {
  // Opens the record file before it is replaced, as in the version 1 test of the same failure.
  ASSERT_EQ(recordCount(), 0);
  const std::string file = station.file(orva::DatabaseController::kFileName);
  std::ofstream(file + ".garbage", std::ios::binary) << std::string(4096, 'x');
  std::filesystem::rename(file + ".garbage", file);
  const RawResponse r = measured("POST", "/v2/measurements", std::nullopt, measureEvent());
  expectProblem(r, 500, "Measurement done, but the record was not stored: *");
  const ordered_json body = ordered_json::parse(r.body());
  // The problem document carries the measurement as an extra member with version 2's own field
  // names, so the values survive although no record does.
  EXPECT_EQ(body["measurement"]["length_mm"].dump(), "300.5");
  EXPECT_EQ(body["measurement"]["barcode"], "TEST_BARCODE_001");
  expectProblem(call("GET", "/v2/measurements"), 500, "Failed to retrieve measurements: *");
}

TEST_F(MeasuredTest, V2ListingAsCsvReadsBackInASpreadsheetReader) {
  // The call makes sure that the file and its table exist, because the sqlite3 command below just
  // inserts rows.
  ASSERT_EQ(recordCount(), 0);
  const std::string file = station.file(orva::DatabaseController::kFileName);
  // Rows written by another connection, as fast as SQLite takes them.
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
      "INSERT INTO measurements (length, width, height, weight, temperature, sn, created_at, "
      "device_id, measurement_type, calibration_data, station_id) SELECT i, 2.0, 3.0, 1.5, 0.0, "
      "'SN' || i, '2026-12-16T08:00:00.000', 'VCAM', 'KIOSK', 'measurement_0', 'ST' FROM n; "
      "INSERT INTO measurements (length, width, height, weight, temperature, sn, created_at, "
      "device_id, measurement_type, calibration_data) VALUES (1, 2, 3, 4, 0, "
      "'a,\"b\"' || char(10) || 'c', '2026-12-16T08:00:00.000', 'VCAM', 'KIOSK', 'x');";
  // The statements hold both kinds of quotes, so they go through a file rather than into the shell
  // command.
  std::ofstream(station.file("fill.sql")) << sql;
  ASSERT_EQ(std::system(("sqlite3 '" + file + "' < '" + station.file("fill.sql") + "'").c_str()),
            0);
  // CSV can be asked for by the format parameter or by the Accept header, and both have to give
  // the same kind of answer.
  for (const auto& [target, header] : std::vector<std::pair<std::string, std::string>>{
           {"/v2/measurements?format=csv", ""},
           {"/v2/measurements?order=oldest", "Accept: text/csv\r\n"}}) {
    SCOPED_TRACE(target);
    auto got = exchange(requestText("GET", target, std::nullopt, header));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result_int(), 200u);
    EXPECT_EQ(got[0][boost::beast::http::field::content_type], "text/csv; charset=utf-8");
    std::ofstream(station.file("out.csv"), std::ios::binary) << got[0].body();
    // Expected are 3001 rows, the heading plus 2999 and 1 records, so the CSV is not cut off at
    // the 1000 that `limit` allows. The single odd row has a comma, quotes and a line break in its
    // barcode; it must come back as one field and leave 11 columns in each row.
    const std::string check =
        "python3 -c \"import csv,sys; rows=list(csv.reader(open(sys.argv[1], newline='', "
        "encoding='utf-8'))); assert rows[0][:3]==['id','station_id','barcode'], rows[0]; "
        "assert len(rows)==3001, len(rows); assert all(len(r)==11 for r in rows); "
        "odd=[r for r in rows if r[2].startswith('a,')]; assert odd[0][2]=='a,\\\"b\\\"\\nc', odd; "
        "assert any(r[2]=='SN2999' and r[3]=='2999.0' and r[1]=='ST' for r in rows)\" '" +
        station.file("out.csv") + "'";
    // A failed assertion ends Python with a status other than 0, and its message goes to the
    // test's error output.
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
  }
}

}  // namespace

namespace {

// A station whose record file was written by the first schema version.
class Version1FileTest : public StationApiTest {
 protected:
  // The old file has to be in place before the base fixture starts the controllers, otherwise the
  // store would create a new one of its own.
  void SetUp() override {
    // This table has no station_id column, and user_version=1 marks the file as the old version.
    // The row has the fixed id 3 and a null image, so its answers can be compared as complete
    // texts.
    const std::string sql =
        "CREATE TABLE measurements (id INTEGER PRIMARY KEY AUTOINCREMENT, length REAL NOT NULL, "
        "width REAL NOT NULL, height REAL NOT NULL, weight REAL NOT NULL, temperature REAL NOT "
        "NULL, sn TEXT NOT NULL, created_at TEXT NOT NULL, device_id TEXT NOT NULL, "
        "measurement_type TEXT NOT NULL, calibration_data TEXT NOT NULL, image TEXT); "
        "INSERT INTO measurements VALUES (3, 300, 200.5, 150.25, 2.5, 0.0, 'OLD', "
        "'2026-01-02T03:04:05.678', 'VCAM', 'KIOSK', 'measurement_1767323045678', NULL); "
        "PRAGMA user_version=1;";
    std::ofstream(station.file("v1.sql")) << sql;
    const std::string file = station.file(orva::DatabaseController::kFileName);
    ASSERT_EQ(std::system(("sqlite3 '" + file + "' < '" + station.file("v1.sql") + "'").c_str()),
              0);
    StationApiTest::SetUp();
  }
};

TEST_F(Version1FileTest, ItsRecordsAnswerVersion1ByteForByteAndVersion2WithoutAStation) {
  const RawResponse list = call("GET", "/v1/record");
  EXPECT_EQ(list.result_int(), 200u);
  // The whole body is compared as text, which covers key order, number format and the null image
  // shown as "". The length 300 was inserted as an integer and comes out as 300.0.
  EXPECT_EQ(list.body(),
            R"({"code":200,"data":{"recordList":[{"id":3,"length":300.0,"width":200.5,)"
            R"("height":150.25,"weight":2.5,"temperature":0.0,"sn":"OLD",)"
            R"("createdAt":"2026-01-02T03:04:05.678","deviceId":"VCAM","measurementType":"KIOSK",)"
            R"("calibrationData":"measurement_1767323045678","image":""}]},)"
            R"("info":"Successfully retrieved measurement records"})");
  EXPECT_EQ(call("GET", "/v1/record/count").body(),
            R"({"code":200,"data":{"count":1},"info":"Successfully retrieved record count"})");
  const ordered_json record = ordered_json::parse(call("GET", "/v2/measurements/3").body());
  // The old row has no station, and the answer says so with an empty text instead of borrowing the
  // name of the present station.
  EXPECT_EQ(record["station_id"], "");
  EXPECT_EQ(record["barcode"], "OLD");
  EXPECT_EQ(record["width_mm"].dump(), "200.5");
  // The stored 150.25 is rounded to one decimal for version 2, while version 1 above still shows
  // it in full.
  EXPECT_EQ(record["height_mm"].dump(), "150.3");
}

}  // namespace
