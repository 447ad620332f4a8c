/*
 * Parses neuron declarations and the neurons group list into syntax-tree structs by recursive
 * descent over the Parser's token stream. parseNeuron loops over body items and dispatches on the
 * leading keyword to parseStateBlock, parseInput, parseDecay, parseBlock or parseExpression. Any
 * word from the dynamics-settings table goes to parseRuntime2Field. Branches that only check a
 * keyword leave it for the callee to consume, while matchKeyword branches have already eaten it.
 */
#include <string>
#include <utility>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

namespace {

// Neuron body words that are read whole as one runtime-2 field.
constexpr const char* kDynamicsSettings[] = {
    "tau_m",           "tau_a",
    "threshold",       "refractory",
    "hazard",          "stochastic_scale",
    "explicit_memory", "coincidence_gain",
};

}  // namespace

NeuronDecl Parser::parseNeuron() {
  NeuronDecl decl;
  expectKeyword("neuron");
  decl.name = expectIdentifier("nazev neuronu");
  expect(TokenKind::LBrace, "'{'");
  // The loop also stops at end of input, so an unclosed body is reported by the closing-brace
  // expect below rather than looping forever.
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    // Several state blocks are allowed; their entries are appended in source order.
    if (checkKeyword("state")) {
      for (ParameterDecl& entry : parseStateBlock()) decl.state.push_back(std::move(entry));
    } else if (checkKeyword("input")) {
      // A later input, output, emit, fire when or on fire item replaces the earlier one, while
      // decays accumulate.
      decl.input = parseInput();
    } else if (matchKeyword("output")) {
      decl.output = parseBlock();
    } else if (matchKeyword("emit")) {
      decl.emit = parseExpression();
      expect(TokenKind::Semicolon, "';'");
    } else if (matchKeyword("fire")) {
      expectKeyword("when");
      decl.fireWhen = parseExpression();
      expect(TokenKind::Semicolon, "';'");
    } else if (checkKeyword("decay")) {
      decl.decays.push_back(parseDecay());
    } else if (matchKeyword("on")) {
      expectKeyword("fire");
      decl.onFire = parseBlock();
    } else {
      bool isSetting = false;
      // The setting word is not consumed here, so parseRuntime2Field reads it as the field name;
      // for example, "tau_m 20 ms;" becomes field tau_m with values "20" and "ms".
      for (const char* word : kDynamicsSettings) isSetting = isSetting || checkKeyword(word);
      if (!isSetting) fail("neznamy prvek tela neuronu");
      decl.dynamics.push_back(parseRuntime2Field());
    }
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

// Reads "name : type [= literal] ;"; without "=" the default value stays unset.
ParameterDecl Parser::parseTypedEntry(std::string_view nameWhat) {
  ParameterDecl entry;
  entry.name = expectIdentifier(nameWhat);
  expect(TokenKind::Colon, "':'");
  entry.type = parseTypeName();
  if (match(TokenKind::Assign)) entry.defaultValue = parseLiteral();
  expect(TokenKind::Semicolon, "';'");
  return entry;
}

// An empty "state { }" yields an empty vector.
std::vector<ParameterDecl> Parser::parseStateBlock() {
  expectKeyword("state");
  expect(TokenKind::LBrace, "'{'");
  std::vector<ParameterDecl> entries;
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    entries.push_back(parseTypedEntry("nazev stavove promenne"));
  }
  expect(TokenKind::RBrace, "'}'");
  return entries;
}

InputDecl Parser::parseInput() {
  InputDecl decl;
  expectKeyword("input");
  // Two-token lookahead: only "identifier =" is a name prefix, so in "input x = max;" x is the
  // name, while in "input foo;" foo stays for the Named mode below.
  if (check(TokenKind::Identifier) && peekToken(1).kind == TokenKind::Assign) {
    decl.name = advance().text;
    // Consumes the '='.
    step();
  }
  // The weighted sum must be spelled exactly "sum(weighted)".
  if (matchKeyword("sum")) {
    expect(TokenKind::LParen, "'('");
    expectKeyword("weighted");
    expect(TokenKind::RParen, "')'");
    decl.mode = InputMode::SumWeighted;
  } else if (matchKeyword("max")) {
    decl.mode = InputMode::Max;
  } else if (matchKeyword("average")) {
    decl.mode = InputMode::Average;
  } else {
    decl.mode = InputMode::Named;
    decl.modeName = expectIdentifier("nazev vstupniho modu");
  }
  expect(TokenKind::Semicolon, "';'");
  return decl;
}

DecayDecl Parser::parseDecay() {
  DecayDecl decl;
  expectKeyword("decay");
  decl.target = parseEndpointPath();
  expectKeyword("by");
  decl.by = parseExpression();
  expect(TokenKind::Semicolon, "';'");
  return decl;
}

// Each group is "name : type [ size ] ;", where size is a vocab_file string, a parameter
// identifier or an integer count. Exactly one of the three is set per group.
std::vector<NeuronGroupDecl> Parser::parseNeuronGroups() {
  expectKeyword("neurons");
  expect(TokenKind::LBrace, "'{'");
  std::vector<NeuronGroupDecl> groups;
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    NeuronGroupDecl group;
    group.name = expectIdentifier("nazev skupiny");
    expect(TokenKind::Colon, "':'");
    group.type = expectIdentifier("typ neuronu");
    expect(TokenKind::LBracket, "'['");
    // vocab_file is tested before the general identifier branch, so it is never taken as a
    // parameter name.
    if (matchKeyword("vocab_file")) {
      if (!check(TokenKind::String)) fail("ocekavana cesta (retezec) ve 'vocab_file'");
      group.vocabFile = advance().text;
    } else if (check(TokenKind::Identifier)) {
      group.parameter = advance().text;
    } else {
      group.count = expectInteger("pocet neuronu (nebo vocab_file \"...\" / <parametr>)");
    }
    expect(TokenKind::RBracket, "']'");
    expect(TokenKind::Semicolon, "';'");
    groups.push_back(std::move(group));
  }
  expect(TokenKind::RBrace, "'}'");
  return groups;
}

}  // namespace Pelorin::Core::Nivora
