// What the application's parts share for the life of the process: the loop,
// the ruler channel client, the controller registry, the station folder and
// the event hub. main makes exactly one and hands it to what needs it (the
// route table, the controllers, the window); tests make one per test, each
// with its own host, registry and station folder, so nothing leaks between
// them.
//
// Thread: the loop thread only. Construct and destroy it there (or before
// the loop runs); it is not copied.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "camera_turns.h"
#include "controller_registry.h"

namespace orva_ruler_flow {
class OrvaRulerFlow;
}

namespace orva {

class EventManager;
class ScalesRepository;

class AppContext {
 public:
  // `rulerFlow` is not owned; it outlives the context. `programDir` is the
  // folder that holds the program file, where the station's files live.
  AppContext(boost::asio::io_context& loop, orva_ruler_flow::OrvaRulerFlow& rulerFlow,
             std::filesystem::path programDir);
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Absolute folder of the running program file: the station folder.
  static std::filesystem::path runningProgramDir();

  boost::asio::io_context& loop() const { return loop_; }
  boost::asio::any_io_executor executor() const { return loop_.get_executor(); }
  orva_ruler_flow::OrvaRulerFlow& rulerFlow() const { return rulerFlow_; }
  ControllerRegistry& registry() { return registry_; }
  const std::filesystem::path& programDir() const { return programDir_; }
  // "test_type.yml" in the program's folder.
  std::filesystem::path stationFile() const;

  // The event hub, built on first use; there is never a second one. It
  // listens to the plugin once it is registered (its onInit subscribes).
  std::shared_ptr<EventManager> eventManager();

  // Where measure and calibrate requests wait for the camera.
  CameraTurns& cameraTurns() { return cameraTurns_; }

  // Makes the scale driver the measurement controller connects. Empty means
  // the real serial driver; tests put a stand-in here.
  std::function<std::shared_ptr<ScalesRepository>()> makeScale;
  // Period of the scale health check.
  std::chrono::milliseconds scaleHealthPeriod{2000};

 private:
  boost::asio::io_context& loop_;
  orva_ruler_flow::OrvaRulerFlow& rulerFlow_;
  std::filesystem::path programDir_;
  ControllerRegistry registry_;
  CameraTurns cameraTurns_;
  std::shared_ptr<EventManager> eventManager_;
};

}  // namespace orva
