/*
 * Parses construct and controller declarations. Each body loops until '}' and picks a helper from
 * its leading keyword; the helpers drive the Parser through its public token operations. Each
 * helper checks its own keyword and reads through its closing brace or ';'. Any other keyword goes
 * to parseSharedBodyItem, which reads neurons, connect and use statements or returns false, and
 * then the body fails. Constructs additionally accept `learning: forbidden;`, and controllers
 * accept a training block and observe/control ports.
 */
#include <string>
#include <utility>
#include <vector>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

namespace {

// `parameter <name> : <type> [= <literal>] ;`
ParameterDecl parseParameter(Parser& parser) {
  ParameterDecl parameter;
  parser.expectKeyword("parameter");
  parameter.name = parser.expectIdentifier("nazev parametru");
  parser.expect(TokenKind::Colon, "':'");
  parameter.type = parser.parseTypeName();
  // parseLiteral takes no sign, so the default is a plain Number, String or Bool literal.
  if (parser.match(TokenKind::Assign)) parameter.defaultValue = parser.parseLiteral();
  parser.expect(TokenKind::Semicolon, "';'");
  return parameter;
}

// `interface { input <name> ; output <name> ; ... }` of a construct.
void parseConstructInterface(Parser& parser, std::vector<PortDecl>& ports) {
  parser.expectKeyword("interface");
  parser.expect(TokenKind::LBrace, "'{'");
  // A body may hold several interface blocks; each appends to the same port list in source order.
  while (!parser.check(TokenKind::RBrace) && !parser.check(TokenKind::EndOfInput)) {
    PortDecl port;
    if (parser.matchKeyword("input")) {
      port.direction = PortDecl::PortDirection::Input;
    } else if (parser.matchKeyword("output")) {
      port.direction = PortDecl::PortDirection::Output;
    } else {
      // fail throws, so a port with an unknown direction is never appended.
      parser.fail("ocekavano 'input' nebo 'output' v interface");
    }
    port.name = parser.expectIdentifier("nazev portu");
    parser.expect(TokenKind::Semicolon, "';'");
    ports.push_back(std::move(port));
  }
  parser.expect(TokenKind::RBrace, "'}'");
}

// `interface { observe <name> ... ; control <kind> <name> ... ; }` of a
// controller; each line may carry `[width]` and then `top <count>`.
void parseControllerInterface(Parser& parser, std::vector<PortDecl>& ports) {
  parser.expectKeyword("interface");
  parser.expect(TokenKind::LBrace, "'{'");
  while (!parser.check(TokenKind::RBrace) && !parser.check(TokenKind::EndOfInput)) {
    PortDecl port;
    if (parser.matchKeyword("observe")) {
      port.direction = PortDecl::PortDirection::Observe;
    } else if (parser.matchKeyword("control")) {
      port.direction = PortDecl::PortDirection::Control;
      // The kind is checked only after it is read, so the error points at the token after it.
      port.controlKind = parser.expectIdentifier("typ control portu (gate|select|polarization)");
      if (port.controlKind != "gate" && port.controlKind != "select" &&
          port.controlKind != "polarization") {
        parser.fail("podporovane control porty: gate/select/polarization");
      }
    } else {
      parser.fail("ocekavano observe nebo control v interface controlleru");
    }
    port.name = parser.expectIdentifier("nazev portu");
    // Width and then `top` are both optional and come in this order: `control select branch[4] top
    // 2;` gives width 4 and top 2. Observe ports may also carry `top`; nothing here rejects it.
    if (parser.match(TokenKind::LBracket)) {
      port.width = parser.expectInteger("sirka portu");
      parser.expect(TokenKind::RBracket, "']'");
    }
    if (parser.matchKeyword("top")) port.top = parser.expectInteger("pocet aktivnich select vetvi");
    parser.expect(TokenKind::Semicolon, "';'");
    ports.push_back(std::move(port));
  }
  parser.expect(TokenKind::RBrace, "'}'");
}

// `expose { <group> [ [<expr>] ] -> <port> ; ... }`
void parseExposeBlock(Parser& parser, std::vector<ExposeDecl>& exposes) {
  parser.expectKeyword("expose");
  parser.expect(TokenKind::LBrace, "'{'");
  while (!parser.check(TokenKind::RBrace) && !parser.check(TokenKind::EndOfInput)) {
    ExposeDecl expose;
    expose.group = parser.expectIdentifier("vnitrni skupina");
    // The bracketed index is any expression and is optional.
    if (parser.match(TokenKind::LBracket)) {
      expose.index = parser.parseExpression();
      parser.expect(TokenKind::RBracket, "']'");
    }
    parser.expect(TokenKind::Arrow, "'->'");
    expose.port = parser.expectIdentifier("port");
    parser.expect(TokenKind::Semicolon, "';'");
    exposes.push_back(std::move(expose));
  }
  parser.expect(TokenKind::RBrace, "'}'");
}

// `training { <property> : <value> [<extra>] ; ... }`; a later line for a
// property replaces the earlier value.
void parseTrainingBlock(Parser& parser, ControllerDecl& decl) {
  parser.expectKeyword("training");
  parser.expect(TokenKind::LBrace, "'{'");
  while (!parser.check(TokenKind::RBrace) && !parser.check(TokenKind::EndOfInput)) {
    const std::string property = parser.expectIdentifier("training property");
    parser.expect(TokenKind::Colon, "':'");
    // Values must be identifiers; a number after the colon fails here.
    std::string value = parser.expectIdentifier("training value");
    std::int64_t dimension = 0;
    // Only `target` reads a bracketed dimension, and only `owns` reads a second word, joined with
    // one space ("owns: a b" gives "a b"). A bracket after any other property fails at the ';'
    // expect.
    if (property == "target" && parser.match(TokenKind::LBracket)) {
      dimension = parser.expectInteger("rozmer training targetu");
      parser.expect(TokenKind::RBracket, "']'");
    } else if (property == "owns" && parser.check(TokenKind::Identifier)) {
      value += " " + parser.expectIdentifier("ownership value");
    }
    parser.expect(TokenKind::Semicolon, "';'");

    if (property == "objective") {
      decl.objective = std::move(value);
    } else if (property == "target") {
      decl.target = std::move(value);
      // A later `target` without brackets resets the dimension to 0.
      decl.targetDimension = dimension;
    } else if (property == "loss") {
      decl.loss = std::move(value);
    } else if (property == "owns") {
      decl.owns = std::move(value);
    } else if (property == "reset") {
      decl.reset = std::move(value);
    } else {
      // An unknown property is reported only after its whole line, including ';', has been read,
      // so the error position is that of the next token.
      parser.fail("neznama training property controlleru '" + property + "'");
    }
  }
  parser.expect(TokenKind::RBrace, "'}'");
}

}  // namespace

