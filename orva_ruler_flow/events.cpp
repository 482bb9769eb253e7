/*
 * Translates the plugin's events between the host's key/value maps and plain structs. Each decoder
 * runs its field readers inside decode(); the first reader that meets a value it cannot take
 * throws Refused, which comes back as a DecodeError in place of a half-filled struct. The readers
 * look keys up through present(), so absent and null both end as an empty field. The encoders
 * write optional fields through put(), which skips empty ones.
 */
#include "events.h"

#include <cmath>
#include <limits>

#include "protocol.h"

namespace orva_ruler_flow {

namespace {

using orva::host::Value;
using orva::host::ValueList;
using orva::host::ValueMap;
namespace key = protocol::key;

// Thrown inside a decoder and turned into its DecodeError at the top, so
// that each field reads as one line.
struct Refused {
  std::string message;
};

[[noreturn]] void refuse(std::string_view where, const Value& value, const char* wanted) {
  throw Refused{"\"" + std::string(where) + "\" holds a " + orva::host::kindName(value.kind()) +
                ", not " + wanted};
}

// The value under `name`, or nullptr when it is absent or null.
const Value* present(const ValueMap& map, std::string_view name) {
  const Value* v = map.find(name);
  return v && !v->isNull() ? v : nullptr;
}

std::optional<double> number(const ValueMap& map, std::string_view name) {
  const Value* v = present(map, name);
  if (!v) return std::nullopt;
  if (const auto* d = v->getIf<double>()) return *d;
  if (const auto* i = v->getIf<int32_t>()) return static_cast<double>(*i);
  if (const auto* l = v->getIf<int64_t>()) return static_cast<double>(*l);
  refuse(name, *v, "a number");
}

// A double counts as whole when it has no fraction: 3.0 gives 3, while 3.5 and 2147483648.0 are
// refused.
std::optional<int32_t> whole(const ValueMap& map, std::string_view name) {
  const Value* v = present(map, name);
  if (!v) return std::nullopt;
  if (const auto* i = v->getIf<int32_t>()) return *i;
  // Both limits fit a double exactly, so the range test has no rounding at its edges.
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  double d = 0.0;
  if (const auto* l = v->getIf<int64_t>()) {
    // Compared in 64 bits before narrowing, since the cast would turn a larger value into a
    // plausible wrong count.
    if (*l < INT32_MIN || *l > INT32_MAX) refuse(name, *v, "a whole number within 32 bits");
    return static_cast<int32_t>(*l);
  } else if (const auto* real = v->getIf<double>()) {
    d = *real;
  } else {
    refuse(name, *v, "a whole number");
  }
  // NaN fails the comparisons, so it is refused here too.
  if (!(d >= kMin && d <= kMax) || std::trunc(d) != d) {
    refuse(name, *v, "a whole number within 32 bits");
  }
  return static_cast<int32_t>(d);
}

std::optional<bool> flag(const ValueMap& map, std::string_view name) {
  const Value* v = present(map, name);
  if (!v) return std::nullopt;
  if (const auto* b = v->getIf<bool>()) return *b;
  refuse(name, *v, "a boolean");
}

std::optional<std::string> text(const ValueMap& map, std::string_view name) {
  const Value* v = present(map, name);
  if (!v) return std::nullopt;
  if (const auto* s = v->getIf<std::string>()) return *s;
  refuse(name, *v, "a string");
}

std::vector<Vertex> vertices(const ValueMap& map) {
  std::vector<Vertex> out;
  const Value* v = present(map, key::kVertexList);
  if (!v) return out;
  const auto* list = v->getIf<ValueList>();
  if (!list) refuse(key::kVertexList, *v, "a list");
  out.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    // An entry that is not a map fails the whole event instead of being skipped, so positions in
    // the result match the list. A map without x or y still yields a vertex, with that coordinate
    // empty.
    const auto* point = (*list)[i].getIf<ValueMap>();
    if (!point) {
      refuse(std::string(key::kVertexList) + "[" + std::to_string(i) + "]", (*list)[i], "a map");
    }
    try {
      out.push_back(Vertex{number(*point, key::kX), number(*point, key::kY)});
    } catch (Refused& r) {
      // Caught by reference, so the bare throw passes on this same object with the longer message;
      // a bad coordinate in the third entry is reported with index [2] in front.
      r.message = std::string(key::kVertexList) + "[" + std::to_string(i) + "]: " + r.message;
      throw;
    }
  }
  return out;
}

// Only Refused becomes a DecodeError; other exceptions, such as std::bad_alloc, pass through to
// the caller.
template <class T, class Read>
Decoded<T> decode(Read read) {
  try {
    return read();
  } catch (Refused& r) {
    return DecodeError{std::move(r.message)};
  }
}

template <class T>
void put(ValueMap& map, const char* name, const std::optional<T>& field) {
  // Tests presence, not truth: a field holding false or 0 is still written.
  if (field) map.insert_or_assign(name, Value(*field));
}

}  // namespace

