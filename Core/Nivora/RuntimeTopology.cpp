#include "Core/Nivora/RuntimeTopology.h"

#include <utility>

namespace Pelorin::Core::Nivora {

std::vector<RuntimeConfigField> toRuntimeConfigFields(const std::vector<Runtime2Field>& fields) {
  // Recursion depth is that of the parsed blocks, which the parser bounds.
  std::vector<RuntimeConfigField> converted;
  converted.reserve(fields.size());
  for (const Runtime2Field& field : fields) {
    RuntimeConfigField out;
    out.name = field.name;
    out.values = field.values;
    out.fields = toRuntimeConfigFields(field.fields);
    out.line = field.line;
    converted.push_back(std::move(out));
  }
  return converted;
}

}  // namespace Pelorin::Core::Nivora
