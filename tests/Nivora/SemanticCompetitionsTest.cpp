/*
 * Tests the competition checks through expectRows tables. Every participant must be the name of a
 * use instance in some network, circuit, module or brain. Every compete statement must name a
 * declared competition. The expected lists fix the report order, with compete statements before
 * participants.
 */
#include "tests/Nivora/SemanticTestSupport.h"

using namespace semantic_test;

namespace {

// Message for a participant with no matching instance name anywhere. It is given once per listing.
std::string notInstance(const std::string& competition, const std::string& participant) {
  return "competition '" + competition + "': participant '" + participant +
         "' neni deklarovana instance (use ... as " + participant + ")";
}

// Message for a compete statement that names no declared competition, labelled with its container.
std::string unknownCompetition(const std::string& owner, const std::string& name) {
  return owner + ": 'compete " + name + "' — neznama competition '" + name + "'";
}

// Instances count from any network, circuit, module or brain. Uses inside constructs and
// controllers do not count. A type name such as Vision passes once some container names an
// instance Vision. Each listing is judged alone, so z twice gives two messages. An empty
// participant list is accepted.
TEST(SemanticCompetitions, Participants) {
  const std::string modules = "neuron X { } module M { } module Vision { }\n";
  expectRows({
      {"instances of network uses",
       modules + "competition c { participants { a; b; } }\n"
                 "network N { use module M as a; use module M as b; compete c; }",
       {}},
      {"instances of circuits, modules and brains count too, from any container",
       modules + "circuit C { use module M as fromCircuit; }\n"
                 "module Host { use module M as fromModule; }\n"
                 "brain B { use module M as fromBrain; }\n"
                 "competition c { participants { fromCircuit; fromModule; fromBrain; } }",
       {}},
      {"a module type is not an instance",
       modules + "competition c { participants { Vision; } }",
       {notInstance("c", "Vision")}},
      {"a type name counts once some container has an instance of that name",
       modules + "network N { use module M as Vision; }\n"
                 "competition c { participants { Vision; } }",
       {}},
      {"instances inside constructs do not count",
       modules + "construct K { use neuron X as inner; }\n"
                 "competition c { participants { inner; } }",
       {notInstance("c", "inner")}},
      {"instances inside controllers do not count",
       modules + "controller R { interface { control gate g; } neurons { h : X [1]; }\n"
                 "  expose { h -> g; } training { target: T[1]; } use neuron X as inner; }\n"
                 "competition c { participants { inner; } }",
       {notInstance("c", "inner")}},
      {"a participant listed twice",
       modules + "competition c { participants { z; z; } }",
       {notInstance("c", "z"), notInstance("c", "z")}},
      {"a competition nobody joins", "competition c { participants { } }", {}},
  });
}

// Networks are walked in source order, N2 before N1, and each compete statement is reported by
// itself, so the repeated y appears twice. Brains come next, then participants. An every clause
// does not change the lookup, and names must match case exactly.
TEST(SemanticCompetitions, CompeteStatements) {
  expectRows({
      {"network",
       "network main { compete focus; }",
       {unknownCompetition("network 'main'", "focus")}},
      {"brain",
       "brain whole { compete focus every 4 ticks; }",
       {unknownCompetition("brain 'whole'", "focus")}},
      {"declared", "competition focus { participants { } } network main { compete focus; }", {}},
      {"networks, then brains, then participants",
       "competition c { participants { ghost; } }\n"
       "brain B { compete x; }\n"
       "network N2 { compete y; compete c; compete y; }\n"
       "network N1 { compete z; }\n",
       {unknownCompetition("network 'N2'", "y"), unknownCompetition("network 'N2'", "y"),
        unknownCompetition("network 'N1'", "z"), unknownCompetition("brain 'B'", "x"),
        notInstance("c", "ghost")}},
      {"names are case-sensitive",
       "competition Focus { participants { } } network main { compete focus; }",
       {unknownCompetition("network 'main'", "focus")}},
  });
}

}  // namespace
