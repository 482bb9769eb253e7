// The preview image the worker publishes, read by the host's texture thread,
// by "getCurrentImage" and by the measure-ready handler.
#include <mutex>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "orva_ruler_flow_plugin.h"

namespace orva_ruler_flow {

using orva::host::Bytes;
using orva::host::ValueMap;

namespace {

// Guards latest_frame and the plugin's pixel_buffer together.
std::mutex frame_mutex;
cv::Mat latest_frame;

// The texture callback returns with the frame lock held and the host calls
// this once it has copied the pixels, on the same texture thread, so a
// publish can never rewrite the pixels under the host's copy.
void UnlockFrame(void*) { frame_mutex.unlock(); }

}  // namespace

void OrvaRulerFlowPlugin::PublishFrame(const cv::Mat& rgba) {
  std::lock_guard<std::mutex> lock(frame_mutex);
  rgba.copyTo(latest_frame);
  pixel_buffer.buffer = latest_frame.data;
  pixel_buffer.width = static_cast<size_t>(latest_frame.cols);
  pixel_buffer.height = static_cast<size_t>(latest_frame.rows);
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
  std::lock_guard<std::mutex> lock(frame_mutex);
  ValueMap map;
  if (latest_frame.empty()) {
    map.insert_or_assign("success", false);
    map.insert_or_assign("error", "No image available");
    return map;
  }
  cv::Mat bgr;
  if (latest_frame.channels() == 4) {
    cv::cvtColor(latest_frame, bgr, cv::COLOR_RGBA2BGR);
  } else {
    bgr = latest_frame.clone();
  }
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", bgr, jpeg);
  map.insert_or_assign("success", true);
  map.insert_or_assign("imageData", Bytes(jpeg.begin(), jpeg.end()));
  map.insert_or_assign("width", static_cast<int32_t>(latest_frame.cols));
  map.insert_or_assign("height", static_cast<int32_t>(latest_frame.rows));
  return map;
}

}  // namespace orva_ruler_flow
