/*
 * Picks the strongest activation among the neurons that have vocabulary words and reports its
 * word; update keeps the last word and a first-report flag between calls.
 */
#include "Core/Output/LiteralOutput.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace Pelorin::Core::Output {

LiteralOutput::LiteralOutput(std::string name, std::vector<std::string> vocabulary,
                             float minConfidence)
    : name_(std::move(name)), vocabulary_(std::move(vocabulary)), minConfidence_(minConfidence) {}

void LiteralOutput::update(const float* values, int count) {
  // Neurons beyond the vocabulary are ignored, and a null `values` or a count below 1 leaves n at
  // 0, so best stays -1, confidence 0 and the word empty.
  const int n = values == nullptr ? 0 : std::min<long long>(count, static_cast<long long>(vocabulary_.size()));
  int best = -1;
  for (int i = 0; i < n; ++i) {
    // Strictly greater: on ties the lowest index wins.
    if (best < 0 || values[i] > values[best]) best = i;
  }
  const float confidence = best >= 0 ? values[best] : 0.0f;
  std::string word;
  if (best >= 0 && confidence >= minConfidence_) word = vocabulary_[static_cast<std::size_t>(best)];
  if (firstReport_ || word != lastWord_) {
    std::printf("[Text:%s] '%s' (jistota %.3f, index %d)\n", name_.c_str(), word.c_str(),
                static_cast<double>(confidence), best);
    std::fflush(stdout);
  }
  lastWord_ = std::move(word);
  firstReport_ = false;
}

}  // namespace Pelorin::Core::Output
