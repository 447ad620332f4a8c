#include "Core/Platform/StandardOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace Pelorin::Core::Platform {

int exitCodeAfterStandardOutput(int code, std::string_view errorPrefix) {
  // The C stream first: the C++ stream writes through it, and the first flush
  // that fails is the one that still knows why.
  errno = 0;
  const int error = std::fflush(stdout) == 0 ? 0 : errno;
  std::cout.flush();
  if (error == 0 && std::cout && std::ferror(stdout) == 0) return code;
  std::string message(errorPrefix);
  message += "cannot write standard output";
  if (error != 0) message += std::string(": ") + std::strerror(error);
  std::cerr << message << '\n' << std::flush;
  return 1;
}

}  // namespace Pelorin::Core::Platform
