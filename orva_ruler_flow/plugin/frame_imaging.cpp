// The preview image the worker publishes, read by the host's texture thread,
// by "getCurrentImage" and by the measure-ready handler.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "orva_ruler_flow_plugin.h"

namespace orva_ruler_flow {

using orva::host::Bytes;
using orva::host::ValueMap;

namespace {

// Guards latest_frame and the plugin's pixel_buffer together, and the still
// image encoded from latest_frame.
std::mutex frame_mutex;
cv::Mat latest_frame;
// Counts publishes, so a still can tell which frame it was encoded from.
uint64_t latest_sequence = 0;
// When latest_frame was published.
std::chrono::steady_clock::time_point latest_published{};

// The JPEG of the newest frame encoded so far. Every viewer of the preview
// stream asks for a still ten times a second; as long as no newer frame has
// been published they all get these bytes, so the encoder runs at most once
// per camera frame however many viewers there are.
struct EncodedStill {
  uint64_t sequence = 0;  // 0: nothing encoded yet
  std::shared_ptr<const Bytes> jpeg;
  int32_t width = 0;
  int32_t height = 0;
};
EncodedStill still;

std::atomic<uint64_t> still_encodes{0};

// The texture callback returns with the frame lock held and the host calls
// this once it has copied the pixels, on the same texture thread, so a
// publish can never rewrite the pixels under the host's copy.
void UnlockFrame(void*) { frame_mutex.unlock(); }

}  // namespace

void OrvaRulerFlowPlugin::PublishFrame(const cv::Mat& rgba) {
  std::lock_guard<std::mutex> lock(frame_mutex);
  rgba.copyTo(latest_frame);
  ++latest_sequence;
  latest_published = std::chrono::steady_clock::now();
  pixel_buffer.buffer = latest_frame.data;
  pixel_buffer.width = static_cast<size_t>(latest_frame.cols);
  pixel_buffer.height = static_cast<size_t>(latest_frame.rows);
}

void OrvaRulerFlowPlugin::DropFrame() {
  std::lock_guard<std::mutex> lock(frame_mutex);
  latest_frame.release();
  still = EncodedStill{};
  // The host copies nothing from an empty descriptor and keeps its last copy.
  pixel_buffer.buffer = nullptr;
  pixel_buffer.width = 0;
  pixel_buffer.height = 0;
}

const orva::host::PixelBuffer* OrvaRulerFlowPlugin::CopyPixelBuffer() {
  frame_mutex.lock();
  pixel_buffer.release_callback = &UnlockFrame;
  pixel_buffer.release_context = nullptr;
  return &pixel_buffer;
}

bool OrvaRulerFlowPlugin::MarkFrameIfImagePresent() {
  bool present = false;
  {
    std::lock_guard<std::mutex> lock(frame_mutex);
    present = !latest_frame.empty() && texture_registrar != nullptr;
  }
  // Marked after the frame lock is released: the host's texture thread holds
  // that lock while it copies, and the mark must not wait on it.
  if (present) texture_registrar->MarkTextureFrameAvailable(texture_id);
  return present;
}

ValueMap OrvaRulerFlowPlugin::GetCurrentImage() {
  ValueMap map;
  EncodedStill reply;
  cv::Mat bgr;
  {
    std::lock_guard<std::mutex> lock(frame_mutex);
    if (latest_frame.empty()) {
      map.insert_or_assign(protocol::key::kSuccess, false);
      map.insert_or_assign(protocol::key::kError, "No image available");
      return map;
    }
    if (still.sequence == latest_sequence) {
      reply = still;
    } else {
      // The one copy made under the lock; the encoder works on it after the
      // lock is released, so a publish never waits for an encode.
      if (latest_frame.channels() == 4) {
        cv::cvtColor(latest_frame, bgr, cv::COLOR_RGBA2BGR);
      } else {
        bgr = latest_frame.clone();
      }
      reply.sequence = latest_sequence;
      reply.width = static_cast<int32_t>(latest_frame.cols);
      reply.height = static_cast<int32_t>(latest_frame.rows);
    }
  }
  if (!reply.jpeg) {
    auto jpeg = std::make_shared<Bytes>();
    cv::imencode(".jpg", bgr, *jpeg);
    still_encodes.fetch_add(1, std::memory_order_relaxed);
    reply.jpeg = std::move(jpeg);
    std::lock_guard<std::mutex> lock(frame_mutex);
    // Two callers on different threads may both have encoded; the newer
    // frame's still is the one to keep.
    if (reply.sequence > still.sequence) still = reply;
  }
  map.insert_or_assign(protocol::key::kSuccess, true);
  map.insert_or_assign(protocol::key::kImageData, *reply.jpeg);
  map.insert_or_assign(protocol::key::kCameraWidth, reply.width);
  map.insert_or_assign(protocol::key::kCameraHeight, reply.height);
  return map;
}

ValueMap OrvaRulerFlowPlugin::GetFrameAge() {
  ValueMap map;
  std::lock_guard<std::mutex> lock(frame_mutex);
  if (latest_frame.empty()) return map;
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - latest_published);
  map.insert_or_assign(protocol::key::kFrameAgeMs, static_cast<int64_t>(age.count()));
  return map;
}

uint64_t OrvaRulerFlowPlugin::StillEncodeCount() { return still_encodes.load(); }

}  // namespace orva_ruler_flow