ConstructDecl Parser::parseConstruct() {
  ConstructDecl decl;
  expectKeyword("construct");
  decl.name = expectIdentifier("nazev constructu");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (checkKeyword("parameter")) {
      decl.parameters.push_back(parseParameter(*this));
    } else if (checkKeyword("interface")) {
      parseConstructInterface(*this, decl.ports);
    } else if (checkKeyword("expose")) {
      parseExposeBlock(*this, decl.exposes);
    } else if (checkKeyword("learning")) {
      // Only the exact form `learning : forbidden ;` is accepted; any other word after the colon
      // fails in expectKeyword.
      expectKeyword("learning");
      expect(TokenKind::Colon, "':'");
      expectKeyword("forbidden");
      expect(TokenKind::Semicolon, "';'");
      decl.learningForbidden = true;
    } else if (!parseSharedBodyItem(decl)) {  // neurons, connect, use
      fail(
          "neznamy prvek tela constructu "
          "(parameter|interface|expose|neurons|connect|use|learning)");
    }
  }
  // Unlike connect, no ';' is taken after a construct's closing brace.
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

ControllerDecl Parser::parseController() {
  ControllerDecl decl;
  expectKeyword("controller");
  decl.name = expectIdentifier("nazev controlleru");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (checkKeyword("parameter")) {
      decl.parameters.push_back(parseParameter(*this));
    } else if (checkKeyword("interface")) {
      parseControllerInterface(*this, decl.ports);
    } else if (checkKeyword("expose")) {
      parseExposeBlock(*this, decl.exposes);
    } else if (checkKeyword("training")) {
      parseTrainingBlock(*this, decl);
    } else if (!parseSharedBodyItem(decl)) {  // neurons, connect, use
      // Reached for any token that none of the branches above or parseSharedBodyItem accepts,
      // including `learning`, which only construct bodies take.
      fail("neznamy prvek tela controlleru");
    }
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

}  // namespace Pelorin::Core::Nivora
