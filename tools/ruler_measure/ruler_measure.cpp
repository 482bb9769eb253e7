// ruler_measure CASE_DIR: measures an offline case again and prints one JSON
// object on standard output. Exit status 0 when the case was read (whatever
// the measurement gave), 2 on a usage error or an unreadable case.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "orva_ruler/offline_case.h"

namespace {

// JSON has no spelling for NaN or infinity, so they become null. Finite values are rounded to
// three decimals: 12.34567 gives 12.346.
std::string num(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned, bytes of 0x80 and above are not mistaken for control characters, so UTF-8
  // text passes through unchanged.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ruler_measure CASE_DIR\n");
    return 2;
  }
  orva::ruler::OfflineCase c;
  std::string error;
  if (!orva::ruler::readOfflineCase(argv[1], c, &error)) {
    std::fprintf(stderr, "ruler_measure: %s\n", error.c_str());
    return 2;
  }
  // The clock starts after the case is read, so the reported milliseconds cover the measurement
  // alone.
  const auto t0 = std::chrono::steady_clock::now();
  const orva::ruler::Measurement m = orva::ruler::measureOfflineCase(c);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  std::string out = "{\"length\": " + num(m.length) + ", \"width\": " + num(m.width) +
                    ", \"height\": " + num(m.height) + ", \"inRoi\": " + std::to_string(m.inRoi) +
                    ", \"vertices\": [";
  for (size_t i = 0; i < m.vertices.size(); ++i) {
    // The comma goes before each vertex but the first; without vertices the array prints as [].
    if (i) out += ", ";
    out += "[" + num(m.vertices[i].x) + ", " + num(m.vertices[i].y) + "]";
  }
  // A measurement that was not accepted is printed the same way, with its reason, and still exits
  // with 0.
  out += "], \"accepted\": " + std::to_string(m.accepted) +
         ", \"reason\": " + jsonString(m.reason) + ", \"milliseconds\": " + num(ms) + "}";
  std::printf("%s\n", out.c_str());
  return 0;
}
