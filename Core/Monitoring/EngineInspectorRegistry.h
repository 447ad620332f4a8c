#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Core/Monitoring/InspectorDefinition.h"

namespace Pelorin::Core::Monitoring {

struct EngineInspectorBinding {
  CapabilitySet capabilities;  // as given when the engine was bound
  std::string inspectorId;
  InspectorReader reader;  // may be empty: the inspector's own reader is used
};

// The known inspectors and the binding of each engine to one of them. Holds no
// lock: the owner fills it before request handling starts, afterwards only the
// const operations are called (from several threads at once).
class EngineInspectorRegistry {
 public:
  // A registry with the inspectors dpsh, generic, memory, sync and transformer,
  // each read by makeBaseInspection, and no bindings.
  static EngineInspectorRegistry defaults();

  // Adds an inspector. Throws std::invalid_argument, leaving the registry
  // unchanged, with "inspector requires id and reader", "inspector panel
  // requires id", "inspector field requires key" or "duplicate inspector id"
  // (checked in that order).
  void registerInspector(InspectorDefinition definition, InspectorReader reader);

  // The registered inspector (other than "generic") with the most required
  // capabilities, all present in `capabilities`; the smaller id wins a tie.
  // "generic" when none qualifies, whether or not it is registered.
  std::string selectInspector(const CapabilitySet& capabilities) const;

  // Binds or rebinds `engineId` to the inspector its capabilities select.
  // Throws std::invalid_argument "engine id is empty" or std::logic_error
  // "generic inspector is not registered"; bindings are unchanged then.
  void bindEngine(std::string engineId, CapabilitySet capabilities, InspectorReader reader);

  // Empty when the engine is not bound; otherwise runs the binding's reader (or
  // the inspector's when the binding has none) and stamps engine_id and
  // inspector_id. Throws std::logic_error "inspector binding is missing";
  // reader exceptions pass through.
  std::optional<EngineInspection> binding(std::string_view engineId) const;

  // The inspection document of an inspection obtained from binding(). Throws
  // std::invalid_argument "unknown inspector id".
  std::string inspect(const EngineInspection& inspection) const;

  // "nivora-inspector-catalog/1": every inspector in ascending id order.
  std::string catalogJson() const;

  // "nivora-engine-inspector-bindings/1": every engine in ascending id order.
  std::string bindingsJson() const;

 private:
  struct RegisteredInspector {
    InspectorDefinition definition;
    InspectorReader reader;  // never empty
  };

  std::map<std::string, RegisteredInspector, std::less<>> inspectors_;
  std::map<std::string, EngineInspectorBinding, std::less<>> bindings_;
};

}  // namespace Pelorin::Core::Monitoring
