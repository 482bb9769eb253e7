// Reading the scene file. The file comes from whoever sets up a test or a
// demo, so every key is checked and a mistake is reported with its key and
// line instead of silently rendering a different scene.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

#include "orva_sim/scene.h"

namespace orva::sim {
namespace {

[[noreturn]] void fail(const YAML::Node& node, const std::string& what) {
  std::ostringstream msg;
  msg << "scene: " << what;
  if (node.IsDefined() && node.Mark().line >= 0) {
    msg << " (line " << node.Mark().line + 1 << ")";
  }
  throw std::runtime_error(msg.str());
}

template <typename T>
T scalar(const YAML::Node& node, const std::string& key, const char* kind) {
  // Lists, mappings and nulls are turned away before the conversion, because the message below
  // quotes the scalar's text and they have none to quote.
  if (!node.IsScalar()) fail(node, "'" + key + "' must be " + kind);
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    fail(node, "'" + key + "' must be " + kind + ", got '" + node.Scalar() + "'");
  }
}

double number(const YAML::Node& node, const std::string& key) {
  const double v = scalar<double>(node, key, "a number");
  // YAML can spell .nan and .inf, which convert to double without error. NaN has to stop here:
  // comparisons with it are false, so it would slip through range checks such as s[0] <= 0.0.
  if (!std::isfinite(v)) fail(node, "'" + key + "' must be finite");
  return v;
}

std::vector<double> numbers(const YAML::Node& node, const std::string& key, size_t count) {
  // The exact length is required up front, so callers can index the result without checking its
  // size again.
  if (!node.IsSequence() || node.size() != count) {
    fail(node, "'" + key + "' must be a list of " + std::to_string(count) + " numbers");
  }
  std::vector<double> out;
  for (size_t i = 0; i < count; ++i) out.push_back(number(node[i], key));
  return out;
}

// Keys that are absent leave the defaults of Box in place; size_mm is the one key that must be
// given. The index counts from 0 and serves the messages, as in "boxes[0].size_mm".
Box parseBox(const YAML::Node& node, size_t index) {
  const std::string where = "boxes[" + std::to_string(index) + "]";
  if (!node.IsMap()) fail(node, where + " must be a mapping");
  Box box;
  bool haveSize = false;
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    const YAML::Node& value = kv.second;
    if (key == "size_mm") {
      const auto s = numbers(value, where + ".size_mm", 3);
      if (s[0] <= 0.0 || s[1] <= 0.0 || s[2] <= 0.0) {
        fail(value, where + ".size_mm: every dimension must be > 0");
      }
      box.length_mm = s[0];
      box.width_mm = s[1];
      box.height_mm = s[2];
      haveSize = true;
    } else if (key == "center_mm") {
      const auto c = numbers(value, where + ".center_mm", 2);
      box.center_x_mm = c[0];
      box.center_y_mm = c[1];
    } else if (key == "yaw_deg") {
      box.yaw_deg = number(value, where + ".yaw_deg");
    } else if (key == "top_rise_mm") {
      box.top_rise_mm = number(value, where + ".top_rise_mm");
      if (box.top_rise_mm < 0.0) fail(value, where + ".top_rise_mm must be >= 0");
    } else if (key == "edge_radius_mm") {
      box.edge_radius_mm = number(value, where + ".edge_radius_mm");
      if (box.edge_radius_mm < 0.0) fail(value, where + ".edge_radius_mm must be >= 0");
    } else if (key == "dark_share") {
      box.dark_share = number(value, where + ".dark_share");
      if (box.dark_share < 0.0 || box.dark_share > 0.9) {
        fail(value, where + ".dark_share must be within 0..0.9");
      }
    } else {
      fail(kv.first, "unknown key '" + key + "' in " + where);
    }
  }
  // These checks wait until the whole mapping is read, because keys come in any order and
  // edge_radius_mm may stand before size_mm. With sides 300, 200 and 40, a radius of 20 passes,
  // since 40 is not greater than 40, while 20.5 gives 41 and is refused.
  if (!haveSize) fail(node, where + " needs size_mm");
  // A radius beyond half the smallest side would round the top away.
  if (2.0 * box.edge_radius_mm > std::min({box.length_mm, box.width_mm, box.height_mm})) {
    fail(node, where + ".edge_radius_mm must be at most half the smallest side");
  }
  return box;
}

}  // namespace