Decoded<MeasureEvent> decodeMeasureEvent(const ValueMap& event) {
  return decode<MeasureEvent>([&] {
    MeasureEvent m;
    m.vertexCount = whole(event, key::kVertex);
    m.vertices = vertices(event);
    m.length = number(event, key::kLength);
    m.width = number(event, key::kWidth);
    m.height = number(event, key::kHeight);
    m.inRoi = whole(event, key::kInROI);
    m.imageFilename = text(event, key::kImageFilename);
    m.serialNumber = text(event, key::kSN);
    return m;
  });
}

Decoded<CalibrationEvent> decodeCalibrationEvent(const ValueMap& event) {
  return decode<CalibrationEvent>([&] {
    CalibrationEvent c;
    for (const char* name : key::kCalibrationHeightKeys) {
      // Names are tried in table order and the first number found wins. A non-null value of
      // another kind under an earlier name fails the event, even if a later name holds a number.
      c.height = number(event, name);
      if (c.height) {
        // Views the name in the key table, not in the event, so it does not depend on the map's
        // lifetime.
        c.heightKey = name;
        break;
      }
    }
    return c;
  });
}

Decoded<CameraStatus> decodeCameraStatus(const ValueMap& event) {
  return decode<CameraStatus>([&] {
    CameraStatus s;
    s.connected = flag(event, key::kConnected);
    s.message = text(event, key::kMessage);
    s.cameraName = text(event, key::kCameraName);
    s.serialNumber = text(event, key::kSerialNumber);
    return s;
  });
}

ValueMap encodeMeasureEvent(const MeasureEvent& m) {
  ValueList list;
  list.reserve(m.vertices.size());
  for (const Vertex& v : m.vertices) {
    ValueMap point;
    put(point, key::kX, v.x);
    put(point, key::kY, v.y);
    list.emplace_back(std::move(point));
  }
  ValueMap event;
  // The type plus the eight entries below.
  event.reserve(9);
  event.insert_or_assign(key::kType, protocol::event_type::kMeasure);
  put(event, key::kVertex, m.vertexCount);
  // Written even when empty, unlike the optional fields; decoding gives an empty vector either
  // way.
  event.insert_or_assign(key::kVertexList, std::move(list));
  put(event, key::kLength, m.length);
  put(event, key::kWidth, m.width);
  put(event, key::kHeight, m.height);
  put(event, key::kInROI, m.inRoi);
  put(event, key::kImageFilename, m.imageFilename);
  put(event, key::kSN, m.serialNumber);
  return event;
}

ValueMap encodeCalibrationEvent(const CalibrationEvent& c) {
  ValueMap event;
  event.insert_or_assign(key::kType, protocol::event_type::kCalibration);
  // heightKey is not consulted, so a height decoded from a later name moves to the first one when
  // encoded again.
  put(event, key::kCalibrationHeightKeys.front(), c.height);
  return event;
}

ValueMap encodeCameraStatus(const CameraStatus& s) {
  ValueMap event;
  event.insert_or_assign(key::kType, protocol::event_type::kCameraStatus);
  put(event, key::kConnected, s.connected);
  put(event, key::kMessage, s.message);
  put(event, key::kCameraName, s.cameraName);
  put(event, key::kSerialNumber, s.serialNumber);
  return event;
}

}  // namespace orva_ruler_flow
