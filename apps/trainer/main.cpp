// trainer / trainer_cpu: trains the transformer a Nivora model declares on a text corpus
// and writes the model artifact (.ntm) and its training checkpoint (.ntt).

#include <iostream>
#include <string>
#include <vector>

#include "Core/Platform/Memory.h"
#include "Core/Platform/StandardOutput.h"
#include "apps/trainer/TrainerBackend.h"
#include "apps/trainer/TrainerRun.h"

int main(int argc, char** argv) {
  // Progress lines must appear as they are written, also through a pipe.
  std::cout << std::unitbuf;
  std::cerr << std::unitbuf;
  Pelorin::Core::Platform::keepFreedMemoryForReuse();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Training goes on when a line cannot be written; the files are what it is for. The
  // lost lines still make the run a failure.
  return Pelorin::Core::Platform::exitCodeAfterStandardOutput(
      Pelorin::Apps::Trainer::runTrainerProgram(
          arguments, Pelorin::Apps::Trainer::programTrainerBackend(), std::cout, std::cerr));
}
