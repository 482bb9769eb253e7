// The station-facing class.
#include "ORVA3DRuler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <utility>

#include "orva_guard/entry_guard.h"
#include "orva_ruler/box_measure.h"
#include "orva_ruler/offline_case.h"

using orva::ruler::Camera;
using orva::ruler::Plane;

// State behind the class: setters and frame calls fill it, calibRef replaces the plane, and
// measureMultiple reads it and keeps its inputs for saveOfflineData. The images are cv::Mat
// headers, so copying them shares the pixels.
struct ORVA3DRuler::Impl {
  // Kept as the caller gave them, so that adoptSize can run Camera::fromDevice again once the
  // frame size is known.
  float rawFx = -1, rawFy = -1, rawCx = -1, rawCy = -1;
  Camera cam;
  std::string serial;
  std::filesystem::path folder;  // of the reference file and the offline cases
  Plane plane;
  int productType = 0;
  float filterWeight = 0.0f;
  cv::Rect calibrationRoi, effectiveRoi;
  cv::Mat calibDepth;      // frame of the next calibRef
  cv::Mat referenceDepth;  // frame of the last successful calibRef
  std::vector<cv::Mat> colors, depths;
  // Inputs of the last measurement, for saveOfflineData.
  std::vector<cv::Mat> lastColors, lastDepths;
  orva::ruler::Thresholds lastThresholds;
  cv::Rect lastRegion;
  bool measured = false;

  std::string referencePath() const {
    return (folder / orva::ruler::referenceFileName(serial)).string();
  }

  // A camera model that did not tell its frame size takes the size of the
  // frames it delivers.
  void adoptSize(const cv::Mat& depth) {
    // Acts only while the size is unknown. Once adopted, the size stays, and fitPlane rejects
    // later frames of another size.
    if ((cam.width <= 0 || cam.height <= 0) && !depth.empty())
      cam = Camera::fromDevice(rawFx, rawFy, rawCx, rawCy, depth.cols, depth.rows);
  }
};

ORVA3DRuler::ORVA3DRuler(float fx, float fy, float cx, float cy, int width, int height,
                         std::string serialNumber, bool /*reserved*/, std::string folder)
    : impl_(std::make_unique<Impl>()) {
  impl_->rawFx = fx, impl_->rawFy = fy, impl_->rawCx = cx, impl_->rawCy = cy;
  impl_->cam = Camera::fromDevice(fx, fy, cx, cy, width, height);
  impl_->serial = std::move(serialNumber);
  impl_->folder = std::move(folder);
  // Comes last because the path is built from folder and serial. loadReference changes the plane
  // only on success, so a camera without a reference file simply starts uncalibrated.
  orva::ruler::loadReference(impl_->referencePath(), impl_->plane);
}

// The copy gets its own Impl, so later settings do not affect the other object, though both share
// pixel data until one of them receives new frames.
ORVA3DRuler::ORVA3DRuler(const ORVA3DRuler& other)
    : result(other.result), impl_(std::make_unique<Impl>(*other.impl_)) {}

ORVA3DRuler& ORVA3DRuler::operator=(const ORVA3DRuler& other) {
  if (this != &other) {
    result = other.result;
    impl_ = std::make_unique<Impl>(*other.impl_);
  }
  return *this;
}

// Defined here because deleting Impl through the unique_ptr needs its complete type.
ORVA3DRuler::~ORVA3DRuler() = default;

namespace {

// Every exported operation answers through the guard: the worker judges the
// result record and the return values, and must never see an exception.
template <typename Body>
int guardedOp(const char* op, Body&& body) noexcept {
  return orva::guard::guarded("ORVA3DRuler", op, -1, std::forward<Body>(body));
}

}  // namespace

int ORVA3DRuler::setProductType(int productType) {
  return guardedOp("setProductType", [&] {
    impl_->productType = productType;
    return 0;
  });
}

int ORVA3DRuler::setFilterWeight(float weight) {
  return guardedOp("setFilterWeight", [&] {
    // The finite test must come first, as std::clamp would let NaN through. 1.7 becomes 1, while
    // infinity becomes 0.
    impl_->filterWeight = std::isfinite(weight) ? std::clamp(weight, 0.0f, 1.0f) : 0.0f;
    return 0;
  });
}

int ORVA3DRuler::setCalibrationRoI(cv::Rect roi) {
  return guardedOp("setCalibrationRoI", [&] {
    // Stored as given; fitPlane clips it to the image at calibration, when the frame size is
    // known.
    impl_->calibrationRoi = roi;
    return 0;
  });
}

int ORVA3DRuler::setEffectiveRegionInArea(cv::Rect roi) {
  return guardedOp("setEffectiveRegionInArea", [&] {
    impl_->effectiveRoi = roi;
    return 0;
  });
}

int ORVA3DRuler::getCameraFrame(cv::Mat /*color*/, cv::Mat depth, cv::Mat /*unused*/) {
  return guardedOp("getCameraFrame", [&] {
    // Shares the caller's pixels, with no copy made. An empty frame also replaces the earlier one,
    // so a following calibRef fails.
    impl_->calibDepth = depth;
    return depth.empty() ? -1 : 0;
  });
}

