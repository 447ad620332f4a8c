/*
 * Checks the channel rules of the semantic pass through table rows given to expectRows. Each row
 * holds a description, a source text and the exact messages expected. DeadPublications rows add a
 * second list for publications nobody consumes. The helpers build those messages from an owner
 * label and a channel name. Each expected list fixes the report order, so the rows also pin down
 * the pass's walk.
 */
#include "tests/Nivora/SemanticTestSupport.h"

using namespace semantic_test;

namespace {

// Message for a consumer whose channel has no publisher. As the Consumers rows show, the owner
// label names the container and adds ' clamp' or ' on <event>' for a clamp or a handler.
std::string dangling(const std::string& owner, const std::string& channel) {
  return owner + ": kanal '" + channel + "' nikdo nepublikuje (visici subscribe/clamp)";
}

// Message for a publication that nobody reads. The rows label it with the first publisher of the
// channel.
std::string dead(const std::string& owner, const std::string& channel) {
  return owner + ": kanal '" + channel + "' nikdo neodebira (mrtvy publish)";
}

// The flow conflict message names only the channel, so it appears once however many publishers
// disagree.
std::string flows(const std::string& channel) {
  return "kanal '" + channel + "' ma nekonzistentni flow_type mezi publishery";
}

// Flow kinds are compared across all publishers of a channel. An event declaration counts as an
// event publication of its own name, so source S's signal 'tick' against event tick gives one
// conflict, while circuit C's event 'tick' agrees.
TEST(SemanticChannels, FlowKinds) {
  expectRows({
      {"no channels at all", "neuron X { } population P { neurons { a : X [1]; } }", {}},
      {"signal and state disagree",
       "population P { publish c: signal; } module M { publish c: state; subscribe { c; } }",
       {flows("c")}},
      {"the same flow twice agrees",
       "population P { publish c: signal; } module M { publish c: signal; subscribe { c; } }",
       {}},
      {"one message per channel, however many disagree",
       "source S { publish c: signal; publish c: state; publish c: event; publish c: signal; }\n"
       "brain B { subscribe { c; } }",
       {flows("c")}},
      {"an event publishes its own name as an event flow",
       "source S { publish tick: signal; } event tick when 1 > 0;\n"
       "module M { on tick { } }",
       {flows("tick")}},
      {"event flows agree with an event publication",
       "circuit C { publish tick: event; } event tick when 1 > 0; module M { on tick { } }",
       {}},
  });
}

// Each dangling consumer is reported by itself, so subscribing z twice gives two messages. In the
// order row, the clamp endpoint errors come first, then consumers by container: source,
// population, circuit, module, brain. Within one container the order is subscriptions, then
// clamps, then handlers, as m1, m2, m3 show. Handlers of winner, fire and ignition need no
// publisher.
TEST(SemanticChannels, Consumers) {
  expectRows({
      {"handlers of built-in events need no publisher",
       "module M { on winner { x = 1; } on fire { } on ignition { } }",
       {}},
      {"a handler of an unpublished event",
       "module M { on tick { } }",
       {dangling("module 'M' on tick", "tick")}},
      {"a handler consumes the event's channel",
       "event tick when 1 > 0; module M { on tick { } }",
       {}},
      {"clamp to an unpublished channel",
       "neuron X { } population P { neurons { a : X [1]; } clamp a to c; }",
       {dangling("population 'P' clamp", "c")}},
      {"every subscription is judged by itself",
       "source S { subscribe { z; z; } } brain B { subscribe { z; } }",
       {dangling("source 'S'", "z"), dangling("source 'S'", "z"), dangling("brain 'B'", "z")}},
      {"consumers in their fixed order",
       "brain B { subscribe { b; } }\n"
       "module M { on m3 { } clamp q to m2; subscribe { m1; } }\n"
       "circuit C { clamp q to c2; subscribe { c1; } }\n"
       "population P { clamp q to p2; subscribe { p1; } }\n"
       "source S { subscribe { s; } }\n",
       {"population 'P' clamp: endpoint 'q' — neznamy segment 'q'",
        "circuit 'C' clamp: endpoint 'q' — neznamy segment 'q'",
        "module 'M' clamp: endpoint 'q' — neznamy segment 'q'", dangling("source 'S'", "s"),
        dangling("population 'P'", "p1"), dangling("population 'P' clamp", "p2"),
        dangling("circuit 'C'", "c1"), dangling("circuit 'C' clamp", "c2"),
        dangling("module 'M'", "m1"), dangling("module 'M' clamp", "m2"),
        dangling("module 'M' on m3", "m3"), dangling("brain 'B'", "b")}},
      {"flow errors come before dangling consumers",
       "source S { subscribe { nobody; } } population P { publish c: signal; }\n"
       "module M { publish c: state; subscribe { c; } }",
       {flows("c"), dangling("source 'S'", "nobody")}},
  });
}

// Any read consumes a channel: a subscription, a clamp target or its condition, the head of a path
// in an event condition, or a learning rate. A bare name that is only a prefix, like cu for cue,
// does not consume it. Handling a built-in event consumes nothing, so a publication of winner
// stays dead. Dead messages follow the order of first publication, so b from S comes before a from
// B.
TEST(SemanticChannels, DeadPublications) {
  expectRows({
      {"nobody consumes", "population P { publish c: signal; }", {}, {dead("population 'P'", "c")}},
      {"a subscription consumes",
       "source S { publish c: signal; } module M { subscribe { c; } }",
       {}},
      {"a path head in a walked expression consumes",
       "source S { publish c: signal; } event e when c.level > 0.5; module M { on e { } }",
       {}},
      {"a prefix of the name does not",
       "source S { publish cue: signal; } event e when cu > 0.5; module M { on e { } }",
       {},
       {dead("source 'S'", "cue")}},
      {"labelled with the first publisher",
       "source S { publish c: signal; } module M { publish c: signal; }",
       {},
       {dead("source 'S'", "c")}},
      {"an event nobody handles", "event e when 1 > 0;", {}, {dead("event 'e'", "e")}},
      {"a clamp consumes; its condition does too",
       "neuron X { } source S { publish c: signal; publish d: signal; }\n"
       "population P { neurons { a : X [1]; } clamp a to c when d > 0; }",
       {}},
      {"a handler of a built-in event consumes nothing",
       "module M { publish winner: event; on winner { } }",
       {},
       {dead("module 'M'", "winner")}},
      {"a path in a learning rate consumes",
       "population P { publish c: signal; learning { rate: c * 0.1; } }",
       {}},
      {"several dead channels, in order of first publication",
       "source S { publish b: signal; } brain B { publish a: state; publish b: signal; }",
       {},
       {dead("source 'S'", "b"), dead("brain 'B'", "a")}},
  });
}

}  // namespace
