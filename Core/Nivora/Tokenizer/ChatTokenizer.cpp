/*
 * Layers dialogue roles on a shared base tokenizer. The constructor copies the base descriptor,
 * appends user and assistant ids after the base vocabulary and hashes a text naming the base hash
 * and the role ids. Encode scans the text for the three markers, passes each stretch between them
 * to the base without bos or eos, and emits the marker's id in its place. Decode splits the ids at
 * role ids, hands each span to the base in order, and drops a role id only when special tokens are
 * skipped.
 */
#include "Core/Nivora/Tokenizer/ChatTokenizer.h"

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/TokenizerError.h"

namespace Pelorin::Core::Nivora {

ChatTokenizer::ChatTokenizer(std::shared_ptr<const ITransformerTokenizer> base)
    : base_(std::move(base)) {
  if (!base_) throw std::invalid_argument("chat tokenizer base is null");
  const TokenizerDescriptor baseDescriptor = base_->descriptor();
  // The bound keeps v + 1 and v + 2 inside uint32; for example, base vocabulary 258 gives user
  // 258, assistant 259 and vocabulary 260.
  if (baseDescriptor.vocabulary > 0xFFFFFFFDu) {
    throw std::invalid_argument("chat tokenizer vocabulary overflows");
  }
  const std::uint32_t v = baseDescriptor.vocabulary;
  const std::string chatText =
      "nivora-chat-tokenizer-v2;base=" + baseDescriptor.hash + ";user=" + std::to_string(v) +
      ";assistant=" + std::to_string(v + 1) + ";eos=" + std::to_string(baseDescriptor.eos);
  // The copy keeps the base's bos, eos and version, so the end marker and any eos the caller adds
  // use the base's eos id.
  descriptor_ = baseDescriptor;
  descriptor_.name = "chat-v2/" + baseDescriptor.name;
  descriptor_.user = v;
  descriptor_.assistant = v + 1;
  descriptor_.vocabulary = v + 2;
  descriptor_.hash = hashToHex(hash64(chatText));
}

EncodedText ChatTokenizer::encode(std::string_view text,
                                  const TokenizerEncodeOptions& options) const {
  const std::array<std::string_view, 3> markers = {kUserMarker, kAssistantMarker, kEndMarker};
  const std::array<std::uint32_t, 3> markerIds = {descriptor_.user, descriptor_.assistant,
                                                  descriptor_.eos};
  TokenizerEncodeOptions stretchOptions = options;
  stretchOptions.addBos = false;
  stretchOptions.addEos = false;

  EncodedText out;
  if (options.addBos) out.ids.push_back(descriptor_.bos);
  // Next occurrence of each marker at or after the cursor; a cached position
  // stays right while it is not behind the cursor, which keeps the scan linear.
  std::array<std::size_t, 3> found{};
  std::array<bool, 3> searched{};
  std::size_t cursor = 0;
  while (true) {
    std::size_t best = std::string_view::npos;
    std::size_t which = 0;
    for (std::size_t m = 0; m < markers.size(); ++m) {
      // A marker is searched again only when it was never searched or its cached hit fell behind
      // the cursor; a cached npos stays npos, since a later start cannot find it.
      if (!searched[m] || (found[m] != std::string_view::npos && found[m] < cursor)) {
        found[m] = text.find(markers[m], cursor);
        searched[m] = true;
      }
      if (found[m] < best) {
        best = found[m];
        which = m;
      }
    }
    const std::size_t stop = best == std::string_view::npos ? text.size() : best;
    if (stop > cursor) {
      const EncodedText stretch = base_->encode(text.substr(cursor, stop - cursor), stretchOptions);
      out.ids.insert(out.ids.end(), stretch.ids.begin(), stretch.ids.end());
    }
    if (best == std::string_view::npos) break;
    out.ids.push_back(markerIds[which]);
    // The cursor skips the whole marker; for "hi<|end|>", the end marker is found at 2 and the
    // cursor becomes 9, the text size, so the next pass finds nothing and encodes no empty
    // stretch.
    cursor = best + markers[which].size();
  }
  if (options.addEos) out.ids.push_back(descriptor_.eos);
  out.tokenizerHash = descriptor_.hash;
  return out;
}

std::string ChatTokenizer::decode(std::span<const std::uint32_t> ids,
                                  const TokenizerDecodeOptions& options) const {
  std::string out;
  std::size_t pendingStart = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != descriptor_.user && ids[i] != descriptor_.assistant) continue;
    // Errors in the ids before a role id come first.
    out += base_->decode(ids.subspan(pendingStart, i - pendingStart), options);
    if (!options.skipSpecialTokens) {
      throw TokenizerError(TokenizerErrorCode::SpecialTokenNotSkipped,
                           "chat role token requires skipSpecialTokens=true");
    }
    pendingStart = i + 1;
  }
  // Ids after the last role id, or all ids if there is none, go to the base last.
  out += base_->decode(ids.subspan(pendingStart), options);
  return out;
}

}  // namespace Pelorin::Core::Nivora
