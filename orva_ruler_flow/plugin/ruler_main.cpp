#include "ruler_main.h"

#include "orva_ruler_flow_plugin.h"

namespace orva_ruler_flow {

// The camera loop is not wired in yet: a run ends at once, leaving the camera
// fields at their initial values.
void RulerMain(OrvaRulerFlowPlugin* plugin) {
  (void)plugin;
}

}  // namespace orva_ruler_flow
