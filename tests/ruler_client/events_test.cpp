// The plugin's events as values: what the encoders put on the channel, and
// what the decoders make of maps the plugin would never send.
#include "events.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using orva::host::Value;
using orva::host::ValueList;
using orva::host::ValueMap;
using namespace orva_ruler_flow;

// An event with all its fields set. The fractions are exact in binary, so the tests may compare
// doubles with ==.
MeasureEvent fullMeasure() {
  MeasureEvent m;
  m.vertexCount = 2;
  m.vertices = {Vertex{1.5, 2.0}, Vertex{-3.25, 4.0}};
  m.length = 300.5;
  m.width = 200.25;
  m.height = 150.0;
  m.inRoi = 1;
  m.imageFilename = "Images/1700000000123.jpg";
  m.serialNumber = "VCAM0001";
  return m;
}

// The text of a decode failure, or "" when the map decoded.
template <class T>
std::string failureOf(const Decoded<T>& decoded) {
  // get_if gives null when the variant holds a decoded event, which is how success becomes "".
  const auto* error = std::get_if<DecodeError>(&decoded);
  return error ? error->message : "";
}

TEST(Events, EncodersWriteTheKeysKindsAndOrderOfTheChannel) {
  // The expected map spells out the kinds as well as the keys: int32_t for the vertex count and
  // the region flag, doubles for dimensions and coordinates, and a list of maps for the vertices.
  const ValueMap measure = encodeMeasureEvent(fullMeasure());
  EXPECT_EQ(measure, (ValueMap{{"type", "measure"},
                               {"Vertex", int32_t{2}},
                               {"VertexList", ValueList{ValueMap{{"x", 1.5}, {"y", 2.0}},
                                                        ValueMap{{"x", -3.25}, {"y", 4.0}}}},
                               {"Length", 300.5},
                               {"Width", 200.25},
                               {"Height", 150.0},
                               {"InROI", int32_t{1}},
                               {"ImageFilename", "Images/1700000000123.jpg"},
                               {"SN", "VCAM0001"}}));
  // The expectation is wrapped in Decoded so that two variants are compared; a DecodeError on the
  // left is then simply unequal.
  EXPECT_EQ(decodeMeasureEvent(measure), Decoded<MeasureEvent>(fullMeasure()));

  // An empty field is left out, and decodes as empty again.
  MeasureEvent sparse;
  // Eight announced vertices but only one in the list, and that one without x. The encoder writes
  // both as they are: it neither corrects the count nor puts in a zero for the coordinate.
  sparse.vertexCount = 8;
  sparse.vertices = {Vertex{std::nullopt, 1.0}};
  EXPECT_EQ(encodeMeasureEvent(sparse),
            (ValueMap{{"type", "measure"},
                      {"Vertex", int32_t{8}},
                      {"VertexList", ValueList{ValueMap{{"y", 1.0}}}}}));
  EXPECT_EQ(decodeMeasureEvent(encodeMeasureEvent(sparse)), Decoded<MeasureEvent>(sparse));

  // The height goes out under "result", and the empty second field, the key a decoder found it
  // under, adds nothing to the map.
  EXPECT_EQ(encodeCalibrationEvent(CalibrationEvent{1234.5, {}}),
            (ValueMap{{"type", "calibration"}, {"result", 1234.5}}));
  // `connected` is written even when false, while the two empty fields for name and serial number
  // are left out.
  EXPECT_EQ(
      encodeCameraStatus(CameraStatus{false, "Camera stopped", {}, {}}),
      (ValueMap{{"type", "camera_status"}, {"connected", false}, {"message", "Camera stopped"}}));
  const CameraStatus up{true, "Camera initialized successfully", "VCAM", "SN1"};
  EXPECT_EQ(encodeCameraStatus(up), (ValueMap{{"type", "camera_status"},
                                              {"connected", true},
                                              {"message", "Camera initialized successfully"},
                                              {"cameraName", "VCAM"},
                                              {"serialNumber", "SN1"}}));
  EXPECT_EQ(decodeCameraStatus(encodeCameraStatus(up)), Decoded<CameraStatus>(up));
}

