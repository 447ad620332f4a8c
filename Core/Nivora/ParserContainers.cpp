#include <string>
#include <utility>
#include <vector>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

namespace {

template <typename T>
void appendAll(std::vector<T>& list, std::vector<T> items) {
  for (T& item : items) list.push_back(std::move(item));
}

}  // namespace

// Each container body accepts its own set of statements; any other word, or
// a token that is not a word, ends the parse with the container's message.

PopulationDecl Parser::parsePopulation() {
  PopulationDecl decl;
  expectKeyword("population");
  decl.name = expectIdentifier("nazev populace");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (checkKeyword("neurons")) {
      appendAll(decl.neurons, parseNeuronGroups());
    } else if (checkKeyword("connect")) {
      decl.connects.push_back(parseConnect());
    } else if (checkKeyword("learning")) {
      decl.learningBlocks.push_back(parseLearning());
    } else if (checkKeyword("growth")) {
      decl.growthBlocks.push_back(parseGrowth());
    } else if (checkKeyword("clamp")) {
      decl.clamps.push_back(parseClamp());
    } else if (checkKeyword("publish")) {
      decl.publishes.push_back(parsePublish());
    } else if (checkKeyword("subscribe")) {
      appendAll(decl.subscribes, parseSubscribe());
    } else {
      fail("neznamy prvek tela populace");
    }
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
    if (checkKeyword("connect")) {
      decl.connects.push_back(parseConnect());
    } else if (checkKeyword("learning")) {
      decl.learningBlocks.push_back(parseLearning());
    } else if (checkKeyword("growth")) {
      decl.growthBlocks.push_back(parseGrowth());
    } else if (checkKeyword("ignition")) {
      decl.ignitionBlocks.push_back(parseIgnition());
    } else if (checkKeyword("focus")) {
      decl.focusBlocks.push_back(parseFocus());
    } else if (checkKeyword("clamp")) {
      decl.clamps.push_back(parseClamp());
    } else if (checkKeyword("publish")) {
      decl.publishes.push_back(parsePublish());
    } else if (checkKeyword("subscribe")) {
      appendAll(decl.subscribes, parseSubscribe());
    } else if (checkKeyword("use")) {
      decl.uses.push_back(parseUse());
    } else {
      fail("neznamy prvek tela circuitu");
    }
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
    if (checkKeyword("neurons")) {
      appendAll(decl.neurons, parseNeuronGroups());
    } else if (checkKeyword("connect")) {
      decl.connects.push_back(parseConnect());
    } else if (checkKeyword("learning")) {
      decl.learningBlocks.push_back(parseLearning());
    } else if (checkKeyword("growth")) {
      decl.growthBlocks.push_back(parseGrowth());
    } else if (checkKeyword("ignition")) {
      decl.ignitionBlocks.push_back(parseIgnition());
    } else if (checkKeyword("focus")) {
      decl.focusBlocks.push_back(parseFocus());
    } else if (checkKeyword("memory")) {
      decl.memoryBlocks.push_back(parseMemory());
    } else if (checkKeyword("polarize")) {
      // A later block replaces the earlier one whole.
      decl.polarize = parsePolarize();
    } else if (checkKeyword("on")) {
      decl.eventHandlers.push_back(parseEventHandler());
    } else if (checkKeyword("clamp")) {
      decl.clamps.push_back(parseClamp());
    } else if (checkKeyword("decay")) {
      decl.decays.push_back(parseDecay());
    } else if (checkKeyword("publish")) {
      decl.publishes.push_back(parsePublish());
    } else if (checkKeyword("subscribe")) {
      appendAll(decl.subscribes, parseSubscribe());
    } else if (checkKeyword("use")) {
      decl.uses.push_back(parseUse());
    } else {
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
    if (checkKeyword("connect")) {
      decl.connects.push_back(parseConnect());
    } else if (checkKeyword("bind")) {
      decl.connects.push_back(parseBind());
    } else if (checkKeyword("control")) {
      const Token& next = peekToken(1);
      if (next.kind == TokenKind::Identifier && next.text == "polarization") {
        decl.polarizationControls.push_back(parsePolarizationControl());
      } else {
        decl.connects.push_back(parseControlConnect());
      }
    } else if (checkKeyword("compete")) {
      decl.competes.push_back(parseCompete());
    } else if (checkKeyword("growth")) {
      decl.growthBlocks.push_back(parseGrowth());
    } else if (checkKeyword("use")) {
      decl.uses.push_back(parseUse());
    } else if (checkKeyword("output")) {
      decl.outputs.push_back(parseOutput());
    } else {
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
    if (checkKeyword("connect")) {
      decl.connects.push_back(parseConnect());
    } else if (checkKeyword("compete")) {
      decl.competes.push_back(parseCompete());
    } else if (checkKeyword("growth")) {
      decl.growthBlocks.push_back(parseGrowth());
    } else if (checkKeyword("publish")) {
      decl.publishes.push_back(parsePublish());
    } else if (checkKeyword("subscribe")) {
      appendAll(decl.subscribes, parseSubscribe());
    } else if (checkKeyword("use")) {
      decl.uses.push_back(parseUse());
    } else {
      fail("neznamy prvek tela mozku");
    }
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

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

}  // namespace Pelorin::Core::Nivora
