#include <utility>

#include "Core/Nivora/NivoraError.h"
#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

namespace {

// Runtime-2 kind words with the capability each one needs.
struct Runtime2Kind {
  const char* word;
  const char* capability;  // nullptr: none
};

// Searched in order by `parseProgram` after every fixed keyword has been tried. A non-null
// capability is recorded in `capabilityUses` along with the keyword's line.
constexpr Runtime2Kind kRuntime2Kinds[] = {
    {"transformer", nullptr},           {"synapse", "realtime_delay"}, {"oscillator", "oscillator"},
    {"phase_modulation", "oscillator"}, {"learning_gate", "stdp"},     {"homeostasis", "stdp"},
    {"prediction", "prediction"},       {"modality", "multimodal"},    {"recorder", "recorder"},
    {"actuator", "realtime"},
};

}  // namespace

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  if (tokens_.empty() || tokens_.back().kind != TokenKind::EndOfInput) {
    Token end;
    end.kind = TokenKind::EndOfInput;
    if (!tokens_.empty()) {
      end.line = tokens_.back().line;
      end.column = tokens_.back().column;
    } else {
      end.line = 1;
      end.column = 1;
    }
    tokens_.push_back(std::move(end));
  }
}

// Throws before incrementing, so an accepted nesting never pushes `depth_` past
// `kMaxNestingDepth`.
Parser::NestingGuard::NestingGuard(Parser& parser, const char* message) : parser_(parser) {
  if (parser_.depth_ >= kMaxNestingDepth) parser_.fail(message);
  ++parser_.depth_;
}

void Parser::step() {
  // The cursor stops on the last index, the sentinel. Calling step at the end does nothing, which
  // lets every loop that tests for EndOfInput terminate.
  if (cursor_ + 1 < tokens_.size()) ++cursor_;
}

const Token& Parser::peekToken(std::size_t offset) const {
  // The constructor keeps `tokens_` non-empty, so `size() - 1` cannot wrap.
  const std::uint64_t last = tokens_.size() - 1;
  // Clamps to the sentinel. `last - cursor_` is the distance to the end, and an offset at or
  // beyond it returns the last token. Example: 5 tokens (last 4), cursor 3. Offset 1 gives 1 >= 1,
  // so index 4; offset 0 gives index 3.
  const std::uint64_t at = offset >= last - cursor_ ? last : cursor_ + offset;
  return tokens_[at];
}

bool Parser::checkKeyword(std::string_view word) const {
  // Keywords are ordinary identifier tokens compared by text, so any keyword test also requires
  // the Identifier kind.
  return current().kind == TokenKind::Identifier && current().text == word;
}

bool Parser::match(TokenKind kind) {
  if (!check(kind)) return false;
  step();
  return true;
}

bool Parser::matchKeyword(std::string_view word) {
  if (!checkKeyword(word)) return false;
  step();
  return true;
}

const Token& Parser::advance() {
  // The reference is taken before stepping. It stays valid because `tokens_` is not changed after
  // construction. At the end it returns the sentinel and the cursor stays put.
  const Token& token = current();
  step();
  return token;
}

void Parser::expect(TokenKind kind, std::string_view what) {
  // `fail` throws, so the step below runs only when the token matched.
  if (!check(kind)) fail("ocekavano " + std::string(what));
  step();
}

void Parser::expectKeyword(std::string_view word) {
  if (!checkKeyword(word)) fail("ocekavano klicove slovo '" + std::string(word) + "'");
  step();
}

std::string Parser::expectIdentifier(std::string_view what) {
  if (!check(TokenKind::Identifier)) {
    fail("ocekavan identifikator (" + std::string(what) + ")");
  }
  return advance().text;
}

std::string Parser::expectString(std::string_view what) {
  if (!check(TokenKind::String)) fail("ocekavan retezcovy literal (" + std::string(what) + ")");
  return advance().text;
}

std::int64_t Parser::expectInteger(std::string_view what) {
  // A Number token must also carry the `isInteger` flag; a number without it is rejected here.
  if (!check(TokenKind::Number) || !current().isInteger) {
    fail("ocekavano cele cislo (" + std::string(what) + ")");
  }
  return advance().integer;
}

std::string Parser::parseTypeName() { return expectIdentifier("typ"); }

double Parser::parseNumber(std::string_view what) {
  // The sign arrives as a separate Minus token and is applied after reading the magnitude. For
  // example, `- 2.5` yields -2.5.
  const bool negative = match(TokenKind::Minus);
  if (!check(TokenKind::Number)) fail("ocekavano cislo (" + std::string(what) + ")");
  const double value = advance().number;
  return negative ? -value : value;
}

