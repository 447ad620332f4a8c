/*
 * Tests the construct rules through expectRows tables: duplicate ports and parameters, expose
 * targets, the learning: forbidden restriction, and the arguments each use construct passes. The
 * helpers assemble the exact messages. Every expected list fixes the report order, both of the
 * rules within one construct and of the containers across the program.
 */
#include "tests/Nivora/SemanticTestSupport.h"

using namespace semantic_test;

namespace {

// Message for a learned plasticity inside a construct that forbids learning. It names the
// plasticity text.
std::string forbidden(const std::string& construct, const std::string& plasticity) {
  return "construct '" + construct +
         "': 'learning: forbidden' porusen — hrana s ucenou "
         "plasticitou '" +
         plasticity + "' (pevny substrat nesmi mit uceni)";
}

// Message for an argument the construct type does not declare, labelled by owner, type and
// instance.
std::string unknownArgument(const std::string& owner, const std::string& type,
                            const std::string& instance, const std::string& argument) {
  return owner + ": 'use construct " + type + " as " + instance + "' — neznamy parametr '" +
         argument + "'";
}

// Message for a parameter with no default that the use leaves out.
std::string missingParameter(const std::string& owner, const std::string& type,
                             const std::string& instance, const std::string& parameter) {
  return owner + ": 'use construct " + type + " as " + instance + "' — parametr '" + parameter +
         "' nema default a neni predan";
}

// Every copy after the first is reported, so n declared three times gives two messages. An expose
// checks its port against the whole interface, even a port declared later. Its inner name is
// checked against groups and use instances. Within a construct the order is ports, expose port,
// expose group, then parameters, whatever the source order. Two constructs of one name each get
// their own checks after the duplicate message.
TEST(SemanticConstructs, Declarations) {
  expectRows({
      {"a clean construct",
       "neuron X { }\n"
       "construct K { parameter gain : float = 1.0; parameter size : int = 4;\n"
       "  interface { input in; output out; } neurons { a : X [size]; b : X [2]; }\n"
       "  expose { a -> in; b -> out; } connect a -> b { plasticity: hebbian; } }",
       {}},
      {"duplicate ports and parameters",
       "construct K { interface { input in; output out; input in; }\n"
       "  parameter n : int = 1; parameter n : int = 2; parameter n : int = 3; }",
       {"construct 'K': duplicitni port 'in'", "construct 'K': duplicitni parametr 'n'",
        "construct 'K': duplicitni parametr 'n'"}},
      {"an expose of nothing to an undeclared port",
       "construct K { expose { z -> p; } }",
       {"construct 'K': expose -> 'p' — port neni deklarovan v interface",
        "construct 'K': expose 'z' -> 'p' — visici expose (vnitrni skupina 'z' neexistuje)"}},
      {"an expose may name a use instance",
       "neuron X { } construct K { interface { output p; } use neuron X as cell;\n"
       "  expose { cell -> p; } }",
       {}},
      {"an expose may name a port declared after it",
       "neuron X { } construct K { neurons { a : X [1]; } expose { a -> p; }\n"
       "  interface { output p; } }",
       {}},
      {"one construct's messages in rule order",
       "construct K { parameter n : int; expose { g -> q; } interface { output o; output o; }\n"
       "  parameter n : int; }",
       {"construct 'K': duplicitni port 'o'",
        "construct 'K': expose -> 'q' — port neni deklarovan v interface",
        "construct 'K': expose 'g' -> 'q' — visici expose (vnitrni skupina 'g' neexistuje)",
        "construct 'K': duplicitni parametr 'n'"}},
      {"both constructs of one name are checked by themselves",
       "construct K { interface { input a; input a; } } construct K { interface { input b; "
       "input b; } }",
       {"duplicitni construct 'K'", "construct 'K': duplicitni port 'a'",
        "construct 'K': duplicitni port 'b'"}},
  });
}

// A plasticity name is flagged when it contains a learned plasticity word, as hebbian_fast and
// my_oja_rule show. The match is case-sensitive, so Hebbian passes, and fixed or no plasticity
// pass too. Only the construct's own connects are judged.
TEST(SemanticConstructs, LearningForbidden) {
  // Wraps the given connects in a learning-forbidden construct that has group a, so each connect
  // can be a -> a.
  auto construct = [](const std::string& connects) {
    return "neuron X { } construct K { learning: forbidden; neurons { a : X [1]; }\n" + connects +
           " }";
  };
  expectRows({
      {"learned plasticity words as substrings",
       construct("connect a -> a { plasticity: hebbian_fast; }\n"
                 "connect a -> a { plasticity: my_oja_rule; }\n"
                 "connect a -> a { plasticity: learnable; }\n"
                 "connect a -> a { plasticity: temporal; }\n"
                 "connect a -> a { plasticity: chl; }"),
       {forbidden("K", "hebbian_fast"), forbidden("K", "my_oja_rule"), forbidden("K", "learnable"),
        forbidden("K", "temporal"), forbidden("K", "chl")}},
      {"upper case, fixed and no plasticity",
       construct("connect a -> a { plasticity: Hebbian; }\n"
                 "connect a -> a { plasticity: fixed; }\n"
                 "connect a -> a;"),
       {}},
      {"without the restriction",
       "neuron X { } construct K { neurons { a : X [1]; } connect a -> a { plasticity: oja; } }",
       {}},
      {"connects of a container that uses it are not judged",
       construct("") + "\nmodule M { neurons { h : X [1]; } use construct K as k;\n"
                       "  connect k.a -> h { plasticity: hebbian; } }",
       {}},
  });
}

// For each use, unknown arguments come in argument order, then missing parameters in declaration
// order. Containers are walked as constructs, modules, circuits, then networks. Arguments are
// checked against the first construct of a name.
TEST(SemanticConstructs, Instances) {
  // gain has a default and may be left out; size and mode have none and must be passed.
  const std::string filter =
      "construct Filter { parameter gain : float = 1.0; parameter size : int;\n"
      "  parameter mode : int; }\n";
  expectRows({
      {"unknown arguments first, then parameters that were not passed",
       filter + "module M { use construct Filter(gain = 2, extra = 1, size = 3, gian = 0) as f; }",
       {unknownArgument("module 'M'", "Filter", "f", "extra"),
        unknownArgument("module 'M'", "Filter", "f", "gian"),
        missingParameter("module 'M'", "Filter", "f", "mode")}},
      {"all passed", filter + "module M { use construct Filter(size = 3, mode = 1) as f; }", {}},
      {"constructs, modules, circuits and networks, in that order",
       filter + "network N { use construct Filter(size = 1) as n; }\n"
                "circuit C { use construct Filter(size = 1) as c; }\n"
                "module M { use construct Filter(size = 1) as m; }\n"
                "construct K { use construct Filter(size = 1) as k; }\n",
       {missingParameter("construct 'K'", "Filter", "k", "mode"),
        missingParameter("module 'M'", "Filter", "m", "mode"),
        missingParameter("circuit 'C'", "Filter", "c", "mode"),
        missingParameter("network 'N'", "Filter", "n", "mode")}},
      {"brains and controllers are not judged",
       "neuron X { }\n" + filter +
           "brain B { use construct Filter(bogus = 1) as b; }\n"
           "controller R { interface { control gate g; } neurons { h : X [1]; }\n"
           "  expose { h -> g; } training { target: T[1]; } use construct Filter as r; }",
       {}},
      {"instances are judged against the first construct of a name",
       filter + "construct Filter { parameter other : int; }\n"
                "module M { use construct Filter(size = 1, mode = 2, other = 3) as f; }",
       {"duplicitni construct 'Filter'", unknownArgument("module 'M'", "Filter", "f", "other")}},
  });
}

}  // namespace
