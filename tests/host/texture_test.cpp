/*
 * Checks how the host copies pixel buffers from a texture that a plugin registers. Marking a frame
 * available makes the host call the descriptor callback, copy the pixels and call the release
 * callback, after which the copy can be read as the latest frame. FakeCamera changes the fill byte
 * at each stage, so a copy made at the wrong moment shows in the result.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include "loop_fixture.h"
#include "orva_host/plugin_api.h"

using namespace orva::host;

namespace {

// Mimics the camera plugin: the descriptor callback takes the frame lock and
// the release callback gives it back. The pixels are only valid between the
// two; outside that window the "worker" scribbles over them.
struct FakeCamera {
  static constexpr size_t kW = 4, kH = 3;
  std::mutex frameLock;
  std::vector<uint8_t> pixels = std::vector<uint8_t>(kW * kH * 4, 0xCC);
  // A member, because the host reads it through the returned pointer after onCopy has returned.
  PixelBuffer descriptor{};
  std::atomic<int> callbacks{0}, releases{0};
  std::atomic<bool> inCallback{false};
  std::chrono::milliseconds hold{0};
  bool nullBuffer = false;

  const PixelBuffer* onCopy(size_t, size_t) {
    // Left locked on return and unlocked in release(). A std::mutex must be unlocked by the thread
    // that locked it, so both callbacks have to run on one thread.
    frameLock.lock();
    inCallback = true;
    ++callbacks;
    std::fill(pixels.begin(), pixels.end(), uint8_t(0xAA));
    descriptor = {nullBuffer ? nullptr : pixels.data(), kW, kH, &FakeCamera::release, this};
    return &descriptor;
  }
  static void release(void* ctx) {
    auto* self = static_cast<FakeCamera*>(ctx);
    std::this_thread::sleep_for(self->hold);
    // Overwritten while the lock is still held, so a host that copied late would read 0xBB.
    std::fill(self->pixels.begin(), self->pixels.end(), uint8_t(0xBB));
    ++self->releases;
    self->inCallback = false;
    self->frameLock.unlock();
  }
};

class Texture : public LoopTest {
 protected:
  FakeCamera camera;
  PixelBufferTexture texture{[this](size_t w, size_t h) { return camera.onCopy(w, h); }};
  TextureRegistrar& registrar() {
    return *PluginRegistrar::ForHandle(host->registrar()).GetTextureRegistrar();
  }
};

TEST_F(Texture, CopyHappensBetweenDescriptorAndReleaseCallbacks) {
  const int64_t id = registrar().RegisterTexture(&texture);
  ASSERT_GT(id, 0);
  EXPECT_FALSE(host->latestTextureFrame(id).has_value());
  ASSERT_TRUE(registrar().MarkTextureFrameAvailable(id));
  ASSERT_TRUE(runUntil([&] { return host->latestTextureFrame(id).has_value(); }));
  const TextureFrame frame = *host->latestTextureFrame(id);
  EXPECT_EQ(frame.width, FakeCamera::kW);
  EXPECT_EQ(frame.height, FakeCamera::kH);
  // 0xAA exists only between the two callbacks: 0xCC before, 0xBB after.
  EXPECT_EQ(frame.pixels, std::vector<uint8_t>(FakeCamera::kW * FakeCamera::kH * 4, 0xAA));
  EXPECT_EQ(camera.callbacks.load(), 1);
  EXPECT_EQ(camera.releases.load(), 1);
  EXPECT_TRUE(registrar().UnregisterTexture(id));
  EXPECT_FALSE(registrar().MarkTextureFrameAvailable(id));
}

TEST_F(Texture, EmptyDescriptorIsReleasedButNotCopied) {
  camera.nullBuffer = true;
  const int64_t id = registrar().RegisterTexture(&texture);
  registrar().MarkTextureFrameAvailable(id);
  // onCopy took the lock even for a null buffer, so a skipped release would leave it locked for
  // good.
  ASSERT_TRUE(runUntil([&] { return camera.releases.load() == 1; }));
  EXPECT_FALSE(host->latestTextureFrame(id).has_value());
  registrar().UnregisterTexture(id);
}

TEST_F(Texture, UnregisterWaitsForACallbackInProgress) {
  camera.hold = std::chrono::milliseconds(50);
  const int64_t id = registrar().RegisterTexture(&texture);
  registrar().MarkTextureFrameAvailable(id);
  // The loop runs on this thread, so seeing the flag set here means the callback is running on
  // another one. The 50 ms hold keeps it there while the texture is unregistered.
  ASSERT_TRUE(runUntil([&] { return camera.inCallback.load(); }));
  ASSERT_TRUE(registrar().UnregisterTexture(id));
  EXPECT_FALSE(camera.inCallback.load());
  EXPECT_EQ(camera.releases.load(), 1);
}

TEST(TextureOff, RegistrarOffersNoTexturesWhenDisabled) {
  boost::asio::io_context io;
  Host host(io, HostOptions{.textures = false});
  EXPECT_EQ(orva_registrar_texture_registrar(host.registrar()), nullptr);
  EXPECT_EQ(PluginRegistrar::ForHandle(host.registrar()).GetTextureRegistrar(), nullptr);
}

}  // namespace
