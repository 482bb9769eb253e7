// The plugin's events as plain values: one encoder the plugin builds each
// event with, and one decoder every reader in the application takes it
// apart with, both spelled from protocol.h. A reader applies its own rule
// (how many vertices it wants, whether InROI matters) to the decoded value,
// never to the map.
//
// Reading rules, the same for every event:
// - a key that is absent or holds null leaves its field empty; what an empty
//   field means is the reader's rule;
// - a present value of the wrong kind fails the whole event, naming the key;
// - a number may come as a 32- or 64-bit integer or as a double; a count or
//   a flag must hold a whole number that fits 32 bits;
// - "type" is not checked (the caller dispatched on it), and keys the event
//   does not name are ignored.
// The encoders leave an empty field out, so a test can build an event with
// a key missing exactly as the plugin's own code would send it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_host/value.h"

namespace orva_ruler_flow {

// Why an event could not be read.
struct DecodeError {
  std::string message;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::variant<T, DecodeError>;

// One entry of "VertexList", in image pixels.
struct Vertex {
  std::optional<double> x;
  std::optional<double> y;
  friend bool operator==(const Vertex&, const Vertex&) = default;
};

// "measure": the box the plugin found, or the last failed attempt.
struct MeasureEvent {
  std::optional<int32_t> vertexCount;  // "Vertex"
  std::vector<Vertex> vertices;        // "VertexList"; empty when absent
  // Millimetres.
  std::optional<double> length;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<int32_t> inRoi;  // 1 when the box lies inside the measurement region
  std::optional<std::string> imageFilename;
  std::optional<std::string> serialNumber;  // the camera's, "SN"
  friend bool operator==(const MeasureEvent&, const MeasureEvent&) = default;
};

// "calibration": the camera's height above the floor, in millimetres.
struct CalibrationEvent {
  std::optional<double> height;
  // Decoding only: which of protocol::key::kCalibrationHeightKeys held the
  // height; empty when none did. The encoder always writes the first.
  std::string_view heightKey;
  friend bool operator==(const CalibrationEvent&, const CalibrationEvent&) = default;
};

// "camera_status".
struct CameraStatus {
  std::optional<bool> connected;
  std::optional<std::string> message;
  std::optional<std::string> cameraName;    // only once the camera came up
  std::optional<std::string> serialNumber;  // only once the camera came up
  friend bool operator==(const CameraStatus&, const CameraStatus&) = default;
};

Decoded<MeasureEvent> decodeMeasureEvent(const orva::host::ValueMap& event);
Decoded<CalibrationEvent> decodeCalibrationEvent(const orva::host::ValueMap& event);
Decoded<CameraStatus> decodeCameraStatus(const orva::host::ValueMap& event);

// Each with its "type" first and its keys in the order the channel has
// always carried them.
orva::host::ValueMap encodeMeasureEvent(const MeasureEvent& event);
orva::host::ValueMap encodeCalibrationEvent(const CalibrationEvent& event);
orva::host::ValueMap encodeCameraStatus(const CameraStatus& status);

}  // namespace orva_ruler_flow