int ORVA3DRuler::calibRef(float& height, float /*reserved*/) {
  return guardedOp("calibRef", [&] {
    Impl& d = *impl_;
    d.adoptSize(d.calibDepth);
    // The fit goes into a local plane, so a failed calibration keeps the old plane, reference
    // frame and height.
    Plane p;
    if (!orva::ruler::fitPlane(d.calibDepth, d.calibrationRoi, d.cam, p)) return -1;
    d.plane = p;
    // A deep copy, because the caller may reuse the buffer behind calibDepth before
    // saveOfflineData writes it.
    d.referenceDepth = d.calibDepth.clone();
    // With a unit normal, c is the distance from the camera to the plane, in depth units.
    height = static_cast<float>(p.c);
    orva::ruler::saveReference(d.referencePath(), p, d.cam);
    return 0;
  });
}

int ORVA3DRuler::getCameraMultipleFrame(std::vector<cv::Mat> colors, std::vector<cv::Mat> depths) {
  return guardedOp("getCameraMultipleFrame", [&] {
    // The frames stay until the next call or stop(), so one set can be measured again with other
    // thresholds.
    impl_->colors = std::move(colors);
    impl_->depths = std::move(depths);
    return 0;
  });
}

int ORVA3DRuler::measureMultiple(float lengthThreshold, float widthThreshold,
                                 float heightThreshold) {
  // A failed call leaves an empty record, never the previous box.
  result = ORVA3DRulerResult{};
  return guardedOp("measureMultiple", [&] {
    Impl& d = *impl_;
    // Must run before the camera is copied into the input below, otherwise the measurement would
    // get a camera without a size.
    if (!d.depths.empty()) d.adoptSize(d.depths.front());
    orva::ruler::MeasureInput in;
    in.colors = d.colors;
    in.depths = d.depths;
    in.cam = d.cam;
    in.plane = d.plane;
    in.region = d.effectiveRoi;
    in.thresholds = {lengthThreshold, widthThreshold, heightThreshold};
    in.filterWeight = d.filterWeight;
    const orva::ruler::Measurement m = orva::ruler::measureFrames(in);
    // Filled locally and moved into result near the end, so an exception on the way leaves the
    // empty record set above.
    ORVA3DRulerResult r;
    r.vertexList = m.vertices;
    r.length = m.length;
    r.width = m.width;
    r.height = m.height;
    r.inROI = m.inRoi;
    r.accepted = m.accepted;
    r.spread = m.spread;
    // The inputs are kept for rejected measurements too, so that a failing case can be saved and
    // replayed.
    d.lastColors = d.colors;
    d.lastDepths = d.depths;
    d.lastThresholds = in.thresholds;
    d.lastRegion = d.effectiveRoi;
    d.measured = true;
    result = std::move(r);
    // Success needs both an accepted box and a position inside the region. On -1 from here the
    // record is still filled, so the caller can see what was measured.
    return m.accepted && m.inRoi ? 0 : -1;
  });
}

int ORVA3DRuler::saveOfflineData() {
  return guardedOp("saveOfflineData", [&] {
    Impl& d = *impl_;
    if (!d.measured) return -1;
    orva::ruler::OfflineCase c;
    c.cam = d.cam;
    c.serial = d.serial;
    c.calibrationRoi = d.calibrationRoi;
    c.effectiveRoi = d.lastRegion;
    c.thresholds = d.lastThresholds;
    c.filterWeight = d.filterWeight;
    c.plane = d.plane;
    if (!d.referenceDepth.empty()) c.references.push_back(d.referenceDepth);
    // Depth frames must be 16-bit single channel, which PNG stores without loss; one frame of
    // another type stops the save before anything is written.
    for (const auto& m : d.lastDepths)
      if (m.empty() || m.type() != CV_16UC1) return -1;
    c.depths = d.lastDepths;
    if (d.lastColors.size() == d.lastDepths.size()) c.colors = d.lastColors;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::filesystem::path cases = d.folder / "OfflineData";
    std::filesystem::path dir = cases / std::to_string(ms);
    // Two saves in the same millisecond must not mix their frames in one folder. If 5000 and
    // 5000_1 exist, the loop ends at 5000_2. writeOfflineCase creates the missing parent folders.
    for (int i = 1; std::filesystem::exists(dir); ++i)
      dir = cases / (std::to_string(ms) + "_" + std::to_string(i));
    return orva::ruler::writeOfflineCase(dir.string(), c) ? 0 : -1;
  });
}

// Drops the queued frames only. Plane, settings and the inputs of the last measurement remain, so
// saveOfflineData still works afterwards.
int ORVA3DRuler::stop() {
  return guardedOp("stop", [&] {
    impl_->colors.clear();
    impl_->depths.clear();
    impl_->calibDepth.release();
    return 0;
  });
}
