#pragma once

namespace orva_ruler_flow {

class OrvaRulerFlowPlugin;

// One run of the camera worker, on its own thread; returns when the run is over.
void RulerMain(OrvaRulerFlowPlugin* plugin);

// What "openCamera" starts on the worker thread: RulerMain, unless a test
// that plays the camera worker itself put a stand-in here.
using WorkerEntry = void (*)(OrvaRulerFlowPlugin*);
extern WorkerEntry worker_entry;

}  // namespace orva_ruler_flow
