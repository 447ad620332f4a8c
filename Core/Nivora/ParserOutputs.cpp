/*
 * Parses output declarations, clamp statements and source blocks, each from its own keyword
 * through its closing ';' or '}'. parseOutput accepts either a short form ending in ';' or a brace
 * block of keyed settings. parseSource loops over kind, publish and subscribe items, handing the
 * latter two to parsePublish and parseSubscribe, which consume their own keywords.
 */
#include <utility>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

OutputDecl Parser::parseOutput() {
  OutputDecl decl;
  expectKeyword("output");
  decl.type = expectIdentifier("typ vystupu (signal|text|...)");
  expectKeyword("from");
  decl.from = parseEndpointPath();
  expectKeyword("as");
  decl.name = expectIdentifier("jmeno vystupu");
  // Short form such as "output signal from a.b as out;" ends here with no vocab, vocab file or
  // loss.
  if (!check(TokenKind::LBrace)) {
    expect(TokenKind::Semicolon, "';'");
    return decl;
  }
  // Consumes the '{'.
  step();
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (matchKeyword("vocab")) {
      expect(TokenKind::Colon, "':'");
      // One or more comma-separated strings; a repeated vocab key appends to the same list.
      do {
        if (!check(TokenKind::String)) fail("ocekavan retezcovy literal ve 'vocab'");
        decl.vocab.push_back(advance().text);
      } while (match(TokenKind::Comma));
    } else if (matchKeyword("vocab_file")) {
      expect(TokenKind::Colon, "':'");
      if (!check(TokenKind::String)) fail("ocekavana cesta (retezec) ve 'vocab_file'");
      decl.vocabFile = advance().text;
    } else if (matchKeyword("loss")) {
      expect(TokenKind::Colon, "':'");
      decl.loss = expectIdentifier("loss funkce");
    } else {
      fail("neznamy klic v output bloku (ocekavano 'vocab', 'vocab_file' nebo 'loss')");
    }
    // Every key, whatever its kind, ends with ';'.
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

ClampDecl Parser::parseClamp() {
  ClampDecl decl;
  expectKeyword("clamp");
  decl.target = parseEndpointPath();
  expectKeyword("to");
  decl.channel = expectIdentifier("kanal klampu");
  // The when clause is optional; without it, when stays unset.
  if (matchKeyword("when")) decl.when = parseExpression();
  expect(TokenKind::Semicolon, "';'");
  return decl;
}

SourceDecl Parser::parseSource() {
  SourceDecl decl;
  expectKeyword("source");
  decl.name = expectIdentifier("nazev zdroje");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    // kind may appear more than once; the last one wins.
    if (matchKeyword("kind")) {
      expect(TokenKind::Colon, "':'");
      if (matchKeyword("external")) {
        decl.kind = SourceKind::External;
      } else if (matchKeyword("internal")) {
        decl.kind = SourceKind::Internal;
      } else {
        fail("kind musi byt external|internal");
      }
      expect(TokenKind::Semicolon, "';'");
    } else if (checkKeyword("publish")) {
      decl.publishes.push_back(parsePublish());
    } else if (checkKeyword("subscribe")) {
      // Channels from every subscribe block are flattened into one list.
      for (std::string& channel : parseSubscribe()) decl.subscribes.push_back(std::move(channel));
    } else {
      fail("neznamy prvek zdroje (kind|publish|subscribe)");
    }
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

}  // namespace Pelorin::Core::Nivora