// Runs a table of maps through decodeMeasureEvent(). A row either decodes and has its fields
// checked, or must fail with an error that names the offending key, so that a bad event can be
// traced from its message alone.
TEST(Events, MeasureEventsOutsideWhatThePluginSends) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    ValueMap event;
    std::string failure;  // a part of the error text; "" when the map decodes
    // Does nothing by default, so the rows that expect a failure can leave it out.
    std::function<void(const MeasureEvent&)> check = [](const MeasureEvent&) {};
  };
  // Most rows have no "type" and some of those still decode, so the decoder does not insist on it.
  // A count must be a whole number that fits 32 bits: 8.5, NaN and 1 << 32 (4294967296, above the
  // largest int32_t, 2147483647) are refused. List positions in the messages start at 0, so
  // "VertexList[1]" is the second vertex.
  const std::vector<Row> rows = {
      {"no keys at all: every field empty", ValueMap{{"type", "measure"}}, "",
       [](const MeasureEvent& m) { EXPECT_EQ(m, MeasureEvent{}); }},
      {"null is absent",
       ValueMap{{"Vertex", nullptr},
                {"VertexList", nullptr},
                {"Width", nullptr},
                {"InROI", nullptr},
                {"ImageFilename", nullptr}},
       "", [](const MeasureEvent& m) { EXPECT_EQ(m, MeasureEvent{}); }},
      {"counts may come as 64-bit integers and whole reals",
       ValueMap{{"Vertex", int64_t{8}}, {"InROI", -0.0}}, "",
       [](const MeasureEvent& m) {
         // A 64-bit 8 fits and is narrowed; -0.0 is a real without a fraction and becomes the
         // integer 0.
         EXPECT_EQ(m.vertexCount, 8);
         EXPECT_EQ(m.inRoi, 0);
       }},
      {"dimensions may come as integers", ValueMap{{"Width", int32_t{200}}, {"Height", int64_t{3}}},
       "",
       [](const MeasureEvent& m) {
         // Integers are widened to double, so the readers of the event see one kind only.
         EXPECT_EQ(m.width, 200.0);
         EXPECT_EQ(m.height, 3.0);
       }},
      {"a count that disagrees with the list is the readers' business",
       ValueMap{{"Vertex", int32_t{8}}, {"VertexList", ValueList{ValueMap{{"x", 1.0}}}}}, "",
       [](const MeasureEvent& m) {
         // Count and list are decoded separately, and a reader must not index `vertices` by
         // `vertexCount`: here that would run past the single element.
         EXPECT_EQ(m.vertexCount, 8);
         EXPECT_EQ(m.vertices.size(), 1u);
       }},
      {"vertex count as text", ValueMap{{"Vertex", "8"}}, "\"Vertex\" holds a string"},
      {"vertex count with a fraction", ValueMap{{"Vertex", 8.5}}, "\"Vertex\""},
      {"vertex count beyond 32 bits", ValueMap{{"Vertex", int64_t{1} << 32}}, "\"Vertex\""},
      {"vertex count NaN", ValueMap{{"Vertex", nan}}, "\"Vertex\""},
      {"in-region flag as a boolean", ValueMap{{"InROI", true}}, "\"InROI\" holds a bool"},
      {"vertex list as a map", ValueMap{{"VertexList", ValueMap{}}}, "\"VertexList\" holds a map"},
      {"a vertex that is no map",
       ValueMap{{"VertexList", ValueList{ValueMap{{"x", 1.0}}, int32_t{5}}}}, "\"VertexList[1]\""},
      {"a coordinate as text", ValueMap{{"VertexList", ValueList{ValueMap{{"x", "1"}}}}},
       "VertexList[0]: \"x\" holds a string"},
      {"width as text", ValueMap{{"Vertex", int32_t{8}}, {"Width", "wide"}},
       "\"Width\" holds a string, not a number"},
      {"image name as a number", ValueMap{{"ImageFilename", int32_t{123}}}, "\"ImageFilename\""},
      {"serial as a number", ValueMap{{"SN", int32_t{1}}}, "\"SN\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decodeMeasureEvent(row.event);
    const std::string failure = failureOf(decoded);
    // Needs a branch of its own: find("") matches at position 0 of any text, so the search below
    // would accept a row that should have decoded but failed.
    if (row.failure.empty()) {
      // Fatal, because std::get on a variant holding the error would throw on the next line.
      ASSERT_EQ(failure, "");
      row.check(std::get<MeasureEvent>(decoded));
    } else {
      // Only a part of the message is compared, which leaves its remaining wording free to change.
      EXPECT_NE(failure.find(row.failure), std::string::npos) << failure;
    }
  }
}

