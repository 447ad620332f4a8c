/*
 * Exercises SystemRegistry from registration through resolve() to instantiate() and teardown.
 * Registered factories describe engine and adapter types. resolve() checks a SystemSpec against
 * those factories and freezes the registry on success. It returns a ResolvedManifest whose
 * canonical text and hash pin every resolved field. instantiate() rebuilds live engines and
 * adapters from that manifest. FakeEngineFactory and FakeAdapterFactory let each test choose
 * descriptors, probe answers and creation faults, and the objects they create record "start:" and
 * "stop:" events in a shared vector so the tests can check call order.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/SystemRegistry.h"
#include "Core/Orchestration/TensorStore.h"
#include "FakeEngines.h"
#include "ToySystem.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;
using namespace orchestration_test;
using test_support::expectThrow;

namespace {

// A factory whose descriptor, probe answers and created engines tests control.
class FakeEngineFactory final : public IEngineFactory {
 public:
  explicit FakeEngineFactory(EngineDescriptor d, std::vector<std::string>* events = nullptr)
      : descriptor_(std::move(d)), events_(events) {
    // Probes are copied from the declared capabilities once, at construction. By default every
    // declared capability probes back exactly as declared. Later edits to descriptor_ do not reach
    // probes, and that is how the "not verified" row makes the two disagree.
    probes = descriptor_.capabilities;
  }
  EngineDescriptor descriptor() const override { return descriptor_; }
  // A name with no probe entry gets a fixed fallback record rather than an error, so resolve
  // always has some answer to compare against the declared evidence.
  ProbeEvidence probe(const std::string& name) const override {
    const auto found = probes.find(name);
    return found == probes.end() ? ProbeEvidence{3, "fake", 1, "unsupported"} : found->second;
  }
  // creates is incremented before any fault is applied, so a count of zero proves that instantiate
  // stopped before it reached creation.
  std::unique_ptr<IEngine> create(const EngineSpec& spec, TensorStore* const*) override {
    ++creates;
    if (returnNull) return nullptr;
    auto e = std::make_unique<ScriptedEngine>(spec, descriptor_, nullptr, events_);
    // Only the engine whose id equals failStartFor is marked to fail on start; an empty string
    // matches no engine id that validation accepts.
    e->failStart = spec.id == failStartFor;
    // Emptying ports_ makes the live engine differ from the resolved graph, which instantiate must
    // detect before it starts that engine.
    if (spec.id == wrongPortsFor) e->ports_ = std::vector<PortSpec>{};
    return e;
  }

  // These fields are public so tests can change them after registration. The registry keeps the
  // same object, and later resolve or instantiate calls see the changes, as the evidence-drift
  // checks at the end of this document show.
  EngineDescriptor descriptor_;
  std::map<std::string, ProbeEvidence> probes;
  int creates = 0;
  bool returnNull = false;
  std::string failStartFor;
  std::string wrongPortsFor;

 private:
  // May be null, in which case no events are recorded for engines made by this factory.
  std::vector<std::string>* events_;
};

// Unlike the engine fake, its probe answers always come straight from the current descriptor, so
// adapter evidence cannot drift from what is declared.
class FakeAdapterFactory final : public IAdapterFactory {
 public:
  FakeAdapterFactory(AdapterDescriptor d, std::vector<std::string>* events)
      : descriptor_(std::move(d)), events_(events) {}
  AdapterDescriptor descriptor() const override { return descriptor_; }
  ProbeEvidence probe(const std::string& name) const override {
    const auto found = descriptor_.capabilities.find(name);
    return found == descriptor_.capabilities.end() ? ProbeEvidence{3, "fake", 1, "unsupported"}
                                                   : found->second;
  }
  std::unique_ptr<IAdapter> create(const AdapterSpec& spec, AdapterContext* const*) override {
    return std::make_unique<CopyAdapter>(spec, descriptor_, events_);
  }
  AdapterDescriptor descriptor_;

 private:
  std::vector<std::string>* events_;
};

// Builds the smallest descriptor that registration accepts: a non-empty type, semanticApiVersion 1
// and descriptorFlag set. The registration test shows that an empty type or version 0 is refused.
EngineDescriptor fakeDescriptor(EngineClass kind, const std::string& type) {
  EngineDescriptor d;
  d.type = type;
  d.semanticApiVersion = 1;
  d.kind = kind;
  d.descriptorFlag = true;
  return d;
}

// Adapter counterpart of fakeDescriptor. Registration refuses version 0 and any non-zero
// lowRankOverlay.
AdapterDescriptor adapterDescriptor(AdapterKind kind, const std::string& type) {
  AdapterDescriptor d;
  d.type = type;
  d.version = 1;
  d.kind = kind;
  d.descriptorFlag = true;
  return d;
}

// A system of engines "b" and "a" (class 4) and one identity adapter "x" on b -> a.
SystemSpec pairSystem() {
  SystemSpec s;
  s.id = "pair";
  // "b" is declared before "a" so that instantiate's id order (a, then b) can be told apart from
  // declaration order.
  s.engines = {engine("b", EngineClass::Controller, {port("out", 1)}),
               engine("a", EngineClass::Controller, {port("in", 0)})};
  AdapterSpec x;
  x.id = "x";
  x.kind = AdapterKind::Identity;
  x.input = port("i", 0);
  x.output = port("o", 1);
  // A non-empty config hash is required for an adapter to pass validation.
  x.configHash = "c";
  s.adapters = {x};
  ConnectionSpec c = connection("b.a", "b", "out", "a", "in", 0);
  // Naming "x" routes b.out through the adapter. resolve then also needs an adapter factory for
  // x's kind, Identity.
  c.adapter = "x";
  s.connections = {c};
  return s;
}

}  // namespace

TEST(SystemRegistry, RegistrationRejectsBadAndDuplicateFactories) {
  SystemRegistry registry;
  expectThrow<std::invalid_argument>([&] { registry.registerEngineFactory(nullptr); },
                                     "cannot register null engine factory");
  expectThrow<std::invalid_argument>([&] { registry.registerAdapterFactory(nullptr); },
                                     "cannot register null adapter factory");
  EngineDescriptor noVersion = fakeDescriptor(EngineClass::Sync, "t");
  noVersion.semanticApiVersion = 0;
  expectThrow<std::invalid_argument>(
      [&] { registry.registerEngineFactory(std::make_shared<FakeEngineFactory>(noVersion)); },
      "engine descriptor has invalid identity/version");
  expectThrow<std::invalid_argument>(
      [&] {
        registry.registerEngineFactory(
            std::make_shared<FakeEngineFactory>(fakeDescriptor(EngineClass::Sync, "")));
      },
      "engine descriptor has invalid identity/version");
  AdapterDescriptor overlay = adapterDescriptor(AdapterKind::Identity, "x");
  overlay.lowRankOverlay = 1;
  const char* badAdapter = "adapter descriptor has invalid identity/version or is a LoRA overlay";
  expectThrow<std::invalid_argument>(
      [&] { registry.registerAdapterFactory(std::make_shared<FakeAdapterFactory>(overlay, nullptr)); },
      badAdapter);
  AdapterDescriptor noAdapterVersion = adapterDescriptor(AdapterKind::Identity, "x");
  noAdapterVersion.version = 0;
  expectThrow<std::invalid_argument>(
      [&] {
        registry.registerAdapterFactory(
            std::make_shared<FakeAdapterFactory>(noAdapterVersion, nullptr));
      },
      badAdapter);

  // Only one factory is allowed per engine class: a second Sync factory is refused even though its
  // type is new. Reusing the type "one" under another class is also refused, so type names are
  // unique as well.
  registry.registerEngineFactory(
      std::make_shared<FakeEngineFactory>(fakeDescriptor(EngineClass::Sync, "one")));
  expectThrow<std::invalid_argument>(
      [&] {
        registry.registerEngineFactory(
            std::make_shared<FakeEngineFactory>(fakeDescriptor(EngineClass::Sync, "two")));
      },
      "duplicate engine type registration: two");
  expectThrow<std::invalid_argument>(
      [&] {
        registry.registerEngineFactory(
            std::make_shared<FakeEngineFactory>(fakeDescriptor(EngineClass::Dpsh, "one")));
      },
      "duplicate engine type registration: one");
  // The same two rules apply to adapters. A Cast factory reusing the type "ident" is refused on
  // the name, and the message names the duplicated type.
  registry.registerAdapterFactory(std::make_shared<FakeAdapterFactory>(
      adapterDescriptor(AdapterKind::Identity, "ident"), nullptr));
  expectThrow<std::invalid_argument>(
      [&] {
        registry.registerAdapterFactory(std::make_shared<FakeAdapterFactory>(
            adapterDescriptor(AdapterKind::Cast, "ident"), nullptr));
      },
      "duplicate adapter type registration: ident");
}

TEST(SystemRegistry, ResolvesTheToySystemIntoItsManifestText) {
  SystemRegistry registry;
  registerToyFactories(registry);
  const SystemSpec system = toySystem();
  const ResolvedManifest manifest = registry.resolve(system);
  EXPECT_TRUE(registry.frozen());

  // Manifest engines are sorted by ascending id, giving mid, sink, src, whatever order toySystem
  // declares them in.
  ASSERT_EQ(manifest.engines.size(), 3u);
  EXPECT_EQ(manifest.engines[0].spec.id, "mid");
  EXPECT_EQ(manifest.engines[1].spec.id, "sink");
  EXPECT_EQ(manifest.engines[2].spec.id, "src");
  // One factory serves both class-0 engines.
  EXPECT_EQ(manifest.engines[0].descriptor, manifest.engines[2].descriptor);
  // Resolved evidence holds probe results only for required capabilities. mid's descriptor
  // declares execute (the "C:" part of its text), but mid requires nothing, so it has no "R:"
  // part. src requires execute and gets both.
  EXPECT_TRUE(manifest.engines[0].evidence.empty());
  EXPECT_EQ(manifest.engines[2].evidence,
            (std::map<std::string, ProbeEvidence>{{"execute", toyEvidence()}}));

  // Built by hand from the rule: system hash, then each engine (ascending id)
  // with dtypes, variants, declared and resolved evidence, then the adapter.
  const std::string convert = "convert=2:nivora_adapter_test:1:o06-conformance-v1;";
  const std::string execute = "execute=2:fake-probe:1:toy-suite;";
  const std::string expected = std::to_string(hashSystemSpec(system)) + ";" +
                               "E:mid:fake-sync:1:0:1;D:6;V:host;C:" + execute +
                               "E:sink:fake-dpsh:1:1:1;D:6;V:host;" +
                               "E:src:fake-sync:1:0:1;D:6;V:host;C:" + execute + "R:" + execute +
                               "A:double:schema-adapter.3:1:3:1:0;C:" + convert + "R:" + convert;
  // The hash is hash64 of exactly this text, so a change to any written field changes
  // manifestHash.
  EXPECT_EQ(canonicalManifestText(manifest), expected);
  EXPECT_EQ(manifest.manifestHash, hash64(expected));

  // Declaration order does not matter.
  SystemRegistry other;
  registerToyFactories(other);
  const ResolvedManifest reordered = other.resolve(toySystem(true));
  EXPECT_EQ(reordered.manifestHash, manifest.manifestHash);

  // Once frozen, registration throws logic_error rather than invalid_argument, which keeps "too
  // late" apart from "bad factory".
  expectThrow<std::logic_error>(
      [&] {
        registry.registerEngineFactory(
            std::make_shared<FakeEngineFactory>(fakeDescriptor(EngineClass::Controller, "late")));
      },
      "registry is immutable after resolve");
  // Resolving again still works once frozen.
  EXPECT_EQ(registry.resolve(system), manifest);
}

// The descriptor's ports are written, not the spec's "in" port. Each port is followed by its
// embedding space id, or "-" when it has none. Dtype codes and variants come out sorted (UInt8's 1
// before Float32's 6, a before b) although they were given in the other order.
TEST(SystemRegistry, ManifestTextWritesPortsDtypesAndVariants) {
  EngineDescriptor d = fakeDescriptor(EngineClass::Controller, "fake");
  d.dtypes = {DType::Float32, DType::UInt8};
  d.variants = {"b", "a"};
  PortSpec q = port("q", 0, {}, "Embedding/1");
  EmbeddingSpaceId space;
  space.id = "abc";
  q.embeddingSpace = space;
  q.clock = 0;
  d.ports = {port("p", 1), q};
  SystemRegistry registry;
  registry.registerEngineFactory(std::make_shared<FakeEngineFactory>(d));
  SystemSpec s;
  s.id = "one";
  s.engines = {engine("e", EngineClass::Controller, {port("in", 0)})};
  const ResolvedManifest m = registry.resolve(s);
  EXPECT_EQ(canonicalManifestText(m),
            std::to_string(hashSystemSpec(s)) +
                ";E:e:fake:1:4:1;D:1;D:6;V:a;V:b;p:1:Vector/1:6:1[2,];embedding=-;"
                "q:0:Embedding/1:6:0[];embedding=abc;");
}

// Each row edits a fresh pairSystem and factory. resolve must then throw the row's message and
// leave the registry unfrozen, and the registration that follows must still succeed.
TEST(SystemRegistry, ResolveFailuresLeaveTheRegistryOpen) {
  using Setup = std::function<void(SystemSpec&, FakeEngineFactory&)>;
  struct Row {
    const char* name;
    Setup setup;
    const char* message;
  };
  // A complete record used both as declared and as probed evidence. The rows make the two copies
  // differ one field at a time.
  const ProbeEvidence good{2, "t", 1, "s"};
  const Row rows[] = {
      {"validation", [](SystemSpec& s, FakeEngineFactory&) { s.id = ""; },
       "system.id: invalid or empty system identity"},
      {"missing factory",
       [](SystemSpec& s, FakeEngineFactory&) { s.engines[1].kind = EngineClass::Sensory; },
       "missing engine factory for 'a'"},
      {"version",
       [](SystemSpec& s, FakeEngineFactory&) { s.engines[0].semanticApiVersion = 2; },
       "engine 'b' semantic API version/type mismatch"},
      {"missing from descriptor",
       [&](SystemSpec& s, FakeEngineFactory& f) {
         s.engines[0].requiredCapabilities = {"run"};
         f.probes["run"] = good;  // the probe would verify it
       },
       "engine 'b' capability 'run' is missing from descriptor"},
      {"not verified",
       [&](SystemSpec& s, FakeEngineFactory& f) {
         s.engines[0].requiredCapabilities = {"run"};
         // Declared only: probes was filled at construction, so the probe falls back and the
         // capability counts as unverified.
         f.descriptor_.capabilities["run"] = good;
       },
       "engine 'b' capability 'run' is not runtime_verified"},
      {"incomplete",
       [&](SystemSpec& s, FakeEngineFactory& f) {
         s.engines[0].requiredCapabilities = {"run"};
         f.descriptor_.capabilities["run"] = good;
         // The probe matches the declaration except for a zero third field, which isComplete
         // rejects before any equality check.
         f.probes["run"] = ProbeEvidence{2, "t", 0, "s"};
       },
       "engine 'b' capability 'run' has incomplete probe evidence"},
      {"mismatched",
       [&](SystemSpec& s, FakeEngineFactory& f) {
         s.engines[0].requiredCapabilities = {"run"};
         f.descriptor_.capabilities["run"] = good;
         // A complete probe that differs from the declaration only in the last field is reported
         // as stale rather than incomplete.
         f.probes["run"] = ProbeEvidence{2, "t", 1, "other"};
       },
       "engine 'b' capability 'run' has stale or mismatched probe evidence"},
      {"adapter factory",
       [](SystemSpec& s, FakeEngineFactory&) {
         // Only an Identity adapter factory is registered, so a Cast adapter has no factory. This
         // shows that adapters are matched to factories by kind.
         s.adapters[0].kind = AdapterKind::Cast;
       },
       "missing adapter factory for 'x'"},
      {"adapter version",
       [](SystemSpec& s, FakeEngineFactory&) { s.adapters[0].semanticApiVersion = 3; },
       "adapter 'x' semantic API version/type mismatch"},
      {"adapter capability",
       [](SystemSpec& s, FakeEngineFactory&) { s.adapters[0].requiredCapabilities = {"fly"}; },
       "adapter 'x' capability 'fly' is missing from descriptor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SystemSpec s = pairSystem();
    // A single Controller factory, type "c", serves both engines of pairSystem.
    auto factory = std::make_shared<FakeEngineFactory>(fakeDescriptor(EngineClass::Controller, "c"));
    row.setup(s, *factory);
    SystemRegistry registry;
    registry.registerEngineFactory(factory);
    registry.registerAdapterFactory(std::make_shared<FakeAdapterFactory>(
        adapterDescriptor(AdapterKind::Identity, "ident"), nullptr));
    expectThrow<std::invalid_argument>([&] { registry.resolve(s); }, row.message);
    EXPECT_FALSE(registry.frozen());
    registry.registerEngineFactory(
        std::make_shared<FakeEngineFactory>(fakeDescriptor(EngineClass::Transformer, "more")));
  }
}

TEST(SystemRegistry, InstantiateStartsWithEpochsInManifestOrderAndStopsInReverse) {
  std::vector<std::string> events;
  SystemRegistry registry;
  auto engines = std::make_shared<FakeEngineFactory>(
      fakeDescriptor(EngineClass::Controller, "c"), &events);
  registry.registerEngineFactory(engines);
  registry.registerAdapterFactory(std::make_shared<FakeAdapterFactory>(
      adapterDescriptor(AdapterKind::Identity, "ident"), &events));
  const ResolvedManifest manifest = registry.resolve(pairSystem());
  TensorStore store("store", 1024, 1);
  {
    // Epochs count up from 1 in manifest order, engines first (a=1, b=2) and then adapters (x=3).
    // The engine itself is given the same epoch.
    RunningSystem running = registry.instantiate(manifest, &store);
    EXPECT_EQ(running.engineEpoch("a"), 1u);
    EXPECT_EQ(running.engineEpoch("b"), 2u);
    EXPECT_EQ(running.adapterEpoch("x"), 3u);
    EXPECT_EQ(dynamic_cast<ScriptedEngine&>(running.engine("b")).epoch(), 2u);
    // The CopyAdapter exposes its input and output ports, hence 2.
    EXPECT_EQ(running.adapter("x").ports().size(), 2u);
    expectThrow<std::out_of_range>([&] { running.engine("z"); }, "unknown running engine 'z'");
    expectThrow<std::out_of_range>([&] { running.engineEpoch("z"); }, "unknown running engine 'z'");
    expectThrow<std::out_of_range>([&] { running.adapter("z"); }, "unknown running adapter 'z'");
    expectThrow<std::out_of_range>([&] { running.adapterEpoch("z"); },
                                   "unknown running adapter 'z'");
    // Moving the running system triggers no stops. Only one object stops the components, once,
    // when it goes out of scope, so the stop events appear once after the block.
    RunningSystem moved = std::move(running);
    EXPECT_EQ(events, (std::vector<std::string>{"start:a", "start:b", "start:x"}));
    events.clear();
  }
  // Teardown runs in reverse start order: the adapter first, then the engines by descending id.
  EXPECT_EQ(events, (std::vector<std::string>{"stop:x", "stop:b", "stop:a"}));

  // A failing start stops that engine and everything started before it.
  events.clear();
  engines->failStartFor = "b";
  expectThrow<std::runtime_error>([&] { registry.instantiate(manifest, &store); },
                                  "start failed: b");
  // b is stopped even though its own start failed, then a. x is never started.
  EXPECT_EQ(events, (std::vector<std::string>{"start:a", "start:b", "stop:b", "stop:a"}));
  engines->failStartFor.clear();

  engines->wrongPortsFor = "b";
  events.clear();
  expectThrow<std::runtime_error>([&] { registry.instantiate(manifest, &store); },
                                  "live engine descriptor/ports differ from resolved graph: b");
  // The port check runs after b is created and before b starts. b never starts, and a, which
  // already started, is stopped again.
  EXPECT_EQ(events, (std::vector<std::string>{"start:a", "stop:a"}));
  engines->wrongPortsFor.clear();
  engines->returnNull = true;
  // A null engine from the factory is reported with the same mismatch message, here for the first
  // engine, a, before anything starts.
  expectThrow<std::runtime_error>([&] { registry.instantiate(manifest, &store); },
                                  "live engine descriptor/ports differ from resolved graph: a");
}

TEST(SystemRegistry, InstantiateRefusesChangedManifestsFactoriesAndEvidence) {
  SystemRegistry open;
  registerToyFactories(open);
  SystemRegistry other;
  registerToyFactories(other);
  const ResolvedManifest resolvedElsewhere = other.resolve(toySystem());
  TensorStore store("store", 1 << 16, 1);
  const char* stale = "resolved system manifest is stale or was mutated";
  // This registry never resolved the manifest itself, and it refuses it even though its factories
  // are identical to the resolving ones.
  expectThrow<std::invalid_argument>([&] { open.instantiate(resolvedElsewhere, &store); }, stale);

  struct Row {
    const char* name;
    std::function<void(ResolvedManifest&)> mutate;
  };
  // Each row changes one field that the manifest hash covers. Instantiation must then report the
  // manifest as stale.
  const Row rows[] = {
      {"implementation", [](ResolvedManifest& m) { m.system.engines[0].implementation = "x"; }},
      {"entry id", [](ResolvedManifest& m) { m.engines[0].spec.id = "other"; }},
      {"descriptor", [](ResolvedManifest& m) { m.engines[1].descriptor.variants.insert("gpu"); }},
      {"evidence", [](ResolvedManifest& m) { m.engines[2].evidence["execute"].version = 2; }},
      {"adapter flag", [](ResolvedManifest& m) { m.adapters[0].descriptor.descriptorFlag = false; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResolvedManifest m = resolvedElsewhere;
    row.mutate(m);
    expectThrow<std::invalid_argument>([&] { other.instantiate(m, &store); }, stale);
  }
  ResolvedManifest moved = resolvedElsewhere;
  moved.system.engines[0].location.line = 42;  // locations are not hashed
  EXPECT_NO_THROW(other.instantiate(moved, &store));

  // Evidence that changes after resolution is caught before anything is created.
  SystemRegistry registry;
  EngineDescriptor d = fakeDescriptor(EngineClass::Controller, "c");
  d.capabilities["run"] = ProbeEvidence{2, "t", 1, "s"};
  auto factory = std::make_shared<FakeEngineFactory>(d);
  registry.registerEngineFactory(factory);
  registry.registerAdapterFactory(std::make_shared<FakeAdapterFactory>(
      adapterDescriptor(AdapterKind::Identity, "ident"), nullptr));
  SystemSpec s = pairSystem();
  s.engines[1].requiredCapabilities = {"run"};
  const ResolvedManifest m = registry.resolve(s);
  // Only the probe's last field changes. instantiate compares fresh probe answers with the
  // manifest's evidence before it creates any engine.
  factory->probes["run"].suite = "s2";
  expectThrow<std::invalid_argument>([&] { registry.instantiate(m, &store); },
                                     "engine probe evidence changed after resolve: a.run");
  EXPECT_EQ(factory->creates, 0);
  factory->probes["run"].suite = "s";
  // With the probe restored, a descriptor change alone is caught as a changed factory, again
  // before anything is created.
  factory->descriptor_.variants.insert("gpu");
  expectThrow<std::invalid_argument>([&] { registry.instantiate(m, &store); },
                                     "engine factory changed after resolve: a");
  EXPECT_EQ(factory->creates, 0);
}
