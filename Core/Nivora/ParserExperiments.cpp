/*
 * Parses stimulus declarations and experiments, including an experiment's branches, interventions,
 * controls, metrics and parameter sweeps. The experiment body is a loop in which `matchKeyword`
 * consumes a property word and the matching arm reads the rest of the statement. Repeated scalar
 * properties overwrite earlier ones, while braced lists append to what is already there. A sweep
 * must declare `seeds`. Its axes come from `parseAxisValues`, either as an evenly spaced
 * `linspace` or as a bracketed list whose optional time units are converted to nanoseconds.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

namespace {

// Most points a linspace axis may ask for; a sweep that large is a typo, and
// a huge count must not turn into a failed allocation.
constexpr std::int64_t kMaxLinspacePoints = 1000000;

}  // namespace

// Each body entry reads `<name> from <duration> to <duration> ;`. This parser does not check that
// from comes before to.
StimulusDecl Parser::parseStimulus() {
  StimulusDecl decl;
  expectKeyword("stimulus");
  decl.name = expectIdentifier("nazev stimulu");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    StimulusSegment segment;
    segment.name = expectIdentifier("nazev segmentu");
    expectKeyword("from");
    segment.from = parseDuration("zacatek segmentu");
    expectKeyword("to");
    segment.to = parseDuration("konec segmentu");
    expect(TokenKind::Semicolon, "';'");
    decl.segments.push_back(std::move(segment));
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

ExperimentDecl Parser::parseExperiment() {
  ExperimentDecl decl;
  expectKeyword("experiment");
  decl.name = expectIdentifier("nazev experimentu");
  expect(TokenKind::LBrace, "'{'");

  // `: <string> ;` items.
  auto stringItem = [this](const char* what) {
    expect(TokenKind::Colon, "':'");
    std::string value = expectString(what);
    expect(TokenKind::Semicolon, "';'");
    return value;
  };

  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    // Scalar properties such as hypothesis, seed or trials take the last value written.
    // `branches`, `controls` and `metrics` blocks append, so two blocks of the same kind are
    // merged.
    if (matchKeyword("hypothesis")) {
      expect(TokenKind::Colon, "':'");
      decl.hypothesis = expectIdentifier("hypoteza");
      expect(TokenKind::Semicolon, "';'");
    } else if (matchKeyword("theory")) {
      decl.theory = stringItem("verze teorie");
    } else if (matchKeyword("seed")) {
      expect(TokenKind::Colon, "':'");
      decl.seed = expectInteger("seed");
      expect(TokenKind::Semicolon, "';'");
    } else if (matchKeyword("stimulus")) {
      expect(TokenKind::Colon, "':'");
      decl.stimulus = expectIdentifier("nazev stimulu");
      expect(TokenKind::Semicolon, "';'");
    } else if (matchKeyword("fork")) {
      expectKeyword("at");
      decl.forkAt = parseDuration("cas forku");
      expect(TokenKind::Semicolon, "';'");
    } else if (matchKeyword("trials")) {
      expect(TokenKind::Colon, "':'");
      decl.trials = expectInteger("pocet trialu");
      expect(TokenKind::Semicolon, "';'");
    } else if (matchKeyword("sweep")) {
      decl.sweep = parseSweep();
    } else if (matchKeyword("branches")) {
      expect(TokenKind::LBrace, "'{'");
      while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
        decl.branches.push_back(parseBranch());
      }
      expect(TokenKind::RBrace, "'}'");
    } else if (matchKeyword("controls")) {
      expect(TokenKind::LBrace, "'{'");
      while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
        ControlDecl control;
        expectKeyword("match");
        control.match = expectIdentifier("kontrolovana statistika");
        expectKeyword("tolerance");
        // The tolerance is written in percent and stored as a fraction: `tolerance 5 percent`
        // stores 0.05.
        control.tolerance = parseNumber("tolerance") / 100.0;
        expectKeyword("percent");
        expect(TokenKind::Semicolon, "';'");
        decl.controls.push_back(std::move(control));
      }
      expect(TokenKind::RBrace, "'}'");
    } else if (matchKeyword("metrics")) {
      expect(TokenKind::LBrace, "'{'");
      while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
        decl.metrics.push_back(expectIdentifier("nazev metriky"));
        expect(TokenKind::Semicolon, "';'");
      }
      expect(TokenKind::RBrace, "'}'");
    } else if (matchKeyword("prediction")) {
      decl.prediction = stringItem("ocekavany vysledek");
    } else if (matchKeyword("null")) {
      decl.null = stringItem("nulovy vysledek");
    } else if (matchKeyword("falsification")) {
      decl.falsification = stringItem("falsifikacni kriterium");
    } else {
      fail(
          "neznama vlastnost experiment (hypothesis|theory|seed|stimulus|fork "
          "at|trials|sweep|branches|controls|metrics|prediction|null|falsification)");
    }
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

BranchDecl Parser::parseBranch() {
  BranchDecl branch;
  branch.name = expectIdentifier("nazev vetve");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    branch.interventions.push_back(parseIntervention());
  }
  expect(TokenKind::RBrace, "'}'");
  return branch;
}

// Grammar: `<name> ( item, ... ) ;`. Each item is an identifier argument or a number.
InterventionDecl Parser::parseIntervention() {
  InterventionDecl intervention;
  intervention.name = expectIdentifier("nazev zasahu");
  expect(TokenKind::LParen, "'('");
  while (!check(TokenKind::RParen) && !check(TokenKind::EndOfInput)) {
    // A leading Minus is routed to `parseNumber` so that negative values are read as numbers. Only
    // one numeric value is kept: a later number overwrites the earlier one.
    if (check(TokenKind::Number) || check(TokenKind::Minus)) {
      intervention.value = parseNumber("hodnota zasahu");
      intervention.hasValue = true;
    } else {
      intervention.args.push_back(expectIdentifier("argument zasahu"));
    }
    // Without a comma the list is over. A comma just before `)` leads back to the loop test, which
    // ends on `)` with no further item.
    if (!match(TokenKind::Comma)) break;
  }
  expect(TokenKind::RParen, "')'");
  expect(TokenKind::Semicolon, "';'");
  return intervention;
}

// `seeds: <int>;` sets the seed count. Every other `name: values;` line becomes an axis in the
// order written.
SweepDecl Parser::parseSweep() {
  SweepDecl sweep;
  bool seedsSeen = false;
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    std::string name = expectIdentifier("parametr sweepu");
    expect(TokenKind::Colon, "':'");
    if (name == "seeds") {
      sweep.seeds = expectInteger("pocet seedu");
      seedsSeen = true;
    } else {
      SweepAxis axis;
      axis.values = parseAxisValues(name);
      axis.parameter = std::move(name);
      sweep.axes.push_back(std::move(axis));
    }
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");
  // The check runs after the closing brace, so the error points at the token following `}`.
  if (!seedsSeen) fail("sweep musi deklarovat 'seeds'");
  return sweep;
}

// `linspace(from, to, count)` yields `count` evenly spaced values including both ends. The list
// form `[v, v, ...]` takes explicit values.
std::vector<double> Parser::parseAxisValues(const std::string& parameter) {
  std::vector<double> values;
  if (matchKeyword("linspace")) {
    expect(TokenKind::LParen, "'('");
    const double from = parseNumber("linspace od");
    expect(TokenKind::Comma, "','");
    const double to = parseNumber("linspace do");
    expect(TokenKind::Comma, "','");
    const std::int64_t count = expectInteger("linspace pocet");
    expect(TokenKind::RParen, "')'");
    // A count of 1 would make `intervals` zero in the division below. The upper bound keeps the
    // `reserve` below reasonable.
    if (count < 2) fail("linspace potrebuje aspon 2 body");
    if (count > kMaxLinspacePoints) {
      fail("linspace ma prilis mnoho bodu (nejvyse " + std::to_string(kMaxLinspacePoints) + ")");
    }
    values.reserve(static_cast<std::size_t>(count));
    const double intervals = static_cast<double>(count - 1);
    for (std::int64_t i = 0; i < count; ++i) {
      // Example: `linspace(0, 1, 5)` gives intervals = 4 and values 0, 0.25, 0.5, 0.75, 1.
      // Linspace values get no unit conversion.
      values.push_back((static_cast<double>(i) * (to - from)) / intervals + from);
    }
    return values;
  }

  expect(TokenKind::LBracket, "'['");
  while (!check(TokenKind::RBracket) && !check(TokenKind::EndOfInput)) {
    // The sign is applied after unit scaling. For example, `[-2 ms, 500]` gives -2000000 and 500.
    // An empty `[]` yields no values.
    const bool negative = match(TokenKind::Minus);
    if (!check(TokenKind::Number)) fail("ocekavana hodnota osy (" + parameter + ")");
    double value = advance().number;
    // An optional unit gives nanoseconds; without one the number stands as
    // written.
    if (matchKeyword("us")) {
      value *= 1000.0;
    } else if (matchKeyword("ms")) {
      value *= 1000000.0;
    } else if (matchKeyword("s")) {
      value *= 1000000000.0;
    } else {
      // `ns` is consumed if present, but the value is not scaled, so it matches the unitless case.
      matchKeyword("ns");
    }
    values.push_back(negative ? -value : value);
    if (!match(TokenKind::Comma)) break;
  }
  expect(TokenKind::RBracket, "']'");
  return values;
}

}  // namespace Pelorin::Core::Nivora