// Starts from a default Scene and overwrites what the file names. The first mistake throws, so the
// caller gets a fully checked scene or none at all.
Scene parseScene(const std::string& yamlText) {
  YAML::Node root;
  try {
    root = YAML::Load(yamlText);
  } catch (const YAML::Exception& e) {
    // A syntax error leaves no node to pass to fail(), so the message is put together from the
    // exception's own mark, again counted from 1.
    throw std::runtime_error("scene: not valid YAML: " + e.msg + " (line " +
                             std::to_string(e.mark.line + 1) + ")");
  }
  Scene scene;
  if (root.IsNull()) return scene;  // an empty file is the default scene
  if (!root.IsMap()) fail(root, "the file must be a mapping of keys");

  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) fail(kv.first, "keys must be plain names");
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (key == "connected") {
      scene.connected = scalar<bool>(v, key, "true or false");
    } else if (key == "unplug_after_frames") {
      scene.unplug_after_frames = scalar<long long>(v, key, "an integer");
    } else if (key == "serial") {
      // Read as text, so a serial of digits such as 0012 keeps its leading zeros. The length is
      // counted in bytes, and a letter outside ASCII takes more than one.
      scene.serial = scalar<std::string>(v, key, "text");
      // The device hands the serial out through a 16-byte buffer that ends
      // with a zero, so longer or empty serials could not be read back.
      if (scene.serial.empty() || scene.serial.size() > 15) {
        fail(v, "'serial' must be 1 to 15 characters");
      }
    } else if (key == "camera_height_mm") {
      scene.camera_height_mm = number(v, key);
      if (scene.camera_height_mm <= 0.0) fail(v, "'camera_height_mm' must be > 0");
    } else if (key == "tilt_deg") {
      const auto t = numbers(v, key, 2);
      if (std::abs(t[0]) >= 80.0 || std::abs(t[1]) >= 80.0) {
        fail(v, "'tilt_deg' angles must be within (-80, 80)");
      }
      // The list order is pitch first, then roll.
      scene.pitch_deg = t[0];
      scene.roll_deg = t[1];
    } else if (key == "hfov_deg") {
      scene.hfov_deg = number(v, key);
      if (scene.hfov_deg <= 1.0 || scene.hfov_deg >= 170.0) {
        fail(v, "'hfov_deg' must be within (1, 170)");
      }
    } else if (key == "noise") {
      const auto n = scalar<std::string>(v, key, "none, realistic or stereo");
      if (n == "none") {
        scene.noise = Noise::None;
      } else if (n == "realistic") {
        scene.noise = Noise::Realistic;
      } else if (n == "stereo") {
        scene.noise = Noise::Stereo;
      } else {
        fail(v, "'noise' must be none, realistic or stereo, got '" + n + "'");
      }
    } else if (key == "shadow_baseline_mm") {
      scene.shadow_baseline_mm = number(v, key);
      // The sign is kept, so the limit applies to the magnitude, and both ends, -500 and 500, are
      // accepted.
      if (std::abs(scene.shadow_baseline_mm) > 500.0) {
        fail(v, "'shadow_baseline_mm' must be within -500..500");
      }
    } else if (key == "seed") {
      // Read as a 64-bit value so that the range check sees the number as written. The cast alone
      // would turn 4294967296 into 0 and -1 into 4294967295.
      const long long s = scalar<long long>(v, key, "an integer");
      if (s < 0 || s > 0xFFFFFFFFLL) fail(v, "'seed' must be within 0..4294967295");
      scene.seed = static_cast<uint32_t>(s);
    } else if (key == "boxes") {
      // A "boxes:" key with nothing after it parses as null and adds no boxes, so a user can
      // comment out all the entries beneath it.
      if (v.IsNull()) continue;
      if (!v.IsSequence()) fail(v, "'boxes' must be a list");
      for (size_t i = 0; i < v.size(); ++i) scene.boxes.push_back(parseBox(v[i], i));
    } else {
      // Passing the key's node makes the reported line that of the misspelt name, even when its
      // value starts further down.
      fail(kv.first, "unknown key '" + key + "'");
    }
  }
  return scene;
}

Scene loadScene(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("scene: cannot open '" + path + "'");
  std::ostringstream text;
  // For an empty file this insertion sets the fail bit on text, not on in. The check below looks
  // at in, so an empty file still reaches parseScene and gives the default scene.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("scene: cannot read '" + path + "'");
  try {
    return parseScene(text.str());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " in '" + path + "'");
  }
}

}  // namespace orva::sim
