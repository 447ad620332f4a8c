/*
 * Tests two symbol rules through expectRows tables: what a plasticity may read or limit, and
 * whether each chemistry.<name> path names a declared neuromodulator. The expected lists fix the
 * report order, so changing the pass's walk changes these rows. A channel that is only subscribed
 * fails both the dangling check and the plasticity symbol check.
 */
#include "tests/Nivora/SemanticTestSupport.h"

using namespace semantic_test;

namespace {

// Message for a path head that a plasticity may not read. Only the head segment is passed in.
std::string unknownSymbol(const std::string& plasticity, const std::string& symbol) {
  return "plasticity '" + plasticity + "': neznamy symbol '" + symbol +
         "' (dovoleno: pre, post, weight, chemistry, kanaly)";
}

// Message for a limit on any variable other than weight, pre or post. The match is case-sensitive.
std::string badLimit(const std::string& plasticity, const std::string& variable) {
  return "plasticity '" + plasticity + "': 'limit " + variable +
         "' — omezovat lze jen weight/pre/post";
}

std::string unknownModulator(const std::string& name) {
  return "neznamy neuromodulator 'chemistry." + name + "'";
}

// Every bad head is reported. In 'when q > q { weight = r; emit(s, q); }' this gives q, q, r, s,
// q, and then t from the next block. Assignment targets and callee names are skipped. Published
// channels and events may be read. Messages stay grouped per plasticity, with symbol messages
// before limit messages even when the limit is written first.
TEST(SemanticChemistry, PlasticitySymbols) {
  expectRows({
      {"synapse-local symbols", "plasticity p { when pre > 0.5 { weight += 0.01 * post; } }", {}},
      {"only the head of a path is judged",
       "plasticity p { when pre.rate > 0 { weight = post.level; } }",
       {}},
      {"an unknown head",
       "plasticity p { when spike.rate > 0 { } }",
       {unknownSymbol("p", "spike")}},
      {"every occurrence, the condition before the body, value before call",
       "plasticity p { when q > q { weight = r; emit(s, q); } when t > 0 { } }",
       {unknownSymbol("p", "q"), unknownSymbol("p", "q"), unknownSymbol("p", "r"),
        unknownSymbol("p", "s"), unknownSymbol("p", "q"), unknownSymbol("p", "t")}},
      {"assignment targets and callee names are not judged",
       "plasticity p { when pre > 0 { undeclared = 1; emit(post); } }",
       {}},
      {"published channels and events may be read",
       "source S { publish s: signal; } population P { publish pp: state; }\n"
       "circuit C { publish cc: signal; } module M { publish mm: signal; }\n"
       "brain B { publish bb: signal; } event ev when 1 > 0;\n"
       "plasticity p { when s + pp + cc + mm + bb + ev > 0 { } }",
       {}},
      {"a channel that is only subscribed may not",
       "source S { publish x: signal; } population P { subscribe { x; w; } }\n"
       "plasticity p { when w > 0 { } }",
       {"population 'P': kanal 'w' nikdo nepublikuje (visici subscribe/clamp)",
        unknownSymbol("p", "w")}},
      {"limits",
       "plasticity p { limit weight between 0 and 1; limit pre between -1 and 1;\n"
       "limit post between 0 and 2; limit delay between 0 and 5; limit Weight between 0 and 1; }",
       {badLimit("p", "delay"), badLimit("p", "Weight")}},
      {"all messages of one plasticity before the next; symbols before limits",
       "plasticity a { limit w between 0 and 1; when x > 0 { } }\n"
       "plasticity b { when y > 0 { } }",
       {unknownSymbol("a", "x"), badLimit("a", "w"), unknownSymbol("b", "y")}},
  });
}

// Only the second segment is looked up, so chemistry.x.dopamine fails on x. The walk visits
// neurons, populations, modules and then events, which gives the order d, a, c, b, a.
TEST(SemanticChemistry, Neuromodulators) {
  // Declarations from separate chemistry blocks are pooled, with or without an initial level.
  const std::string declared = "chemistry { dopamine : level = 0.2; } chemistry { ach : level; }\n";
  expectRows({
      {"declared, in any block",
       declared + "event e when chemistry.dopamine + chemistry.ach > 0; module M { on e { } }",
       {}},
      {"undeclared",
       "event e when chemistry.serotonin > 0; module M { on e { } }",
       {unknownModulator("serotonin")}},
      {"judged by the second segment alone",
       declared + "event e when chemistry.dopamine.level > chemistry.x.dopamine;\n"
                  "module M { on e { } }",
       {unknownModulator("x")}},
      {"a bare chemistry path passes the rule check and fails here",
       "plasticity p { when chemistry > 0 { weight += chemistry.da; } }",
       {"'chemistry' bez nazvu neuromodulatoru", unknownModulator("da")}},
      {"every occurrence, in the order of the program walk",
       "event e when chemistry.a > 0;\n"
       "module M { on e { } learning { rate: chemistry.b; } }\n"
       "population P { learning { enabled: chemistry.c; } }\n"
       "neuron N { fire when chemistry.d > chemistry.a; }\n",
       {unknownModulator("d"), unknownModulator("a"), unknownModulator("c"), unknownModulator("b"),
        unknownModulator("a")}},
      {"a name of another namespace is not a modulator",
       "chemistry { dopamine : level; } event e when dopamine > 0; module M { on e { } }",
       {}},
  });
}

}  // namespace