// The decoder tries several keys in an order of its own, skips those that are absent or null, and
// reports which one supplied the height.
TEST(Events, CalibrationHeightsUnderTheirKeysInOrder) {
  struct Row {
    const char* name;
    ValueMap event;
    // Empty when no key supplied a height, which is a successful decode and not an error.
    std::optional<double> height;
    std::string key;      // where the height was found
    std::string failure;  // a part of the error text; "" when the map decodes
  };
  // {"value", 2.0} is written before {"height", 1.0} and still loses, so the decoder's order
  // counts and not the order of writing. A key of the wrong kind ends the search: "high" under
  // "result" fails the event although a usable 3.0 follows under "height".
  const std::vector<Row> rows = {
      {"the plugin's key, integer", {{"result", int32_t{1200}}}, 1200.0, "result", ""},
      {"null falls through", {{"result", nullptr}, {"height", 950.5}}, 950.5, "height", ""},
      {"the first present key wins", {{"value", 2.0}, {"height", 1.0}}, 1.0, "height", ""},
      {"the last key", {{"calibration_result", int64_t{7}}}, 7.0, "calibration_result", ""},
      {"none of the keys", {{"other", 1.0}}, std::nullopt, "", ""},
      {"a text is no height, even with a height behind it",
       {{"result", "high"}, {"height", 3.0}},
       std::nullopt,
       "",
       "\"result\" holds a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decodeCalibrationEvent(row.event);
    const std::string failure = failureOf(decoded);
    if (!row.failure.empty()) {
      EXPECT_NE(failure.find(row.failure), std::string::npos) << failure;
      // A refused map holds no CalibrationEvent, so there is no height or key left to compare.
      continue;
    }
    ASSERT_EQ(failure, "");
    const auto& c = std::get<CalibrationEvent>(decoded);
    EXPECT_EQ(c.height, row.height);
    // With no height found the key is expected to be empty too, so the two fields agree.
    EXPECT_EQ(c.heightKey, row.key);
  }
}

TEST(Events, CameraStatusFieldsOfTheWrongKindFailTheStatus) {
  // Neither the text "false" nor the integer 0 is taken for a boolean. The last three rows carry a
  // valid `connected`, so the failure can only come from the second field.
  const std::vector<std::pair<ValueMap, std::string>> refused = {
      {{{"connected", "false"}}, "\"connected\""},
      {{{"connected", int32_t{0}}}, "\"connected\""},
      {{{"connected", false}, {"message", int32_t{5}}}, "\"message\""},
      {{{"connected", false}, {"cameraName", ValueMap{}}}, "\"cameraName\""},
      {{{"connected", false}, {"serialNumber", 1.5}}, "\"serialNumber\""},
  };
  for (const auto& [event, key] : refused) {
    const std::string failure = failureOf(decodeCameraStatus(event));
    // A map that decoded after all gives "", in which no key is found, so an unexpected success
    // fails here as well.
    EXPECT_NE(failure.find(key), std::string::npos) << failure;
  }
  // Absent and null read as empty.
  EXPECT_EQ(decodeCameraStatus(ValueMap{{"type", "camera_status"}, {"message", nullptr}}),
            Decoded<CameraStatus>(CameraStatus{}));
}

}  // namespace
