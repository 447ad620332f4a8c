/*
 * Parses the three connection statements into ConnectDecl. `connect` takes an optional property
 * block that may hold a low_rank adapter. `bind` always gets the one_to_one pattern. `control`
 * always gets the full pattern, and its first path is the target and the path after `with` the
 * source. Every failure throws through expect or fail, at the token where reading stopped.
 */
#include <utility>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

ConnectDecl Parser::parseConnect() {
  ConnectDecl decl;
  expectKeyword("connect");
  decl.source = parseEndpointPath();
  expect(TokenKind::Arrow, "'->'");
  decl.target = parseEndpointPath();
  // The short form `connect a -> b;` leaves every property at its ConnectDecl default.
  if (!check(TokenKind::LBrace)) {
    expect(TokenKind::Semicolon, "';'");
    return decl;
  }
  step();
  // A property given twice keeps its last value. At the end of input the loop stops, and the
  // closing-brace expect then fails.
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (matchKeyword("pattern")) {
      expect(TokenKind::Colon, "':'");
      decl.pattern = expectIdentifier("vzor");
    } else if (matchKeyword("weight")) {
      expect(TokenKind::Colon, "':'");
      decl.weight = parseExpression();
    } else if (matchKeyword("delay")) {
      expect(TokenKind::Colon, "':'");
      // expectInteger takes no sign, and no range is checked here.
      decl.delay = expectInteger("delay");
    } else if (matchKeyword("plasticity")) {
      expect(TokenKind::Colon, "':'");
      decl.plasticity = expectIdentifier("plasticita");
    } else if (matchKeyword("synapse")) {
      expect(TokenKind::Colon, "':'");
      decl.synapse = expectIdentifier("typ synapse");
    } else if (matchKeyword("gate")) {
      expect(TokenKind::Colon, "':'");
      decl.gate = parseEndpointPath();
    } else if (matchKeyword("adapter")) {
      // The adapter block ends with its own "}" and takes no ";".
      decl.adapter = parseLowRankAdapter();
      continue;
    } else {
      fail("neznama vlastnost connect (pattern|weight|delay|plasticity|synapse|gate|adapter)");
    }
    // Every property except the adapter block must end with ';'.
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");
  // A ';' after the closing brace is optional.
  match(TokenKind::Semicolon);
  return decl;
}

// Entered just after the `adapter` keyword, with the cursor on the adapter type word, which must
// be followed by `as <name> {`.
LowRankAdapterSpec Parser::parseLowRankAdapter() {
  // Only one adapter type exists; its word has been read when this is
  // reported, so the message names the token after it.
  if (expectIdentifier("typ adapteru") != "low_rank") {
    fail("podporovan je pouze adapter low_rank");
  }
  LowRankAdapterSpec spec;
  expectKeyword("as");
  spec.name = expectIdentifier("jmeno adapteru");
  expect(TokenKind::LBrace, "'{'");
  // Keys may come in any order; a repeated key overwrites the earlier one. None is required here,
  // so an omitted key keeps its LowRankAdapterSpec default.
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (matchKeyword("rank")) {
      expect(TokenKind::Colon, "':'");
      spec.rank = expectInteger("rank");
    } else if (matchKeyword("alpha")) {
      expect(TokenKind::Colon, "':'");
      // parseNumber accepts a negated literal, so alpha may be negative at this stage.
      spec.alpha = parseNumber("alpha");
    } else if (matchKeyword("activation")) {
      expect(TokenKind::Colon, "':'");
      spec.activation = expectIdentifier("aktivace adapteru");
    } else if (matchKeyword("learning")) {
      expect(TokenKind::Colon, "':'");
      spec.learning = expectIdentifier("uceni adapteru");
    } else if (matchKeyword("init_a")) {
      expect(TokenKind::Colon, "':'");
      spec.initA = expectIdentifier("inicializace A");
    } else if (matchKeyword("init_b")) {
      expect(TokenKind::Colon, "':'");
      spec.initB = expectIdentifier("inicializace B");
    } else {
      fail("neznamy parametr low_rank adapteru");
    }
    expect(TokenKind::Semicolon, "';'");
  }
  // No ';' is read after the brace; parseConnect continues its loop directly.
  expect(TokenKind::RBrace, "'}'");
  return spec;
}

ConnectDecl Parser::parseBind() {
  ConnectDecl decl;
  expectKeyword("bind");
  decl.source = parseEndpointPath();
  expect(TokenKind::Arrow, "'->'");
  decl.target = parseEndpointPath();
  expect(TokenKind::Semicolon, "';'");
  decl.pattern = "one_to_one";
  return decl;
}

ConnectDecl Parser::parseControlConnect() {
  ConnectDecl decl;
  expectKeyword("control");
  // The order is reversed from connect: `control X with Y` makes Y the source and X the target.
  decl.target = parseEndpointPath();
  expectKeyword("with");
  decl.source = parseEndpointPath();
  expect(TokenKind::Semicolon, "';'");
  decl.pattern = "full";
  return decl;
}

}  // namespace Pelorin::Core::Nivora
