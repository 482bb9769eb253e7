// The ruler channel as both of its ends speak it: channel names, methods with
// the kind of argument each takes, event keys and error codes. The plugin's
// dispatcher, the application's client, ruler_console and the benchmarks all
// spell the protocol from here, so a rename cannot leave one end behind.
// Header-only and free of dependencies: the plugin and the application link
// nothing in common but the host. The events as values, with their one
// encoder and decoder, are in events.h.
#pragma once

#include <array>
#include <string_view>

namespace orva_ruler_flow::protocol {

inline constexpr const char* kMethodChannel = "orva_ruler_flow";
inline constexpr const char* kEventChannel = "orva_ruler_flow/events";

// What a method expects as its argument. The plugin refuses anything else
// with the error pair of that kind (see the error codes below).
enum class ArgumentKind {
  kNone,  // the argument is ignored
  kString,
  kBool,
  kDouble,  // an integer is refused: ratios travel as doubles only
};

struct MethodSpec {
  std::string_view name;
  ArgumentKind argument;
};

namespace method {
inline constexpr std::string_view kGetTextureId = "getTextureId";
inline constexpr std::string_view kOpenCamera = "openCamera";
inline constexpr std::string_view kSetCommand = "SetCommand";
inline constexpr std::string_view kSetShowROI = "setShowROI";
inline constexpr std::string_view kSetMeasShow = "setMeasShow";
inline constexpr std::string_view kSetROIratioWidth = "SetROIratioWidth";
inline constexpr std::string_view kSetROIratioHeight = "SetROIratioHeight";
inline constexpr std::string_view kSetMeasROIratioWidth = "SetMeasROIratioWidth";
inline constexpr std::string_view kSetMeasROIratioHeight = "SetMeasROIratioHeight";
inline constexpr std::string_view kGetCurrentImage = "getCurrentImage";
inline constexpr std::string_view kGetCameraInfo = "getCameraInfo";
// How long ago the newest preview frame came: the health check sees a
// silent camera long before the worker's frame wait gives it up.
inline constexpr std::string_view kGetFrameAge = "getFrameAge";
}  // namespace method

// Every method the plugin answers; names are case-exact.
inline constexpr std::array<MethodSpec, 12> kMethods{{
    {method::kGetTextureId, ArgumentKind::kNone},
    {method::kOpenCamera, ArgumentKind::kNone},
    {method::kSetCommand, ArgumentKind::kString},
    {method::kSetShowROI, ArgumentKind::kBool},
    {method::kSetMeasShow, ArgumentKind::kBool},
    {method::kSetROIratioWidth, ArgumentKind::kDouble},
    {method::kSetROIratioHeight, ArgumentKind::kDouble},
    {method::kSetMeasROIratioWidth, ArgumentKind::kDouble},
    {method::kSetMeasROIratioHeight, ArgumentKind::kDouble},
    {method::kGetCurrentImage, ArgumentKind::kNone},
    {method::kGetCameraInfo, ArgumentKind::kNone},
    {method::kGetFrameAge, ArgumentKind::kNone},
}};

constexpr const MethodSpec* findMethod(std::string_view name) {
  for (const MethodSpec& spec : kMethods) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Commands carried by "SetCommand".
namespace command {
inline constexpr std::string_view kMeasure = "Measure";
inline constexpr std::string_view kCalibrate = "Calibrate";
inline constexpr std::string_view kClear = "Clear";
}  // namespace command

// Keys of the events on the event channel and of the camera-info reply.
namespace key {
inline constexpr const char* kType = "type";
inline constexpr const char* kResult = "result";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kVertex = "Vertex";
inline constexpr const char* kVertexList = "VertexList";
inline constexpr const char* kX = "x";
inline constexpr const char* kY = "y";
inline constexpr const char* kLength = "Length";
inline constexpr const char* kWidth = "Width";
inline constexpr const char* kHeight = "Height";
inline constexpr const char* kInROI = "InROI";
inline constexpr const char* kImageFilename = "ImageFilename";
inline constexpr const char* kSN = "SN";
inline constexpr const char* kSerialNumber = "serialNumber";
inline constexpr const char* kCameraName = "cameraName";
inline constexpr const char* kCameraWidth = "width";
inline constexpr const char* kCameraHeight = "height";
inline constexpr const char* kName = "name";
// The "getCurrentImage" reply; its size goes under kCameraWidth/kCameraHeight.
inline constexpr const char* kSuccess = "success";
inline constexpr const char* kError = "error";
inline constexpr const char* kImageData = "imageData";
// The "getFrameAge" reply: milliseconds since the newest frame, absent
// while there is none.
inline constexpr const char* kFrameAgeMs = "frameAgeMs";
// Where a reader looks for a calibration height, in this order. The plugin
// writes it under the first; the application takes it under any of them.
inline constexpr std::array<const char*, 5> kCalibrationHeightKeys{
    kResult, "height", "calibration_height", "value", "calibration_result"};
}  // namespace key

// Values of the "type" key.
namespace event_type {
inline constexpr const char* kCalibration = "calibration";
// Read as a calibration event too; the plugin sends kCalibration.
inline constexpr const char* kCalibrationAlias = "calibrate";
inline constexpr const char* kMeasure = "measure";
inline constexpr const char* kCameraStatus = "camera_status";
}  // namespace event_type

// Error codes of the plugin's answers.
namespace error {
inline constexpr const char* kInvalidArgument = "INVALID_ARGUMENT";
inline constexpr const char* kInitError = "INIT_ERROR";
inline constexpr const char* kInvalidArguments = "Invalid arguments";
// "SetCommand" while the command mailbox is full.
inline constexpr const char* kBusy = "BUSY";
}  // namespace error

}  // namespace orva_ruler_flow::protocol
