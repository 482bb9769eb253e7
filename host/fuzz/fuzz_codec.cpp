// libFuzzer entry for the channel value decoder. Any input must either decode
// or raise CodecError; a value that decodes must survive an encode/decode
// round trip unchanged at the byte level.
#include <cstdlib>

#include "orva_host/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orva::host;
  Value v;
  try {
    v = decode(data, size);
  } catch (const CodecError&) {
    return 0;
  }
  // Canonical varints are not required on input, so compare the re-encoding
  // with its own decode rather than with the input.
  const Bytes once = encode(v);
  const Bytes twice = encode(decode(once));
  if (once != twice) std::abort();
  return 0;
}
