#pragma once

#include <string>

// Two sensor populations (12 and 7 input neurons), a hidden layer and two
// hubs of two top neurons; OUTPUTS is replaced by the output lines.
inline const std::string kSmallModel = R"(runtime "sync";
seed 7;

neuron Sensor { state { leak : float = 0.0; } input sum(weighted); }
neuron Hidden { state { leak : float = 0.3; gain : float = 1.5; } input sum(weighted); }
neuron Top { state { leak : float = 0.6; } input sum(weighted); }

population Eye { neurons { px : Sensor [12]; } }
population Ear { neurons { band : Sensor [7]; } }

module Cortex { neurons { h : Hidden [8]; } }

module Hub {
  neurons { slot : Top [2]; }
  ignition { threshold = 0.2; }
}

network small {
  use population Eye as eye;
  use population Ear as ear;
  use module Cortex as cortex;
  use module Hub as a;
  use module Hub as b;

  connect eye.px -> cortex.h { pattern: full; weight: 0.4; }
  connect ear.band -> cortex.h { pattern: full; weight: 0.4; }
  connect cortex.h -> a.slot { pattern: full; weight: 0.5; }
  connect cortex.h -> b.slot { pattern: full; weight: 0.5; }
OUTPUTS}
)";

inline std::string smallModel(const std::string& outputs) {
  std::string model = kSmallModel;
  model.replace(model.find("OUTPUTS"), 7, outputs);
  return model;
}

