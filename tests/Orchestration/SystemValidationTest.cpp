/*
 * Runs validate() over variations of a small valid two-engine system and compares the exact
 * ordered issue list, shown as "path | message" lines. Each runRows row edits a fresh baseSystem
 * copy, so its expected list holds only the issues that its edit causes, in checking order.
 * Separate tests cover the identity, schema and embedding-space predicates, the source locations
 * attached to issues, and the algebraic-cycle search. That search reports cycles after every other
 * issue, and it must finish on a 100000-engine ring without exhausting the stack.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/SystemValidation.h"
#include "OrchestrationTestSupport.h"

using namespace Pelorin::Core::Orchestration;
using orchestration_test::port;

namespace {

// A valid Sync engine with one input "in" and one output "out". It requires the capability
// "execute".
EngineSpec engine(const std::string& id) {
  EngineSpec e;
  e.id = id;
  e.kind = EngineClass::Sync;
  e.implementation = "sync-reference-v2";
  e.semanticApiVersion = 1;
  e.requiredCapabilities = {"execute"};
  e.ports = {port("in", 0), port("out", 1)};
  return e;
}

// Capacity 4 and overflow policy 0 are explicit, so the connection passes the queue checks. The
// default delay of 0 makes any loop through it algebraic.
ConnectionSpec connection(const std::string& id, const std::string& from, const std::string& to,
                          std::int64_t delay = 0) {
  ConnectionSpec c;
  c.id = id;
  c.sourceEngine = from;
  c.sourcePort = "out";
  c.destinationEngine = to;
  c.destinationPort = "in";
  c.delay = delay;
  c.capacity = 4;
  c.overflowPolicy = 0;
  return c;
}

// An Identity adapter whose ports match the engine ports. It has a non-empty config hash, so it is
// valid as built.
AdapterSpec adapter(const std::string& id) {
  AdapterSpec a;
  a.id = id;
  a.kind = AdapterKind::Identity;
  a.input = port("in", 0);
  a.output = port("out", 1);
  a.configHash = "identity";
  a.requiredCapabilities = {"convert"};
  return a;
}

// Engines a and b, each with an input "in" and an output "out", and a
// zero-delay connection c1 from a to b: valid as it stands.
SystemSpec baseSystem() {
  SystemSpec s;
  s.id = "system";
  s.engines = {engine("a"), engine("b")};
  s.connections = {connection("c1", "a", "b")};
  return s;
}

// The id is computed from the other fields, so the space is self-consistent. Its dimension must
// still equal the last extent of the port that carries it.
EmbeddingSpaceId space(std::uint64_t dimension) {
  EmbeddingSpaceId e;
  e.model = "m";
  e.tokenizer = "t";
  e.pooling = "mean";
  e.normalization = "l2";
  e.metric = "cosine";
  e.dimension = dimension;
  e.id = computeEmbeddingSpaceId(e);
  return e;
}

// Used to show that the id check is case-sensitive.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "path | message" lines, so a failing row shows the whole list.
std::vector<std::string> describe(const std::vector<ValidationIssue>& issues) {
  std::vector<std::string> lines;
  for (const ValidationIssue& issue : issues) lines.push_back(issue.path + " | " + issue.message);
  return lines;
}

struct Row {
  const char* name;
  std::function<void(SystemSpec&)> change;
  std::vector<std::string> expected;
};

void runRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SystemSpec s = baseSystem();
    row.change(s);
    EXPECT_EQ(describe(validate(s)), row.expected) << row.name;
  }
}

// Connection issues use this endpoint-qualified path. Cycle issues use the bare "connection.<id>"
// instead.
const std::string kC1 = "connection.c1 (a.out -> b.in)";

}  // namespace

TEST(SystemValidation, IdentityRule) {
  EXPECT_TRUE(isValidIdentity("a"));
  // Letters, digits, underscore, hyphen and dot are allowed, from 1 to 255 characters.
  EXPECT_TRUE(isValidIdentity("Az09_-."));
  EXPECT_TRUE(isValidIdentity(std::string(255, 'x')));
  EXPECT_FALSE(isValidIdentity(std::string(256, 'x')));
  EXPECT_FALSE(isValidIdentity(""));
  for (std::string bad : {"a b", "a/b", "a:b", "a\tb", "a\xC8"}) {
    EXPECT_FALSE(isValidIdentity(bad)) << bad;
  }
  // The explicit length keeps the embedded NUL in the string. A plain literal would stop at "a"
  // and pass.
  EXPECT_FALSE(isValidIdentity(std::string("a\0b", 3)));
}

TEST(SystemValidation, SchemaRule) {
  for (const char* good : {"Vector/1", "Control/1", "Vector/001", "Vector/01", "vector/1",
                           "Embedding/1", "a b\x80/1", "Vector/00000000000000000001"}) {
    EXPECT_TRUE(isSupportedSchemaVersion(good)) << good;
  }
  for (const char* bad : {"Vector/2", "Vector/", "/1", "Vector/1a", "Vector/1/2", "Vector",
                          "Vector/1 ", "Vector/0", "", "Vector/4294967297", "Vector/99999999999"}) {
    EXPECT_FALSE(isSupportedSchemaVersion(bad)) << bad;
  }
  // The limit covers the whole string: 253 + 2 = 255 characters pass, 256 do not.
  EXPECT_TRUE(isSupportedSchemaVersion(std::string(253, 'x') + "/1"));
  EXPECT_FALSE(isSupportedSchemaVersion(std::string(254, 'x') + "/1"));

  EXPECT_TRUE(isEmbeddingSchema("Embedding/1"));
  // The check is a case-sensitive "Embedding/" prefix test and does not look at the version.
  EXPECT_TRUE(isEmbeddingSchema("Embedding/"));
  EXPECT_FALSE(isEmbeddingSchema("embedding/1"));
  EXPECT_FALSE(isEmbeddingSchema("Embedding"));
}

TEST(SystemValidation, EmptySystemHasOneIssue) {
  // With no engines, connections or adapters, the empty identity is the only complaint.
  const std::vector<ValidationIssue> issues = validate(SystemSpec{});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], (ValidationIssue{"system.id", "invalid or empty system identity", {}}));
}

TEST(SystemValidation, EngineChecksInOrder) {
  runRows({
      {"valid", [](SystemSpec&) {}, {}},
      {"every engine and port problem",
       [](SystemSpec& s) {
         EngineSpec e = engine("bad id");
         e.semanticApiVersion = 0;
         e.requiredCapabilities = {"x", "bad cap", "x", "y"};
         PortSpec p = port("", 0, {}, "Vector/2");
         // The first "ok" fails on its zero extent. The second "ok" fails only as a duplicate id.
         e.ports = {p, port("ok", 0, {2, 0}), port("ok", 1, {2}, "Vector/1"),
                    port("t", 0, {2}, "Vector/1")};
         e.ports[3].dtype = static_cast<DType>(9);
         s.engines.push_back(e);
       },
       {"engine.bad id | invalid or duplicate engine identity",
        "engine.bad id | semantic API version must be explicit and positive",
        "engine.bad id | invalid or duplicate required capability",
        "engine.bad id | invalid or duplicate required capability",
        "engine.bad id.port. | invalid or duplicate port identity",
        "engine.bad id.port. | unknown schema family/version (v4 alpha supports version 1)",
        "engine.bad id.port. | empty, zero, unknown-dtype or overflowing tensor shape",
        "engine.bad id.port.ok | empty, zero, unknown-dtype or overflowing tensor shape",
        "engine.bad id.port.ok | invalid or duplicate port identity",
        "engine.bad id.port.t | empty, zero, unknown-dtype or overflowing tensor shape"}},
      {"overflowing port tensor",
       [](SystemSpec& s) {
         // 2^62 * 2 = 2^63 elements is a valid count, but 4 bytes each makes 2^65 bytes, which
         // overflows.
         s.engines[0].ports[0].shape = {std::uint64_t{1} << 62, 2};
       },
       {"engine.a.port.in | empty, zero, unknown-dtype or overflowing tensor shape"}},
      {"second engine with the same id; connections resolve against the first",
       [](SystemSpec& s) {
         // Only the second "a" is reported. Connections look up the first "a", which has no port
         // "only".
         EngineSpec dup = engine("a");
         dup.ports = {port("only", 1)};
         s.engines.push_back(dup);
         ConnectionSpec c = connection("c2", "a", "b", 1);
         c.sourcePort = "only";
         s.connections.push_back(c);
       },
       {"engine.a | invalid or duplicate engine identity",
        "connection.c2 (a.only -> b.in) | source engine/port does not exist"}},
  });
}

TEST(SystemValidation, IssueLocations) {
  SystemSpec s = baseSystem();
  s.id = "";
  s.engines[0].semanticApiVersion = 0;
  s.engines[0].location = {"sys.txt", 3, 4};
  s.engines[0].ports[0].schema = "Vector/2";
  s.engines[0].ports[0].location = {"sys.txt", 5, 6};
  s.connections[0].delay = -1;
  s.connections[0].location = {"sys.txt", 9, 1};
  // Policy 2 without a fallback engine adds a system-level issue. It lands between the port issue
  // and the connection issue, so failure-policy checks run after engines and before connections.
  s.failurePolicy = 2;
  const std::vector<ValidationIssue> issues = validate(s);
  ASSERT_EQ(issues.size(), 5u) << ::testing::PrintToString(describe(issues));
  // Issues about the system itself carry an empty location. Engine, port and connection issues
  // carry their own.
  EXPECT_EQ(issues[0].location, SourceLocation{});
  EXPECT_EQ(issues[1].location, (SourceLocation{"sys.txt", 3, 4}));
  EXPECT_EQ(issues[2].location, (SourceLocation{"sys.txt", 5, 6}));
  EXPECT_EQ(issues[3].path, "system.failure");
  EXPECT_EQ(issues[3].location, SourceLocation{});
  EXPECT_EQ(issues[4].location, (SourceLocation{"sys.txt", 9, 1}));
}

TEST(SystemValidation, EmbeddingPorts) {
  // Every failing embedding case produces this one message, so the rows differ only in which rule
  // they break.
  const char* kNeeds =
      "engine.a.port.e | Embedding schema requires a complete, self-consistent "
      "EmbeddingSpaceId";
  auto withEmbedding = [](std::function<void(PortSpec&)> change) {
    return [change](SystemSpec& s) {
      PortSpec p = port("e", 1, {4, 8}, "Embedding/1");
      p.embeddingSpace = space(8);
      change(p);
      s.engines[0].ports.push_back(p);
    };
  };
  runRows({
      {"complete space", withEmbedding([](PortSpec&) {}), {}},
      {"no space", withEmbedding([](PortSpec& p) { p.embeddingSpace.reset(); }), {kNeeds}},
      {"dimension differs from last extent",
       withEmbedding([](PortSpec& p) { p.embeddingSpace = space(4); }),
       {kNeeds}},
      {"upper-case id",
       withEmbedding([](PortSpec& p) { p.embeddingSpace->id = upper(p.embeddingSpace->id); }),
       {kNeeds}},
      {"stale id", withEmbedding([](PortSpec& p) { p.embeddingSpace->metric = "dot"; }), {kNeeds}},
      {"empty metric",
       withEmbedding([](PortSpec& p) {
         p.embeddingSpace->metric = "";
         p.embeddingSpace->id = computeEmbeddingSpaceId(*p.embeddingSpace);
       }),
       {kNeeds}},
      {"port dtype differs",
       withEmbedding([](PortSpec& p) { p.dtype = DType::Float64; }),
       {kNeeds}},
      {"empty projection and lora are fine",
       withEmbedding([](PortSpec& p) {
         p.embeddingSpace->projection = "";
         p.embeddingSpace->lora = "";
       }),
       {}},
      {"non-embedding schema with a space",
       withEmbedding([](PortSpec& p) { p.schema = "Vector/1"; }),
       {"engine.a.port.e | non-Embedding schema must not carry EmbeddingSpaceId"}},
  });

  // The space with model "m14" hashes below 2^60, so its id has 15 digits and
  // a zero-padded 16-digit form must be refused.
  EmbeddingSpaceId shortSpace = space(8);
  shortSpace.model = "m14";
  shortSpace.id = computeEmbeddingSpaceId(shortSpace);
  ASSERT_EQ(shortSpace.id.size(), 15u);
  PortSpec p = port("e", 1, {8}, "Embedding/1");
  p.embeddingSpace = shortSpace;
  EXPECT_TRUE(isCompleteEmbeddingSpace(shortSpace, p));
  shortSpace.id = "0" + shortSpace.id;
  EXPECT_FALSE(isCompleteEmbeddingSpace(shortSpace, p));
}

TEST(SystemValidation, FailurePolicy) {
  runRows({
      {"fallback needs an engine",
       [](SystemSpec& s) { s.failurePolicy = 2; },
       {"system.failure | declared fallback policy requires an engine"}},
      {"fallback to a missing engine",
       [](SystemSpec& s) {
         s.failurePolicy = 2;
         s.fallbackEngine = "zz";
       },
       {"system.failure | declared fallback engine does not exist"}},
      {"fallback to a rejected engine id",
       [](SystemSpec& s) {
         s.engines.push_back(engine("bad id"));
         s.failurePolicy = 2;
         s.fallbackEngine = "bad id";
       },
       {"engine.bad id | invalid or duplicate engine identity",
        "system.failure | declared fallback engine does not exist"}},
      {"fallback to an existing engine",
       [](SystemSpec& s) {
         s.failurePolicy = 2;
         s.fallbackEngine = "b";
       },
       {}},
      {"fallback engine without the policy",
       [](SystemSpec& s) {
         s.failurePolicy = 1;
         s.fallbackEngine = "";
       },
       {"system.failure | fallback engine is only valid with declared fallback policy"}},
      {"other policies are not interpreted", [](SystemSpec& s) { s.failurePolicy = 7; }, {}},
  });
}

TEST(SystemValidation, AdapterChecksInOrder) {
  runRows({
      {"well-formed adapter", [](SystemSpec& s) { s.adapters = {adapter("id")}; }, {}},
      {"every adapter problem",
       [](SystemSpec& s) {
         AdapterSpec a = adapter("");
         a.kind = AdapterKind::Linear;
         a.input = port("in", 1, {}, "Vector/2");
         a.input.embeddingSpace = space(2);
         a.output = port("out", 0, {2}, "Embedding/1");
         a.semanticApiVersion = 0;
         a.requiredCapabilities = {"ok", "ok"};
         a.configHash = "";
         a.latency = -1;
         a.variant = 7;
         a.lowRankOverlay = 1;
         s.adapters = {a};
       },
       {"adapter. | invalid or duplicate adapter identity",
        "adapter. | adapter endpoints must be input then output",
        "adapter. | adapter uses unknown schema version",
        "adapter. | adapter has invalid tensor shape/dtype",
        "adapter. | non-Embedding port must not carry EmbeddingSpaceId",
        "adapter. | Embedding port requires a complete, self-consistent EmbeddingSpaceId",
        "adapter. | semantic API version must be explicit and positive",
        "adapter. | invalid or duplicate required capability",
        "adapter. | adapter config hash is required",
        "adapter. | adapter latency cannot be negative", "adapter. | unknown adapter variant",
        "adapter. | LoRA/low-rank overlay cannot be registered as schema adapter",
        "adapter. | parameterized adapter requires weight hash"}},
      {"duplicate adapter id",
       [](SystemSpec& s) {
         // Only the second "x" is flagged, so the message appears once.
         s.adapters = {adapter("x"), adapter("x")};
       },
       {"adapter.x | invalid or duplicate adapter identity"}},
      {"cast changes the schema",
       [](SystemSpec& s) {
         AdapterSpec a = adapter("x");
         a.kind = AdapterKind::Cast;
         a.output.schema = "Control/1";
         s.adapters = {a};
       },
       {"adapter.x | identity/cast/reshape must preserve schema and embedding space"}},
      {"reshape changes the embedding space",
       [](SystemSpec& s) {
         AdapterSpec a = adapter("x");
         a.kind = AdapterKind::Reshape;
         a.input = port("in", 0, {2}, "Embedding/1");
         a.input.embeddingSpace = space(2);
         a.output = port("out", 1, {1, 2}, "Embedding/1");
         a.output.embeddingSpace = space(2);
         a.output.embeddingSpace->lora = "l";
         a.output.embeddingSpace->id = computeEmbeddingSpaceId(*a.output.embeddingSpace);
         s.adapters = {a};
       },
       {"adapter.x | identity/cast/reshape must preserve schema and embedding space"}},
      {"pooling may change the schema and has no weights",
       [](SystemSpec& s) {
         AdapterSpec a = adapter("x");
         a.kind = AdapterKind::TemporalPooling;
         a.output.schema = "Control/1";
         s.adapters = {a};
       },
       {}},
      {"unknown kind code is not reported",
       [](SystemSpec& s) {
         AdapterSpec a = adapter("x");
         a.kind = static_cast<AdapterKind>(9);
         a.output.schema = "Control/1";
         s.adapters = {a};
       },
       {}},
      {"parameterized kind with weights",
       [](SystemSpec& s) {
         AdapterSpec a = adapter("x");
         a.kind = AdapterKind::TokenEmbedding;
         a.weightHash = "w";
         a.output.schema = "Control/1";
         s.adapters = {a};
       },
       {}},
  });

  // The embedding issues of adapter ports carry the port's location.
  SystemSpec s = baseSystem();
  AdapterSpec a = adapter("x");
  a.location = {"a.txt", 1, 1};
  a.output.embeddingSpace = space(2);
  a.output.location = {"a.txt", 2, 2};
  s.adapters = {a};
  const std::vector<ValidationIssue> issues = validate(s);
  ASSERT_EQ(issues.size(), 2u) << ::testing::PrintToString(describe(issues));
  EXPECT_EQ(issues[0].location, (SourceLocation{"a.txt", 2, 2}));
  EXPECT_EQ(issues[1].message, "identity/cast/reshape must preserve schema and embedding space");
  EXPECT_EQ(issues[1].location, (SourceLocation{"a.txt", 1, 1}));
}

TEST(SystemValidation, ConnectionChecksInOrder) {
  runRows({
      {"everything wrong with one connection",
       [](SystemSpec& s) {
         // Connection checks run in this order: identity, source, destination, adapter, delay,
         // capacity, overflow policy. All are reported for a single connection.
         ConnectionSpec& c = s.connections[0];
         c.id = "c 1";
         c.sourcePort = "nope";
         c.destinationEngine = "ghost";
         c.adapter = "missing";
         c.delay = -2;
         c.capacity.reset();
         c.overflowPolicy.reset();
       },
       {"connection.c 1 (a.nope -> ghost.in) | invalid or duplicate connection identity",
        "connection.c 1 (a.nope -> ghost.in) | source engine/port does not exist",
        "connection.c 1 (a.nope -> ghost.in) | destination engine/port does not exist",
        "connection.c 1 (a.nope -> ghost.in) | named adapter does not exist",
        "connection.c 1 (a.nope -> ghost.in) | negative connection delay",
        "connection.c 1 (a.nope -> ghost.in) | queue capacity must be explicit, finite and "
        "positive",
        "connection.c 1 (a.nope -> ghost.in) | overflow policy must be explicit"}},
      {"duplicate connection id",
       [](SystemSpec& s) { s.connections.push_back(connection("c1", "a", "b", 1)); },
       {kC1 + " | invalid or duplicate connection identity"}},
      {"ports in the wrong direction",
       [](SystemSpec& s) {
         s.connections[0].sourcePort = "in";
         s.connections[0].destinationPort = "out";
       },
       {"connection.c1 (a.in -> b.out) | source port is not an output",
        "connection.c1 (a.in -> b.out) | destination port is not an input"}},
      {"contract mismatch without adapter",
       [](SystemSpec& s) { s.engines[1].ports[0].clock = 2; },
       {kC1 + " | source schema/shape/dtype/clock mismatch without a compatible adapter input"}},
      {"unknown adapter falls back to a direct comparison",
       [](SystemSpec& s) {
         s.connections[0].adapter = "missing";
         s.engines[1].ports[0].shape = {3};
       },
       {kC1 + " | named adapter does not exist",
        kC1 + " | source schema/shape/dtype/clock mismatch without a compatible adapter input"}},
      {"unknown adapter with matching ports",
       [](SystemSpec& s) { s.connections[0].adapter = "missing"; },
       {kC1 + " | named adapter does not exist"}},
      {"adapter between different shapes",
       [](SystemSpec& s) {
         AdapterSpec a = adapter("r");
         a.kind = AdapterKind::Reshape;
         a.output.shape = {1, 2};
         s.adapters = {a};
         s.engines[1].ports[0].shape = {1, 2};
         s.connections[0].adapter = "r";
       },
       {}},
      {"adapter input and output both mismatch",
       [](SystemSpec& s) {
         AdapterSpec a = adapter("r");
         a.input.dtype = DType::Float64;
         a.output.dtype = DType::Float64;
         s.adapters = {a};
         s.connections[0].adapter = "r";
       },
       {kC1 + " | source schema/shape/dtype/clock mismatch without a compatible adapter input",
        kC1 + " | adapter output is incompatible with destination"}},
      {"zero capacity",
       [](SystemSpec& s) { s.connections[0].capacity = 0; },
       {kC1 + " | queue capacity must be explicit, finite and positive"}},
      {"drop policy 3 without lossy delivery",
       [](SystemSpec& s) { s.connections[0].overflowPolicy = 3; },
       {kC1 + " | drop policy requires destination port realtime_lossy"}},
      {"drop policy 2 without lossy delivery",
       [](SystemSpec& s) { s.connections[0].overflowPolicy = 2; },
       {kC1 + " | drop policy requires destination port realtime_lossy"}},
      {"drop policy with lossy delivery",
       [](SystemSpec& s) {
         s.connections[0].overflowPolicy = 3;
         s.connections[0].realtimeLossy = 1;
       },
       {}},
      {"refusing policy", [](SystemSpec& s) { s.connections[0].overflowPolicy = 1; }, {}},
  });
}

TEST(SystemValidation, AlgebraicCycles) {
  const std::string kCycle = "algebraic cycle without delay/state boundary: ";
  auto ring = [](SystemSpec& s) {
    s.engines = {engine("a"), engine("b"), engine("c")};
    s.connections = {connection("ab", "a", "b"), connection("bc", "b", "c"),
                     connection("ca", "c", "a")};
  };
  // A cycle is a loop in which every connection has zero delay and no adapter with latency or
  // state. The issue is reported on the connection that closes the loop, and the path starts from
  // the engine whose id sorts first.
  runRows({
      {"self loop",
       [](SystemSpec& s) { s.connections = {connection("c1", "a", "a")}; },
       {"connection.c1 | " + kCycle + "a -> a"}},
      {"self loop with delay",
       [](SystemSpec& s) { s.connections = {connection("c1", "a", "a", 1)}; },
       {}},
      {"three engines", ring, {"connection.ca | " + kCycle + "a -> b -> c -> a"}},
      {"three engines declared backwards",
       [&](SystemSpec& s) {
         ring(s);
         std::reverse(s.engines.begin(), s.engines.end());
         std::reverse(s.connections.begin(), s.connections.end());
       },
       {"connection.ca | " + kCycle + "a -> b -> c -> a"}},
      {"delay on one connection",
       [&](SystemSpec& s) {
         ring(s);
         s.connections[1].delay = 1;
       },
       {}},
      {"adapter with latency",
       [&](SystemSpec& s) {
         ring(s);
         AdapterSpec a = adapter("lag");
         a.latency = 1;
         s.adapters = {a};
         s.connections[2].adapter = "lag";
       },
       {}},
      {"stateful adapter",
       [&](SystemSpec& s) {
         ring(s);
         AdapterSpec a = adapter("mem");
         a.stateful = 1;
         s.adapters = {a};
         s.connections[0].adapter = "mem";
       },
       {}},
      {"stateless adapter without latency does not break",
       [&](SystemSpec& s) {
         ring(s);
         s.adapters = {adapter("plain")};
         s.connections[0].adapter = "plain";
       },
       {"connection.ca | " + kCycle + "a -> b -> c -> a"}},
      {"unknown adapter does not break",
       [&](SystemSpec& s) {
         ring(s);
         AdapterSpec a = adapter("lag");
         a.latency = 1;
         s.adapters = {a};
         s.connections[2].adapter = "other";
       },
       {"connection.ca (c.out -> a.in) | named adapter does not exist",
        "connection.ca | " + kCycle + "a -> b -> c -> a"}},
      {"one cycle closed by two connections is reported twice",
       [](SystemSpec& s) {
         s.connections = {connection("ab", "a", "b"), connection("ba1", "b", "a"),
                          connection("ba2", "b", "a")};
       },
       {"connection.ba1 | " + kCycle + "a -> b -> a",
        "connection.ba2 | " + kCycle + "a -> b -> a"}},
      {"cycle not through the start",
       [](SystemSpec& s) {
         s.engines.push_back(engine("c"));
         s.connections = {connection("ab", "a", "b"), connection("bc", "b", "c"),
                          connection("cb", "c", "b")};
       },
       {"connection.cb | " + kCycle + "b -> c -> b"}},
      {"cycle through a dangling engine id",
       [](SystemSpec& s) {
         s.connections = {connection("ag", "a", "ghost"), connection("ga", "ghost", "a")};
       },
       {"connection.ag (a.out -> ghost.in) | destination engine/port does not exist",
        "connection.ga (ghost.out -> a.in) | source engine/port does not exist",
        "connection.ga | " + kCycle + "a -> ghost -> a"}},
      {"cycles are reported after every other issue",
       [](SystemSpec& s) {
         s.connections = {connection("aa", "a", "a"), connection("bad", "b", "a")};
         s.connections[1].capacity.reset();
       },
       {"connection.bad (b.out -> a.in) | queue capacity must be explicit, finite and positive",
        "connection.aa | " + kCycle + "a -> a"}},
  });

  // The cycle issue carries the location of the connection that closes the loop.
  SystemSpec s = baseSystem();
  s.connections = {connection("c1", "a", "a")};
  s.connections[0].location = {"loop.txt", 7, 3};
  const std::vector<ValidationIssue> issues = validate(s);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].location, (SourceLocation{"loop.txt", 7, 3}));
}

TEST(SystemValidation, LongChainDoesNotExhaustTheStack) {
  SystemSpec s;
  s.id = "chain";
  // The ring is 100000 engines deep, and a single cycle issue must come back, reported on the back
  // edge.
  const int n = 100000;
  for (int i = 0; i < n; ++i) s.engines.push_back(engine("e" + std::to_string(i)));
  for (int i = 0; i + 1 < n; ++i) {
    s.connections.push_back(
        connection("c" + std::to_string(i), "e" + std::to_string(i), "e" + std::to_string(i + 1)));
  }
  s.connections.push_back(connection("back", "e" + std::to_string(n - 1), "e0"));
  const std::vector<ValidationIssue> issues = validate(s);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].path, "connection.back");
}
