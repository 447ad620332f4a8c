#pragma once

#include <string>
#include <vector>

#include "Core/Output/IOutput.h"

namespace Pelorin::Core::Output {

// Names the strongest neuron of the range with its vocabulary word when its
// activation reaches the minimum confidence (else the empty word). Prints
// "[Text:<name>] '<word>' (jistota <value>, index <i>)" on the first update
// and whenever the word changes.
class LiteralOutput final : public IOutput {
 public:
  LiteralOutput(std::string name, std::vector<std::string> vocabulary, float minConfidence);

  std::string name() const override { return name_; }
  int kind() const override { return 1; }
  void update(const float* values, int count) override;

  const std::string& lastWord() const { return lastWord_; }

 private:
  const std::string name_;
  const std::vector<std::string> vocabulary_;
  const float minConfidence_;
  std::string lastWord_;
  bool firstReport_ = true;
};

}  // namespace Pelorin::Core::Output
