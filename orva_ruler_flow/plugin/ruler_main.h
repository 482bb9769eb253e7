#pragma once

namespace orva_ruler_flow {

class OrvaRulerFlowPlugin;

// One run of the camera worker, on its own thread; returns when the run is over.
void RulerMain(OrvaRulerFlowPlugin* plugin);

}  // namespace orva_ruler_flow
