#pragma once

#include <filesystem>

namespace Pelorin::Core::Mind {

// The file name of the network snapshot in the data folder.
inline constexpr const char* kSnapshotFileName = "network.bin";

// Where the live program keeps its data file `fileName`: in the folder
// "Pelorin" under the folder named by the environment variable LOCALAPPDATA,
// or beside the executable when that variable is unset or empty. The folder
// is created with its missing parents; a failure to create it is ignored
// (the later save or load reports it). The result is lexically normal.
std::filesystem::path dataFilePath(const std::filesystem::path& fileName);

}  // namespace Pelorin::Core::Mind
