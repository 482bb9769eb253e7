#pragma once

namespace orva_ruler_flow {

class OrvaRulerFlowPlugin;
class SharedState;

// One run of the camera worker, on its own thread; returns when the run is
// over. `state` is the plugin's, shared with the loop; both outlive the run.
void RulerMain(OrvaRulerFlowPlugin& plugin, SharedState& state);

// What "openCamera" starts on the worker thread: RulerMain, unless a test
// that plays the camera worker itself put a stand-in here.
using WorkerEntry = void (*)(OrvaRulerFlowPlugin& plugin, SharedState& state);
extern WorkerEntry worker_entry;

}  // namespace orva_ruler_flow
