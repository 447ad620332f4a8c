/*
 * Parses the learning-related blocks: learning, plasticity, growth, chemistry, polarize,
 * polarization control and memory. Most are braced loops in which `matchKeyword` consumes a
 * setting word, the arm reads its value, and one semicolon is expected after the chain. Repeated
 * scalar settings overwrite, and list entries append. Plasticity differs: its rule settings are
 * only peeked at and then handed whole to `parseRuntime2Field`, and any rule field makes
 * `parseProgram` record a capability use.
 */
#include <string>
#include <utility>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

namespace {

// Plasticity body words that are read whole as one runtime-2 field.
constexpr const char* kRuleSettings[] = {"rule",   "tau_pre", "tau_post",
                                         "a_plus", "a_minus", "polarity"};

}  // namespace

LearningDecl Parser::parseLearning() {
  LearningDecl decl;
  expectKeyword("learning");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (matchKeyword("rule")) {
      expect(TokenKind::Colon, "':'");
      decl.rule = expectIdentifier("pravidlo uceni");
    } else if (matchKeyword("rate")) {
      expect(TokenKind::Colon, "':'");
      decl.rate = parseExpression();
    } else if (matchKeyword("enabled")) {
      expect(TokenKind::Colon, "':'");
      decl.enabled = parseExpression();
    } else {
      fail("neznamy learning prikaz (rule|rate|enabled)");
    }
    // A single semicolon check serves all three arms.
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

PlasticityDecl Parser::parsePlasticity() {
  PlasticityDecl decl;
  expectKeyword("plasticity");
  decl.name = expectIdentifier("nazev plasticity");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    // `when <expr> <block>` takes no colon or semicolon; the block supplies its own delimiters.
    if (matchKeyword("when")) {
      PlasticityWhen block;
      block.when = parseExpression();
      block.body = parseBlock();
      decl.whenBlocks.push_back(std::move(block));
    } else if (matchKeyword("limit")) {
      PlasticityLimit limit;
      limit.variable = expectIdentifier("promenna limitu");
      expectKeyword("between");
      // Both bounds are read with `parseNumber` rather than `parseExpression`, so the `and`
      // between them is a separator and not a logical operator.
      limit.lower = parseNumber("dolni mez");
      expectKeyword("and");
      limit.upper = parseNumber("horni mez");
      expect(TokenKind::Semicolon, "';'");
      decl.limits.push_back(std::move(limit));
    } else {
      bool isRule = false;
      // Every word is tested, but only with `checkKeyword`, so the cursor stays on the matching
      // word.
      for (const char* word : kRuleSettings) isRule = isRule || checkKeyword(word);
      if (!isRule) {
        fail("neznamy prvek plasticity (when|limit|rule|tau_pre|tau_post|a_plus|a_minus|polarity)");
      }
      decl.ruleFields.push_back(parseRuntime2Field());
    }
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

GrowthDecl Parser::parseGrowth() {
  GrowthDecl decl;
  expectKeyword("growth");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    // `when` takes an expression directly, while `rate` requires a colon: `prune when <expr>;`
    // versus `prune rate: <expr>;`.
    if (matchKeyword("prune")) {
      if (matchKeyword("when")) {
        decl.pruneWhen = parseExpression();
      } else if (matchKeyword("rate")) {
        expect(TokenKind::Colon, "':'");
        decl.pruneRate = parseExpression();
      } else {
        fail("prune when|rate");
      }
    } else if (matchKeyword("grow")) {
      if (matchKeyword("when")) {
        decl.growWhen = parseExpression();
      } else if (matchKeyword("rate")) {
        expect(TokenKind::Colon, "':'");
        decl.growRate = parseExpression();
      } else if (matchKeyword("weight")) {
        expect(TokenKind::Colon, "':'");
        decl.growWeight = parseExpression();
      } else if (matchKeyword("delay")) {
        expect(TokenKind::Colon, "':'");
        decl.growDelay = expectInteger("grow delay");
      } else {
        fail("grow when|rate|weight|delay");
      }
    } else if (matchKeyword("adjacent")) {
      expectKeyword("layers");
      expectKeyword("only");
      decl.adjacentLayersOnly = true;
    } else if (matchKeyword("protect")) {
      // `protect sensory;` sets the flag; any other word is stored as a protected group name.
      if (matchKeyword("sensory")) {
        decl.protectInputRegion = true;
      } else {
        decl.protectedGroups.push_back(expectIdentifier("chranena skupina"));
      }
    } else if (matchKeyword("max_degree")) {
      decl.maxDegree = expectInteger("max_degree");
    } else if (matchKeyword("max_synapses")) {
      decl.maxSynapses = expectInteger("max_synapses");
    } else if (matchKeyword("min_synapses")) {
      decl.minSynapses = expectInteger("min_synapses");
    } else {
      fail("neznamy growth prikaz");
    }
    // Every growth statement, including `adjacent layers only`, ends with this one semicolon
    // check.
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

ChemistryDecl Parser::parseChemistry() {
  ChemistryDecl decl;
  expectKeyword("chemistry");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    // Each entry is parsed by `parseTypedEntry` until `}`.
    decl.entries.push_back(parseTypedEntry("nazev neuromodulatoru"));
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

PolarizeDecl Parser::parsePolarize() {
  PolarizeDecl decl;
  expectKeyword("polarize");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (matchKeyword("alpha")) {
      expect(TokenKind::Colon, "':'");
      decl.alpha = parseExpression();
    } else if (matchKeyword("eta")) {
      expect(TokenKind::Colon, "':'");
      decl.eta = parseExpression();
    } else if (matchKeyword("mu")) {
      expect(TokenKind::Colon, "':'");
      decl.mu = parseExpression();
    } else if (matchKeyword("dim")) {
      expect(TokenKind::Colon, "':'");
      decl.dim = expectInteger("dim");
    } else {
      fail("neznamy polarize prikaz (alpha|eta|mu|dim)");
    }
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

// Grammar: `control polarization of <path> with <path> by <expr> ;`. `parseNetwork` calls this
// with `control` still current, which is why the keyword is read here.
PolarizationControlDecl Parser::parsePolarizationControl() {
  PolarizationControlDecl decl;
  expectKeyword("control");
  expectKeyword("polarization");
  expectKeyword("of");
  decl.target = parseEndpointPath();
  expectKeyword("with");
  decl.source = parseEndpointPath();
  expectKeyword("by");
  decl.by = parseExpression();
  expect(TokenKind::Semicolon, "';'");
  return decl;
}

MemoryDecl Parser::parseMemory() {
  MemoryDecl decl;
  expectKeyword("memory");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (matchKeyword("type")) {
      expect(TokenKind::Colon, "':'");
      decl.type = expectIdentifier("typ pameti");
    } else if (matchKeyword("capacity")) {
      expect(TokenKind::Colon, "':'");
      // `capacity` must be an integer token, while `decay` accepts any expression.
      decl.capacity = expectInteger("capacity");
    } else if (matchKeyword("decay")) {
      expect(TokenKind::Colon, "':'");
      decl.decay = parseExpression();
    } else {
      fail("neznamy memory prikaz (type|capacity|decay)");
    }
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

}  // namespace Pelorin::Core::Nivora
