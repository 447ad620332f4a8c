/*
 * Parses the generic runtime-2 syntax: a named construct holding a tree of fields. Each field is a
 * name, a run of raw token texts, and then either ';' or a nested brace block of further fields.
 * parseRuntime2Field and parseRuntime2Fields recurse into each other, and NestingGuard bounds how
 * deep the nested blocks may go.
 */
#include <utility>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

namespace {

constexpr const char* kFieldsTooDeep = "bloky jsou vnorene prilis hluboko";

}  // namespace

Runtime2Construct Parser::parseRuntime2Construct(const std::string& kindWord) {
  Runtime2Construct construct;
  // The line is taken before anything is consumed, so it points at the kind word.
  construct.line = current().line;
  construct.kind = kindWord;
  expectKeyword(kindWord);
  construct.name = expectIdentifier("nazev konstruktu runtime 2");
  expect(TokenKind::LBrace, "'{'");
  construct.fields = parseRuntime2Fields();
  expect(TokenKind::RBrace, "'}'");
  // A trailing ';' after the construct is optional.
  match(TokenKind::Semicolon);
  return construct;
}

Runtime2Field Parser::parseRuntime2Field() {
  Runtime2Field field;
  field.line = current().line;
  field.name = expectIdentifier("nazev pole runtime 2");
  // Token texts are stored verbatim, without interpretation, up to ';', '{', '}' or end of input.
  while (!check(TokenKind::Semicolon) && !check(TokenKind::LBrace) && !check(TokenKind::RBrace) &&
         !check(TokenKind::EndOfInput)) {
    field.values.push_back(advance().text);
  }
  if (check(TokenKind::LBrace)) {
    {
      // The guard spans only the nested field list and is released before the closing brace is
      // expected.
      NestingGuard guard(*this, kFieldsTooDeep);
      step();
      field.fields = parseRuntime2Fields();
    }
    expect(TokenKind::RBrace, "'}'");
    match(TokenKind::Semicolon);
  } else {
    // A '}' or end of input right after the values is reported as a missing ';'.
    expect(TokenKind::Semicolon, "';'");
  }
  return field;
}

std::vector<Runtime2Field> Parser::parseRuntime2Fields() {
  std::vector<Runtime2Field> fields;
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    fields.push_back(parseRuntime2Field());
  }
  return fields;
}

}  // namespace Pelorin::Core::Nivora
