#pragma once

#include <string_view>

namespace Pelorin::Core::Platform {

// The exit code of a console program that has written all it will write to
// standard output: `code` when every byte reached the system; otherwise 1,
// after one line on standard error: `errorPrefix`, "cannot write standard
// output" and, when the system gave one, ": " and its reason. A report that
// went nowhere (a full disk, a closed descriptor) is a failure, never a quiet
// success. Flushes both the C++ stream and the C stream under it.
int exitCodeAfterStandardOutput(int code, std::string_view errorPrefix = "");

}  // namespace Pelorin::Core::Platform
