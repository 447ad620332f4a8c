// Channel checks: publishers agree on the flow kind, every consumer has a
// publisher, and every publication is consumed somewhere.
#include <unordered_set>

#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"
#include "Core/Nivora/SemanticHelpers.h"

namespace Pelorin::Core::Nivora {

namespace {

// Events that every module may handle without anybody publishing them.
bool isBuiltInEvent(const std::string& event) {
  // Handlers of these three events are not recorded as subscriptions, so they never raise the
  // missing-publisher message.
  return event == "fire" || event == "winner" || event == "ignition";
}

}  // namespace

// Runs in two passes: every publisher first, then every consumer. This way each subscription is
// matched against all publications, whatever the order of declarations.
void SemanticAnalyzer::checkChannels() {
  ChannelTables tables;

  for (const SourceDecl& source : program_.sources) {
    registerPublishes(tables, source.publishes, "source '" + source.name + "'");
  }
  for (const PopulationDecl& population : program_.populations) {
    registerPublishes(tables, population.publishes, "population '" + population.name + "'");
  }
  for (const CircuitDecl& circuit : program_.circuits) {
    registerPublishes(tables, circuit.publishes, "circuit '" + circuit.name + "'");
  }
  for (const ModuleDecl& module : program_.modules) {
    registerPublishes(tables, module.publishes, "module '" + module.name + "'");
  }
  for (const BrainDecl& brain : program_.brains) {
    registerPublishes(tables, brain.publishes, "brain '" + brain.name + "'");
  }
  // Each declared event counts as a publisher of its own name, with the event flow kind.
  for (const EventDecl& event : program_.events) {
    registerPublisher(tables, event.name, static_cast<int>(FlowKind::Event),
                      "event '" + event.name + "'");
  }

  for (const SourceDecl& source : program_.sources) {
    collectSubscriptions(tables, source.subscribes, "source '" + source.name + "'");
  }
  for (const PopulationDecl& population : program_.populations) {
    const std::string owner = "population '" + population.name + "'";
    collectSubscriptions(tables, population.subscribes, owner);
    collectClampChannels(tables, population.clamps, owner);
  }
  for (const CircuitDecl& circuit : program_.circuits) {
    const std::string owner = "circuit '" + circuit.name + "'";
    collectSubscriptions(tables, circuit.subscribes, owner);
    collectClampChannels(tables, circuit.clamps, owner);
  }
  for (const ModuleDecl& module : program_.modules) {
    const std::string owner = "module '" + module.name + "'";
    collectSubscriptions(tables, module.subscribes, owner);
    collectClampChannels(tables, module.clamps, owner);
    // Every other handled event becomes a subscription. Its owner text "module 'm' on e" names the
    // handler in the message.
    for (const EventHandlerDecl& handler : module.eventHandlers) {
      if (isBuiltInEvent(handler.event)) continue;
      tables.subscriptions.emplace_back(handler.event, owner + " on " + handler.event);
    }
  }
  for (const BrainDecl& brain : program_.brains) {
    collectSubscriptions(tables, brain.subscribes, "brain '" + brain.name + "'");
  }

  // Names collected here count as consumers in the unused-publish check, alongside subscriptions.
  std::unordered_set<std::string> referencedHeads;
  collectPathHeads(program_, referencedHeads);

  // Each flow kind registered for a channel is compared with the first one. With flows [A, A, B],
  // B gives one message, and the break keeps it to one per channel.
  for (const std::string& channel : tables.publishedOrder) {
    const std::vector<int>& flows = tables.flows.at(channel);
    for (const int flow : flows) {
      if (flow != flows.front()) {
        errors_.push_back("kanal '" + channel + "' ma nekonzistentni flow_type mezi publishery");
        break;
      }
    }
  }

  std::unordered_set<std::string> subscribed;
  // A channel subscribed twice with no publisher gets one message per subscription, each naming
  // its own owner.
  for (const auto& [channel, owner] : tables.subscriptions) {
    subscribed.insert(channel);
    if (tables.flows.count(channel) == 0) {
      errors_.push_back(owner + ": kanal '" + channel +
                        "' nikdo nepublikuje (visici subscribe/clamp)");
    }
  }

  // Warnings follow publication order and name the first publisher registered for the channel.
  for (const std::string& channel : tables.publishedOrder) {
    if (subscribed.count(channel) != 0 || referencedHeads.count(channel) != 0) continue;
    warnings_.push_back(tables.firstOwner.at(channel) + ": kanal '" + channel +
                        "' nikdo neodebira (mrtvy publish)");
  }
}

}  // namespace Pelorin::Core::Nivora
