#pragma once

#include <ostream>
#include <span>
#include <string>

#include "apps/trainer/TrainerBackend.h"
#include "apps/trainer/TrainerOptions.h"

namespace Pelorin::Apps::Trainer {

// One training run: loads the declaration, tokenizer and corpora, prepares the weights
// (fresh, --init or --resume), measures the validation loss, trains with progress and
// checkpoint lines on `out`, measures again, writes the artifact and checkpoint (unless a
// dry run) and prints the summary line. Throws the first failure; what was already
// written stays.
void runTraining(const TrainerOptions& options, const TrainerBackend& backend, std::ostream& out);

// The whole program after stream set-up: parses the arguments (those after the program
// name) and runs. Returns 0 after the summary line; on any failure prints its message and
// a line feed on `err` and returns 1.
int runTrainerProgram(std::span<const std::string> arguments, const TrainerBackend& backend,
                      std::ostream& out, std::ostream& err);

}  // namespace Pelorin::Apps::Trainer
