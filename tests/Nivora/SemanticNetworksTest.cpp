/*
 * Checks the semantic rules for controllers, and for controller cycles in networks, by comparing
 * the analyzer's exact error lists row by row. controller() writes a whole controller from its
 * interface, the ports exposed from its group h of neuron X, and its training lines, so kNeuron
 * must come before it. msg() and cycle() build the expected message texts. kControllers declares
 * controller types with and without internal state, which the cycle rows then instantiate inside
 * networks.
 */
#include "tests/Nivora/SemanticTestSupport.h"

using namespace semantic_test;

namespace {

// A controller named `name` with the given interface lines, every port
// exposed from the group h, and the given training lines.
std::string controller(const std::string& name, const std::string& ports,
                       const std::vector<std::string>& exposed, const std::string& training,
                       const std::string& extra = "") {
  // Each listed port gets 'h -> port;', so a row lists a port here to make it exposed, even one
  // not declared in the interface.
  std::string exposes;
  for (const std::string& port : exposed) exposes += "h -> " + port + "; ";
  // The extra text lands inside the controller body after training, where rows add use and connect
  // lines.
  return "controller " + name + " { interface { " + ports + " } neurons { h : X [4]; }\n" +
         "  expose { " + exposes + "} training { " + training + " } " + extra + " }\n";
}

// Prefix of every message about the named controller.
std::string msg(const std::string& controller, const std::string& text) {
  return "controller '" + controller + "': " + text;
}

// Declares X so that group h : X [4] in every controller() resolves.
const std::string kNeuron = "neuron X { }\n";

// The target dimension is compared with one control width, chosen by priority. A select port's
// width beats a polarization port's, which beats the gates; each gate counts 1 even at width 3, so
// two gates give 2. With two select ports the ambiguity is reported once and the last width
// counts, so L[4] matches b[4] but L[3] does not. Only observe ports give width 0. A select port
// needs width 2 or more and top K in 1..width; top K on a gate and any polarization width other
// than 2 are errors.
TEST(SemanticNetworks, ControllerPorts) {
  // Message for a target without a usable dimension; 'no ports at all' has no training block and
  // gets it too.
  const std::string noDimension = "training target musi deklarovat rozmer jako target: Name[N]";
  expectRows({
      {"a clean controller",
       kNeuron + controller("R", "observe seen; control select pick[4] top 2;", {"seen", "pick"},
                            "target: Label[4];"),
       {}},
      {"select port of width 1",
       kNeuron + controller("R", "control select choice[1];", {"choice"}, "target: L[1];"),
       {msg("R", "select port musi mit sirku >= 2")}},
      {"top K beyond the width",
       kNeuron + controller("R", "control select s[4] top 5;", {"s"}, "target: L[4];"),
       {msg("R", "select top K musi byt v rozsahu 1..sirka portu")}},
      {"top K on a gate port",
       kNeuron + controller("R", "control gate g top 1;", {"g"}, "target: L[1];"),
       {msg("R", "'top K' lze pouzit pouze u select portu")}},
      {"top K equal to the width",
       kNeuron + controller("R", "control select s[3] top 3;", {"s"}, "target: L[3];"),
       {}},
      {"polarization port of the wrong width",
       kNeuron + controller("R", "control polarization p[3];", {"p"}, "target: L[2];"),
       {msg("R", "polarization port musi mit sirku presne 2")}},
      {"two select ports: reported once, the last width counts",
       kNeuron + controller("R", "control select a[3]; control select b[4];", {"a", "b"},
                            "target: L[4];"),
       {msg("R", "vice select portu ma nejednoznacny training target")}},
      {"two select ports against the first width",
       kNeuron + controller("R", "control select a[3]; control select b[4];", {"a", "b"},
                            "target: L[3];"),
       {msg("R", "vice select portu ma nejednoznacny training target"),
        msg("R", "rozmer targetu 3 neodpovida ridicimu portu 4")}},
      {"only observe ports: the target is judged against 0",
       kNeuron + controller("R", "observe o;", {"o"}, "target: L[1];"),
       {msg("R", "chybi ridici vystup control"),
        msg("R", "rozmer targetu 1 neodpovida ridicimu portu 0")}},
      {"no ports at all",
       "controller R { }",
       {msg("R", "chybi ridici vystup control"), msg("R", noDimension)}},
      {"two gates of width 3 count one each",
       kNeuron +
           controller("R", "control gate a[3]; control gate b[3];", {"a", "b"}, "target: L[2];"),
       {}},
      {"polarization wins over gates",
       kNeuron + controller("R", "control gate g; control polarization p[2];", {"g", "p"},
                            "target: L[3];"),
       {msg("R", "rozmer targetu 3 neodpovida ridicimu portu 2")}},
      {"a select port wins over both",
       kNeuron + controller("R", "control gate g; control polarization p[2]; control select s[5];",
                            {"g", "p", "s"}, "target: L[5];"),
       {}},
      {"duplicate port names",
       kNeuron + controller("R", "observe o; control gate o;", {"o"}, "target: L[1];"),
       {msg("R", "duplicitni port 'o'")}},
  });
}

// A target without a dimension, no target at all and dimension 0 all draw the same message. An
// expose naming an undeclared port q is an error, and the row still expects only o to lack a
// mapping. An expose from a use instance is accepted; one from an unknown group is not. The last
// row fixes the order of all rules in one controller: duplicate ports, missing control output,
// owns, the expose rules, one unexposed message per declaration of o, objective, reset, and
// finally the target.
TEST(SemanticNetworks, ControllerTrainingAndExposes) {
  const std::string gate = "control gate g;";
  const std::string noDimension = "training target musi deklarovat rozmer jako target: Name[N]";
  expectRows({
      {"target without a dimension",
       kNeuron + controller("R", gate, {"g"}, "target: Label;"),
       {msg("R", noDimension)}},
      {"no target", kNeuron + controller("R", gate, {"g"}, ""), {msg("R", noDimension)}},
      {"target dimension 0",
       kNeuron + controller("R", gate, {"g"}, "target: L[0];"),
       {msg("R", noDimension)}},
      {"settings this version does not support",
       kNeuron + controller("R", gate, {"g"},
                            "target: L[1]; owns: external fixed; objective: reinforcement;\n"
                            "reset: never;"),
       {msg("R", "MVP podporuje pouze 'owns: internal learnable', zadano 'external fixed'"),
        msg("R", "MVP podporuje jen objective supervised"),
        msg("R", "MVP vyzaduje reset per_sequence")}},
      {"an expose to an undeclared port still counts as exposed",
       kNeuron + controller("R", "control gate g; observe o;", {"g", "q"}, "target: L[1];"),
       {msg("R", "expose na nedeklarovany port 'q'"), msg("R", "port 'o' nema expose mapovani")}},
      {"an expose from an unknown group",
       kNeuron + "controller R { interface { control gate g; } expose { z -> g; }\n"
                 "  training { target: L[1]; } }",
       {msg("R", "expose z nezname skupiny 'z'")}},
      {"an expose from a use instance",
       kNeuron + "controller R { interface { control gate g; } use neuron X as n;\n"
                 "  expose { n -> g; } training { target: L[1]; } }",
       {}},
      {"every rule of one controller, in order",
       kNeuron + "controller R { interface { observe o; observe o; } expose { z -> q; }\n"
                 "  training { owns: shared; objective: rl; reset: never; target: L; } }",
       {msg("R", "duplicitni port 'o'"), msg("R", "chybi ridici vystup control"),
        msg("R", "MVP podporuje pouze 'owns: internal learnable', zadano 'shared'"),
        msg("R", "expose na nedeklarovany port 'q'"), msg("R", "expose z nezname skupiny 'z'"),
        msg("R", "port 'o' nema expose mapovani"), msg("R", "port 'o' nema expose mapovani"),
        msg("R", "MVP podporuje jen objective supervised"),
        msg("R", "MVP vyzaduje reset per_sequence"), msg("R", noDimension)}},
  });
}

// Fixed forbids learning yet has two learned edges, hebbian and oja, beside one plain edge. Each
// learned edge draws one construct message, once, even though Fixed is used twice. Each use of
// Fixed inside the controller, f1 and f4, adds its own controller message. FixedClean has no
// learned edge and Free does not forbid learning, so neither draws anything.
TEST(SemanticNetworks, ControllerOwnsForbiddenLearning) {
  const std::string constructs =
      "construct Fixed { learning: forbidden; neurons { a : X [1]; }\n"
      "  connect a -> a; connect a -> a { plasticity: hebbian; } connect a -> a { plasticity: oja; "
      "} }\n"
      "construct FixedClean { learning: forbidden; neurons { a : X [1]; } connect a -> a; }\n"
      "construct Free { neurons { a : X [1]; } connect a -> a { plasticity: hebbian; } }\n";
  // Shared beginning of both construct messages; each row appends the plasticity name and the
  // closing text.
  const std::string fixedMessage =
      "construct 'Fixed': 'learning: forbidden' porusen — hrana s ucenou plasticitou '";
  expectRows({
      {"one message per use of a fixed construct with learned edges",
       kNeuron + constructs +
           controller("R", "control gate g;", {"g"}, "target: L[1];",
                      "use construct Fixed as f1; use construct FixedClean as f2;\n"
                      "use construct Free as f3; use construct Fixed as f4;"),
       {fixedMessage + "hebbian' (pevny substrat nesmi mit uceni)",
        fixedMessage + "oja' (pevny substrat nesmi mit uceni)",
        msg("R", "vlastni ucitelnou hranu uvnitr learning: forbidden constructu 'Fixed'"),
        msg("R", "vlastni ucitelnou hranu uvnitr learning: forbidden constructu 'Fixed'")}},
  });
}

// Two controller types whose instances the networks wire together; `Held`
// keeps state on an internal delayed connect.
const std::string kControllers =
    kNeuron + controller("A", "observe i; control gate o;", {"i", "o"}, "target: L[1];") +
    controller("Held", "observe i; control gate o;", {"i", "o"}, "target: L[1];",
               "connect h -> h { delay: 1; }") +
    controller("Zero", "observe i; control gate o;", {"i", "o"}, "target: L[1];",
               "connect h -> h { delay: 0; }") +
    "population P { neurons { p : X [1]; } }\n";

// Expected text for a cycle in the network, naming the edge from -> to at which the analyzer
// reports it.
std::string cycle(const std::string& network, const std::string& from, const std::string& to) {
  return "network '" + network + "': cyklus mezi controllery '" + from + "' -> '" + to +
         "' bez delay/stavoveho prvku";
}

// Edges run between controller instances of one network, from the source instance to the target
// instance. A cycle is broken by a connect with a positive delay, or by a controller type like
// Held whose internal connect has a positive delay; delay 0 and Zero break nothing. Each network
// gets at most one message, naming the edge that closes back to where the search began: with a
// used first it is b -> a, with b first it is a -> b. In the ring a -> b -> c -> a, the extra c ->
// b cycle adds no second message.
TEST(SemanticNetworks, ControllerCycles) {
  // Declares a and b as A, which holds no state, and adds the row's connects.
  auto net = [](const std::string& body) {
    return kControllers + "network N { use controller A as a; use controller A as b; " + body +
           " }";
  };
  // Connects that touch a population or stay within one instance add no edge. The last use of an
  // instance name decides its type, so b ends as Held and no cycle remains. An undeclared type
  // like Ghost is left out, leaving only its resolution errors. Controllers in a brain are not
  // searched.
  expectRows({
      {"a to b and back", net("connect a.o -> b.i; connect b.o -> a.i;"), {cycle("N", "b", "a")}},
      {"a delay on either connect breaks it",
       net("connect a.o -> b.i; connect b.o -> a.i { delay: 2; }"),
       {}},
      {"a zero delay does not",
       net("connect a.o -> b.i { delay: 0; } connect b.o -> a.i;"),
       {cycle("N", "b", "a")}},
      {"a controller holding state breaks it",
       kControllers + "network N { use controller A as a; use controller Held as b;\n"
                      "  connect a.o -> b.i; connect b.o -> a.i; }",
       {}},
      {"an internal connect without a positive delay is no state",
       kControllers + "network N { use controller A as a; use controller Zero as b;\n"
                      "  connect a.o -> b.i; connect b.o -> a.i; }",
       {cycle("N", "b", "a")}},
      {"three in a ring, one message",
       net("use controller A as c; connect a.o -> b.i; connect b.o -> c.i; connect c.o -> a.i;\n"
           "connect c.o -> b.i;"),
       {cycle("N", "c", "a")}},
      {"the search starts at the first instance used",
       kControllers + "network N { use controller A as b; use controller A as a;\n"
                      "  connect a.o -> b.i; connect b.o -> a.i; }",
       {cycle("N", "a", "b")}},
      {"connects to a population and within one instance make no edges",
       kControllers + "network N { use controller A as a; use population P as pop;\n"
                      "  connect a.o -> pop.p; connect pop.p -> a.i; connect a.o -> a.i; }",
       {}},
      {"a later use of an instance name replaces the controller",
       kControllers +
           "network N { use controller A as a; use controller A as b; use controller Held as b;\n"
           "  connect a.o -> b.i; connect b.o -> a.i; }",
       {}},
      {"undeclared controller types are left out",
       kControllers + "network N { use controller A as a; use controller Ghost as g;\n"
                      "  connect a.o -> g.i; connect g.o -> a.i; }",
       {"network 'N': 'use controller Ghost as g' — neznamy typ 'Ghost'",
        "network 'N' connect(dst): endpoint 'g.i' — nelze sestoupit do 'g' (neznamy typ "
        "'Ghost')",
        "network 'N' connect(src): endpoint 'g.o' — nelze sestoupit do 'g' (neznamy typ "
        "'Ghost')"}},
      {"one message per network",
       kControllers + "network N { use controller A as a; use controller A as b;\n"
                      "  connect a.o -> b.i; connect b.o -> a.i; }\n"
                      "network M { use controller A as x; use controller A as y;\n"
                      "  connect x.o -> y.i; connect y.o -> x.i; }",
       {cycle("N", "b", "a"), cycle("M", "y", "x")}},
      {"controllers in brains are not searched",
       kControllers + "brain B { use controller A as a; use controller A as b;\n"
                      "  connect a.o -> b.i; connect b.o -> a.i; }",
       {}},
  });
}

}  // namespace
