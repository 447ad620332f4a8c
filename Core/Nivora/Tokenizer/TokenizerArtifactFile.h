#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Pelorin::Core::Nivora {

// Publishes a tokenizer artifact at `output` (the path text as given): creates
// the missing folders of its parent, then replaces `output` in one step through
// a temporary of this write's own beside it (`output` + ".tmp" + a unique
// ending), flushed to disk, renamed over the old file and followed by a sync of
// the folder. A reader of `output` sees the old or the new artifact, never a
// part; a failed publish leaves no temporary and, before the rename, the old
// file as it was.
// Throws the std::filesystem::filesystem_error of the folder creation, or
// std::runtime_error: "cannot create tokenizer artifact" (the temporary cannot
// be created), "cannot write tokenizer artifact" (writing or closing it
// fails), "cannot flush tokenizer artifact to disk: " followed by the system's
// message (the fsync fails), "cannot publish tokenizer artifact: " followed by
// the system's message (the rename fails), or, when only the folder sync after
// the rename fails and the new artifact is already in place, the writer's
// Platform::AtomicWriteError, whose message says so.
void publishTokenizerArtifact(const std::string& output, std::span<const std::uint8_t> bytes);

}  // namespace Pelorin::Core::Nivora