void Parser::fail(const std::string& message) const {
  const Token& token = current();
  // The sentinel's text is replaced by a placeholder so the message names the end of input; line
  // and column still come from the sentinel.
  const std::string shown = token.kind == TokenKind::EndOfInput ? "<konec>" : token.text;
  throw NivoraError(message + " (u '" + shown + "')", token.line, token.column);
}

void Parser::failUnexpectedDeclaration() const { fail("neocekavana deklarace na nejvyssi urovni"); }

std::int64_t Parser::parseSeed() {
  expectKeyword("seed");
  const std::int64_t value = expectInteger("seed");
  expect(TokenKind::Semicolon, "';'");
  return value;
}

void Parser::parseVersion(Program& program) {
  expectKeyword("nivora");
  if (!check(TokenKind::String)) fail("ocekavan retezec verze za 'nivora'");
  program.version = advance().text;
  expect(TokenKind::Semicolon, "';'");
}

void Parser::parseRuntimePragma(Program& program) {
  // The line is captured before the keyword is consumed, so `runtimeLine` points at the `runtime`
  // keyword itself.
  const int line = current().line;
  expectKeyword("runtime");
  if (!check(TokenKind::String)) fail("ocekavan retezec runtime za 'runtime'");
  program.runtime = advance().text;
  program.runtimeLine = line;
  expect(TokenKind::Semicolon, "';'");
}

Program Parser::parseProgram() {
  Program program;
  // Version and runtime are accepted only at the very start and in this order. Later, neither word
  // is a top-level keyword nor in the runtime-2 table, so either one fails as an unexpected
  // declaration.
  if (checkKeyword("nivora")) parseVersion(program);
  if (checkKeyword("runtime")) parseRuntimePragma(program);

  while (!check(TokenKind::EndOfInput)) {
    if (!check(TokenKind::Identifier)) failUnexpectedDeclaration();

    if (checkKeyword("neuron")) {
      NeuronDecl neuron = parseNeuron();
      // The capability use is attributed to the line of the first dynamics entry.
      if (!neuron.dynamics.empty()) {
        program.capabilityUses.push_back(
            {"neuron dynamics", "event_driven", neuron.dynamics.front().line});
      }
      program.neurons.push_back(std::move(neuron));
    } else if (checkKeyword("population")) {
      program.populations.push_back(parsePopulation());
    } else if (checkKeyword("circuit")) {
      program.circuits.push_back(parseCircuit());
    } else if (checkKeyword("construct")) {
      program.constructs.push_back(parseConstruct());
    } else if (checkKeyword("controller")) {
      program.controllers.push_back(parseController());
    } else if (checkKeyword("module")) {
      program.modules.push_back(parseModule());
    } else if (checkKeyword("network")) {
      program.networks.push_back(parseNetwork());
    } else if (checkKeyword("brain")) {
      program.brains.push_back(parseBrain());
    } else if (checkKeyword("plasticity")) {
      PlasticityDecl plasticity = parsePlasticity();
      if (!plasticity.ruleFields.empty()) {
        program.capabilityUses.push_back(
            {"plasticity rule", "stdp", plasticity.ruleFields.front().line});
      }
      program.plasticities.push_back(std::move(plasticity));
    } else if (checkKeyword("competition")) {
      program.competitions.push_back(parseCompetition());
    } else if (checkKeyword("source")) {
      program.sources.push_back(parseSource());
    } else if (checkKeyword("seed")) {
      // A later `seed` declaration overwrites the earlier value.
      program.seed = parseSeed();
    } else if (checkKeyword("chemistry")) {
      program.chemistry.push_back(parseChemistry());
    } else if (checkKeyword("event")) {
      program.events.push_back(parseEvent());
    } else if (checkKeyword("stimulus")) {
      program.stimuli.push_back(parseStimulus());
    } else if (checkKeyword("experiment")) {
      program.experiments.push_back(parseExperiment());
    } else {
      // Words not handled above are looked up in the runtime-2 table, and the first matching entry
      // wins.
      const Runtime2Kind* kind = nullptr;
      for (const Runtime2Kind& candidate : kRuntime2Kinds) {
        if (checkKeyword(candidate.word)) {
          kind = &candidate;
          break;
        }
      }
      if (kind == nullptr) failUnexpectedDeclaration();
      // The capability is recorded before the body is parsed.
      if (kind->capability != nullptr) {
        // The cursor is still on the kind keyword here, so the recorded line is that keyword's
        // line.
        program.capabilityUses.push_back({kind->word, kind->capability, current().line});
      }
      program.runtime2Constructs.push_back(parseRuntime2Construct(kind->word));
    }
  }
  return program;
}

}  // namespace Pelorin::Core::Nivora
