/*
 * Turns each output declaration into a SubstrateOutput region. For each declaration it finds the
 * neurons whose names fall under the endpoint path, requires them to form one unbroken run of
 * indices, and resolves the vocabulary. It then checks the classification and smooth_l1_iou rules
 * against the top layer range already set in the substrate. Some problems only skip that output
 * with a line in `errors`; others return false at once, so later declarations are never reached.
 */
#include "Core/Nivora/OutputLowering.h"

#include <cstdint>
#include <utility>

#include "Core/Nivora/VocabularyFile.h"

namespace Pelorin::Core::Nivora {

namespace {

// Joins the path with '.', so {"top", "cells"} gives "top.cells".
std::string joinSegments(const std::vector<std::string>& path) {
  std::string joined;
  for (const std::string& segment : path) {
    if (!joined.empty()) joined += '.';
    joined += segment;
  }
  return joined;
}

// The neuron itself, or a neuron inside it ("top[3]", "top.cells[0]").
bool belongsTo(const std::string& name, const std::string& endpoint) {
  if (name == endpoint) return true;
  // The prefix must be followed by '.' or '[', so endpoint "top" matches "top[3]" and
  // "top.cells[0]" but not "topology".
  if (name.size() <= endpoint.size() || name.compare(0, endpoint.size(), endpoint) != 0) {
    return false;
  }
  const char next = name[endpoint.size()];
  return next == '.' || next == '[';
}

}  // namespace

bool lowerOutputs(NivoraSubstrate& substrate, const std::vector<OutputDecl>& outputs,
                  const std::vector<TopologyNode>& nodes, const std::string& modelFolder) {
  std::vector<std::string>& errors = substrate.errors;
  for (const OutputDecl& output : outputs) {
    const std::string label = "output '" + output.name + "': ";
    const std::string endpoint = joinSegments(output.from);

    // These are 64-bit so that `last + 1` and the sums with topLayerBegin and topLayerCount are
    // computed without 32-bit overflow.
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t count = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!belongsTo(nodes[i].name, endpoint)) continue;
      if (first < 0) first = static_cast<std::int64_t>(i);
      last = static_cast<std::int64_t>(i);
      ++count;
    }
    if (count == 0) {
      errors.push_back(label + "endpoint '" + endpoint + "' bez neuronu");
      continue;
    }
    const std::int64_t end = last + 1;
    // Matches at indices 3, 4 and 6 give first 3, end 7 and count 3; 7 - 3 = 4 differs from 3, so
    // the output is skipped.
    if (end - first != count) {
      errors.push_back(label + "oblast '" + endpoint + "' neni souvisla");
      continue;
    }
    const bool classification = output.type == "classification";
    // The region [first, end) must lie inside [topLayerBegin, topLayerBegin + topLayerCount). With
    // begin 10 and count 5, a region 12..16 has end 17 > 15, and the whole load stops.
    if (classification && (first < substrate.topLayerBegin ||
                           end > std::int64_t{substrate.topLayerBegin} + substrate.topLayerCount)) {
      errors.push_back(label + "classification musi lezet v top/clamp vrstve");
      return false;
    }

    std::vector<std::string> vocabulary = output.vocab;
    if (!output.vocabFile.empty()) {
      // A vocabulary file replaces the inline vocabulary entirely. On success its token count is
      // appended to `errors` as a note, not as a failure.
      VocabularyFileResult file = readVocabularyFile(modelFolder, output.vocabFile, &errors);
      if (file.overLimit) return false;
      vocabulary = std::move(file.tokens);
      errors.push_back(label + "vocab_file '" + output.vocabFile + "' -> " +
                       std::to_string(vocabulary.size()) + " tokenu");
    }
    // A size mismatch is only a note. The output is still kept with the shorter or longer
    // vocabulary.
    if ((output.type == "text" || classification) &&
        static_cast<std::int64_t>(vocabulary.size()) != count) {
      errors.push_back(label + "vocab (" + std::to_string(vocabulary.size()) +
                       ") != velikost oblasti (" + std::to_string(count) +
                       ") - argmax pobezi jen pres prunik");
    }
    // An unsupported loss skips only this output, unlike the checks below, which stop the load.
    if (classification && !output.loss.empty() && output.loss != "softmax_cross_entropy") {
      errors.push_back(label + "nepodporovana loss '" + output.loss + "'");
      continue;
    }

    // The Mind turns classification outputs into softmax readout groups and
    // smooth_l1_iou outputs into box-regression groups; what it could not
    // build stops the load here, so a bad model falls back to the built-in
    // network instead of ending the program.
    const bool box = output.loss == "smooth_l1_iou";
    if (classification) {
      if (count < 2) {
        errors.push_back(label + "classification musi mit alespon 2 neurony");
        return false;
      }
      // Half-open ranges overlap when each begins before the other ends. [4, 8) and [7, 9) overlap
      // at 7. Only classification outputs already accepted are compared.
      for (const SubstrateOutput& earlier : substrate.outputs) {
        if (earlier.type == "classification" && first < earlier.first + earlier.count &&
            earlier.first < end) {
          errors.push_back(label + "classification se prekryva s vystupem '" + earlier.name + "'");
          return false;
        }
      }
    }
    // Chosen by loss alone, so any output type with loss smooth_l1_iou must pass these checks.
    if (box) {
      if (count != 4) {
        errors.push_back(label + "smooth_l1_iou musi mit presne 4 neurony");
        return false;
      }
      if (first < substrate.topLayerBegin ||
          end > std::int64_t{substrate.topLayerBegin} + substrate.topLayerCount) {
        errors.push_back(label + "smooth_l1_iou musi lezet v top/clamp vrstve");
        return false;
      }
    }

    SubstrateOutput lowered;
    lowered.name = output.name;
    lowered.type = output.type;
    lowered.first = static_cast<std::int32_t>(first);
    lowered.count = static_cast<std::int32_t>(count);
    lowered.vocabulary = std::move(vocabulary);
    // A classification output without a loss is stored with softmax_cross_entropy; other types
    // keep their loss as written, possibly empty.
    lowered.loss = classification && output.loss.empty() ? "softmax_cross_entropy" : output.loss;
    substrate.outputs.push_back(std::move(lowered));
  }
  // Also reached when some outputs were skipped; the skips are recorded only in `errors`.
  return true;
}

}  // namespace Pelorin::Core::Nivora
