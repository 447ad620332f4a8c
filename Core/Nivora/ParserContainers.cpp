/*
 * Parses the five container declarations (population, circuit, module, network, brain) and the
 * `use` statement. Each container reads its keyword and name, then loops over a braced body until
 * `}` or end of input, handing each statement to the template `parseSharedBodyItem`. That template
 * checks at compile time which list members the declaration type has and offers only the keywords
 * whose member exists, so one routine serves every container. Module and network test their own
 * extra keywords before falling back to the shared ones. The explicit instantiations at the end
 * let other translation units call the template for seven declaration types.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

namespace {

// Appends a single parsed item; overload resolution picks this or the vector overload from the
// return type of the parse method passed to `take`.
template <typename T>
void addItems(std::vector<T>& list, T item) {
  list.push_back(std::move(item));
}

// For statements that read several entries at once (neurons, subscribe).
template <typename T>
void addItems(std::vector<T>& list, std::vector<T> items) {
  // Items are moved one by one, so a statement that yields several entries adds each of them to
  // the container's list.
  for (T& item : items) list.push_back(std::move(item));
}

}  // namespace

// Returns true after consuming one whole statement. It returns false with the cursor unmoved,
// because `take` only peeks at the keyword with `checkKeyword` before committing to a parse.
template <typename Decl>
bool Parser::parseSharedBodyItem(Decl& decl) {
  // Reads the statement into `list` when the current word is `word`.
  auto take = [this](std::string_view word, auto& list, auto parse) {
    // The keyword is not consumed here; each parse method begins at its own keyword and reads it
    // itself (for example, `parseLearning` expects `learning`).
    if (!checkKeyword(word)) return false;
    addItems(list, (this->*parse)());
    return true;
  };
  // The keywords differ, so the order of these rows does not matter.
  if constexpr (requires { decl.neurons; })
    if (take("neurons", decl.neurons, &Parser::parseNeuronGroups)) return true;
  // Each row is compiled only when `Decl` has that member. For a type without `connects`, the word
  // `connect` matches no row, the function returns false, and the caller reports its own error.
  if constexpr (requires { decl.connects; })
    if (take("connect", decl.connects, &Parser::parseConnect)) return true;
  if constexpr (requires { decl.learningBlocks; })
    if (take("learning", decl.learningBlocks, &Parser::parseLearning)) return true;
  if constexpr (requires { decl.growthBlocks; })
    if (take("growth", decl.growthBlocks, &Parser::parseGrowth)) return true;
  if constexpr (requires { decl.ignitionBlocks; })
    if (take("ignition", decl.ignitionBlocks, &Parser::parseIgnition)) return true;
  if constexpr (requires { decl.focusBlocks; })
    if (take("focus", decl.focusBlocks, &Parser::parseFocus)) return true;
  if constexpr (requires { decl.memoryBlocks; })
    if (take("memory", decl.memoryBlocks, &Parser::parseMemory)) return true;
  if constexpr (requires { decl.eventHandlers; })
    if (take("on", decl.eventHandlers, &Parser::parseEventHandler)) return true;
  if constexpr (requires { decl.clamps; })
    if (take("clamp", decl.clamps, &Parser::parseClamp)) return true;
  if constexpr (requires { decl.decays; })
    if (take("decay", decl.decays, &Parser::parseDecay)) return true;
  if constexpr (requires { decl.competes; })
    if (take("compete", decl.competes, &Parser::parseCompete)) return true;
  if constexpr (requires { decl.publishes; })
    if (take("publish", decl.publishes, &Parser::parsePublish)) return true;
  if constexpr (requires { decl.subscribes; })
    if (take("subscribe", decl.subscribes, &Parser::parseSubscribe)) return true;
  if constexpr (requires { decl.uses; })
    if (take("use", decl.uses, &Parser::parseUse)) return true;
  if constexpr (requires { decl.outputs; })
    if (take("output", decl.outputs, &Parser::parseOutput)) return true;
  // No row matched, so the caller decides whether the word is one of its own keywords or an error.
  return false;
}

// Each container body accepts its own set of statements; any other word, or
// a token that is not a word, ends the parse with the container's message.

PopulationDecl Parser::parsePopulation() {
  PopulationDecl decl;
  expectKeyword("population");
  decl.name = expectIdentifier("nazev populace");
  expect(TokenKind::LBrace, "'{'");
  // Stopping at EndOfInput as well makes a missing `}` surface as the "expected '}'" error from
  // the `expect` below. Otherwise the end token would fail inside the body with the container's
  // unknown-item message.
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (!parseSharedBodyItem(decl)) fail("neznamy prvek tela populace");
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

CircuitDecl Parser::parseCircuit() {
  CircuitDecl decl;
  expectKeyword("circuit");
  decl.name = expectIdentifier("nazev circuitu");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (!parseSharedBodyItem(decl)) fail("neznamy prvek tela circuitu");
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

ModuleDecl Parser::parseModule() {
  ModuleDecl decl;
  expectKeyword("module");
  decl.name = expectIdentifier("nazev modulu");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    // `polarize` is checked before the shared rows because no declaration member drives it through
    // `parseSharedBodyItem`.
    if (checkKeyword("polarize")) {
      // A later block replaces the earlier one whole.
      decl.polarize = parsePolarize();
    } else if (!parseSharedBodyItem(decl)) {
      fail("neznamy prvek tela modulu");
    }
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

NetworkDecl Parser::parseNetwork() {
  NetworkDecl decl;
  expectKeyword("network");
  decl.name = expectIdentifier("nazev site");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    // `bind` statements and non-polarization `control` statements land in `connects`, the same
    // list the shared `connect` row fills.
    if (checkKeyword("bind")) {
      decl.connects.push_back(parseBind());
    } else if (checkKeyword("control")) {
      // One token of lookahead without consuming anything. For `control polarization of ...` the
      // second word selects `parsePolarizationControl`; any other second token selects
      // `parseControlConnect`. Both re-read `control` themselves.
      const Token& next = peekToken(1);
      if (next.kind == TokenKind::Identifier && next.text == "polarization") {
        decl.polarizationControls.push_back(parsePolarizationControl());
      } else {
        decl.connects.push_back(parseControlConnect());
      }
    } else if (!parseSharedBodyItem(decl)) {
      fail("neznamy prvek tela site");
    }
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

BrainDecl Parser::parseBrain() {
  BrainDecl decl;
  expectKeyword("brain");
  decl.name = expectIdentifier("nazev mozku");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (!parseSharedBodyItem(decl)) fail("neznamy prvek tela mozku");
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

// Grammar: `use <level> <type> [( name = expr, ... )] as <name> ;`. The level must be one of the
// seven table words.
UseDecl Parser::parseUse() {
  // Level words in the order they are tried.
  static constexpr struct {
    const char* word;
    UseLevel level;
  } kLevels[] = {
      {"neuron", UseLevel::Neuron},         {"population", UseLevel::Population},
      {"circuit", UseLevel::Circuit},       {"construct", UseLevel::Construct},
      {"controller", UseLevel::Controller}, {"module", UseLevel::Module},
      {"network", UseLevel::Network},
  };

  UseDecl decl;
  expectKeyword("use");
  bool found = false;
  for (const auto& candidate : kLevels) {
    // `matchKeyword` consumes only on success, so a failed candidate leaves the cursor on the
    // level word for the next one.
    if (matchKeyword(candidate.word)) {
      decl.level = candidate.level;
      found = true;
      break;
    }
  }
  if (!found) {
    fail("ocekavana uroven use (neuron|population|circuit|construct|controller|module|network)");
  }
  decl.type = expectIdentifier("typ instance");
  // The argument list is optional. `()` is accepted because the `RParen` check skips the loop.
  // After a comma another `name = expr` is required, so `(a = 1,)` fails at `)`.
  if (match(TokenKind::LParen)) {
    if (!check(TokenKind::RParen)) {
      do {
        UseArgument argument;
        argument.name = expectIdentifier("jmeno parametru");
        expect(TokenKind::Assign, "'='");
        argument.value = parseExpression();
        decl.arguments.push_back(std::move(argument));
      } while (match(TokenKind::Comma));
    }
    expect(TokenKind::RParen, "')'");
  }
  expectKeyword("as");
  decl.name = expectIdentifier("nazev instance");
  expect(TokenKind::Semicolon, "';'");
  return decl;
}

// The construct bodies in ParserConstructs.cpp use these too.
template bool Parser::parseSharedBodyItem(PopulationDecl&);
template bool Parser::parseSharedBodyItem(CircuitDecl&);
template bool Parser::parseSharedBodyItem(ModuleDecl&);
template bool Parser::parseSharedBodyItem(NetworkDecl&);
template bool Parser::parseSharedBodyItem(BrainDecl&);
template bool Parser::parseSharedBodyItem(ConstructDecl&);
template bool Parser::parseSharedBodyItem(ControllerDecl&);

}  // namespace Pelorin::Core::Nivora
