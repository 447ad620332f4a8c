#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/Nivora/DeclContainers.h"
#include "Core/Nivora/DeclOutputs.h"
#include "Core/Nivora/Syntax.h"

// Small operations the semantic checks share: channel bookkeeping, the
// expression walkers and a few formatting helpers. None of them reports
// anything; they only fill what they are given.
namespace Pelorin::Core::Nivora {

struct Program;

// Who publishes and who consumes which channel, keyed by the exact channel
// name.
struct ChannelTables {
  // Channels in order of their first publication.
  std::vector<std::string> publishedOrder;
  // Channel -> flow kind of every publication, in registration order.
  std::unordered_map<std::string, std::vector<int>> flows;
  // Channel -> label of its first publisher.
  std::unordered_map<std::string, std::string> firstOwner;
  // (channel, label) per subscription or clamp, duplicates kept.
  std::vector<std::pair<std::string, std::string>> subscriptions;
};

// Appends `flow` to the channel's flow list and records `owner` as the
// channel's first owner unless it has one already.
void registerPublisher(ChannelTables& tables, const std::string& channel, int flow,
                       const std::string& owner);
// registerPublisher for each publish, in order.
void registerPublishes(ChannelTables& tables, const std::vector<PublishDecl>& publishes,
                       const std::string& owner);
// One (channel, owner) pair per subscribed channel name.
void collectSubscriptions(ChannelTables& tables, const std::vector<std::string>& channels,
                          const std::string& owner);
// One (clamp channel, owner + " clamp") pair per clamp.
void collectClampChannels(ChannelTables& tables, const std::vector<ClampDecl>& clamps,
                          const std::string& owner);

// Appends every Path node of `expr` (a null pointer adds nothing): Path nodes
// are taken whole, Call arguments in order, Unary operands, Binary left then
// right. The pointers stay valid while the tree lives.
void collectPathExprs(const Expr* expr, std::vector<const Expr*>& out);
// The same over every expression the checks look at in `program`:
// declarations list by list in source order (neurons, populations,
// circuits, constructs, controllers, modules, networks, brains,
// plasticities, competitions, chemistry blocks, events).
void collectPathExprs(const Program& program, std::vector<const Expr*>& out);
// Inserts the first segment of every non-empty Path found by the matching
// collectPathExprs.
void collectPathHeads(const Expr* expr, std::unordered_set<std::string>& out);
void collectPathHeads(const Program& program, std::unordered_set<std::string>& out);

// True when a connect's plasticity name marks a learned edge: it contains
// "learnable", "hebbian", "temporal", "oja" or "chl" (case-sensitive).
bool isLearnedPlasticity(std::string_view plasticity);

// True when every character is an ASCII digit; true for an empty text.
bool isAllDigits(std::string_view text);
// "neuron", "population", "circuit", "module", "network", "construct",
// "controller"; "?" for any other value.
std::string useLevelName(UseLevel level);
// The segments joined with "."; empty for an empty path.
std::string joinPath(const std::vector<std::string>& path);

}  // namespace Pelorin::Core::Nivora
