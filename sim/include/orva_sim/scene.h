// Synthetic measuring scene: a floor, a camera looking down on it and boxes
// standing on it. Rendered frames are the ground truth for the virtual camera
// and for the measuring benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orva::sim {

struct Box {
  double length_mm = 0.0;  // along floor X when yaw is 0
  double width_mm = 0.0;   // along floor Y when yaw is 0
  double height_mm = 0.0;
  double center_x_mm = 0.0;  // floor coordinates, origin below the camera
  double center_y_mm = 0.0;
  double yaw_deg = 0.0;  // rotation about the vertical axis
  // Shapes of real cartons. The defaults give an ideal box.
  double top_rise_mm =
      0.0;  // overfilled top: rise at the centre, falling smoothly to 0 at the rims
  double edge_radius_mm = 0.0;  // rounded or crushed top edges
  double dark_share = 0.0;      // share of the top face, in patches, that returns no depth
};

// Realistic: structured-light sensor. Stereo: sigma = 2 mm * (Z / 1 m)^2.
enum class Noise { None, Realistic, Stereo };

struct Scene {
  bool connected = true;
  long long unplug_after_frames = -1;  // >= 0: frames stop after that many
  std::string serial = "VCAM0001";
  double camera_height_mm = 1000.0;  // perpendicular height of the optical centre
  double pitch_deg = 0.0;
  double roll_deg = 0.0;
  double hfov_deg = 70.0;
  Noise noise = Noise::Realistic;
  uint32_t seed = 1;
  // Offset of the projector (or the stereo camera's second lens) along the
  // image rows, + towards growing columns; 0: no occlusion shadows.
  double shadow_baseline_mm = 0.0;
  std::vector<Box> boxes;
};

// Throws std::runtime_error with a readable message on a file that cannot be
// read or parsed. Missing keys keep the defaults above.
Scene parseScene(const std::string& yamlText);
Scene loadScene(const std::string& path);

// Pinhole intrinsics shared by depth and colour (depth is registered to
// colour). OpenCV convention: pixel centres at integer coordinates,
// fx = fy = (width / 2) / tan(hfov / 2), cx = (width - 1) / 2,
// cy = (height - 1) / 2.
struct Intrinsics {
  double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
};
Intrinsics intrinsicsFor(const Scene& scene, int width, int height);

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint16_t> depth_mm;  // row-major, Z along the optical axis, 0 = no reading
  std::vector<uint8_t> rgb;        // row-major RGB888, registered to depth
};

// Renders frame number frameIndex of the scene. The noise is a deterministic
// function of (seed, frameIndex), so the same call gives the same frame.
Frame render(const Scene& scene, int width, int height, uint64_t frameIndex);

// Same as render, into `out`, reusing its buffers: a frame loop that keeps
// one Frame allocates nothing per frame.
void renderInto(const Scene& scene, int width, int height, uint64_t frameIndex, Frame& out);

// Camera model: with pitch and roll 0 the optical axis points straight down,
// image columns grow with floor X and image rows grow with floor Y. Pitch
// rotates about the camera's x axis, roll about its y axis. Projects a floor
// point (X, Y, Z up from the floor, mm) to pixel coordinates; returns false
// when the point is behind the camera.
bool projectFloorPoint(const Scene& scene, const Intrinsics& k, double x_mm, double y_mm,
                       double z_mm, double& u, double& v);

}  // namespace orva::sim
