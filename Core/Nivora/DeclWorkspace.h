#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Nivora/Syntax.h"

// Records of the competition for the global workspace, of how a winner is
// held, and of events with their handlers. Within a block a repeated line
// replaces the earlier value of its field.
namespace Pelorin::Core::Nivora {

enum class WinnerKind : int {
  Max = 0,
  Min = 1,
  Named = 2,
};

// `winner takes max(<expr>)`, `min(<expr>)` or `<name>`.
struct WinnerCriterion {
  WinnerKind kind = WinnerKind::Max;
  ExprPtr expr;      // Max and Min
  std::string name;  // Named
};

enum class WinnerActionKind : int {
  Boost = 0,
  Suppress = 1,
  SuppressOthers = 2,
  Custom = 3,
};

// One action of an `on winner` block.
struct WinnerAction {
  WinnerActionKind kind = WinnerActionKind::Boost;
  std::string target;   // Boost and Suppress
  ExprPtr by;           // Boost, Suppress and SuppressOthers
  Statement statement;  // Custom
};

enum class Selector : int {
  Emergent = 0,
  Argmax = 1,
};

// A top-level `competition` declaration.
struct CompetitionDecl {
  std::string name;
  std::vector<std::string> participants;
  std::optional<WinnerCriterion> winner;
  std::vector<WinnerAction> onWinner;  // from every `on winner` block
  std::optional<std::int64_t> everyTicks;
  std::optional<Selector> selector;
};

// `compete <name> [every <n> ticks] ;` in a network or a brain.
struct CompeteDecl {
  std::string name;
  std::optional<std::int64_t> everyTicks;
};

enum class FocusMode : int {
  Sync = 0,
  Async = 1,
  Poisson = 2,
};

// A `focus { ... }` block of a circuit or a module.
struct FocusDecl {
  std::optional<FocusMode> mode;
  // The rate of the last poisson(...) mode line; a later sync or async line
  // leaves it as it was.
  double poissonRate = 0.0;
  ExprPtr until;
  std::optional<std::int64_t> maxSteps;
  ExprPtr suppressOthersBy;
  ExprPtr preemptWhen;
  std::optional<std::int64_t> releaseAfter;
};

// An `ignition { ... }` block of a circuit or a module.
struct IgnitionDecl {
  ExprPtr score;
  ExprPtr threshold;
  std::optional<std::int64_t> window;
  ExprPtr fireWhen;
};

// A top-level `event <name> when <expr> ;`.
struct EventDecl {
  std::string name;
  ExprPtr when;
};

// A module's `on <event> { ... }`.
struct EventHandlerDecl {
  std::string event;
  std::vector<Statement> body;
};

}  // namespace Pelorin::Core::Nivora
