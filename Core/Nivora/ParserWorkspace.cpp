/*
 * Parses workspace-level declarations: competitions with their winner rules and actions, compete
 * triggers, focus and ignition settings, events and event handlers. Each method consumes its own
 * leading keyword and returns a filled declaration struct. Inside brace blocks, a loop dispatches
 * on the next keyword and sends anything else to fail. parseCompetition fills onWinner through
 * parseWinnerActions, and custom actions and handler bodies reuse parseStatement and parseBlock.
 */
#include <utility>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

CompetitionDecl Parser::parseCompetition() {
  CompetitionDecl decl;
  expectKeyword("competition");
  decl.name = expectIdentifier("nazev competition");
  expect(TokenKind::LBrace, "'{'");
  // The participants block must come first.
  expectKeyword("participants");
  expect(TokenKind::LBrace, "'{'");
  // One participant identifier per ';'; an empty participants block is accepted.
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    decl.participants.push_back(expectIdentifier("ucastnik"));
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");

  // After participants, the remaining items may come in any order. A repeated winner, every or
  // selector replaces the earlier one, while on winner blocks append.
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (matchKeyword("winner")) {
      expectKeyword("takes");
      WinnerCriterion criterion;
      // Both max and min are tested before anything is consumed, and step then consumes whichever
      // matched.
      const bool isMax = checkKeyword("max");
      if (isMax || checkKeyword("min")) {
        step();
        criterion.kind = isMax ? WinnerKind::Max : WinnerKind::Min;
        expect(TokenKind::LParen, "'('");
        // For example, "winner takes max(score);" gives a Max criterion holding the expression
        // score.
        criterion.expr = parseExpression();
        expect(TokenKind::RParen, "')'");
      } else {
        // Any other identifier after "takes" becomes a named criterion.
        criterion.kind = WinnerKind::Named;
        criterion.name = expectIdentifier("vitezne kriterium");
      }
      expect(TokenKind::Semicolon, "';'");
      decl.winner = std::move(criterion);
    } else if (matchKeyword("on")) {
      expectKeyword("winner");
      parseWinnerActions(decl.onWinner);
    } else if (matchKeyword("every")) {
      // Here "ticks" is required after the count.
      decl.everyTicks = expectInteger("pocet ticku");
      expectKeyword("ticks");
      expect(TokenKind::Semicolon, "';'");
    } else if (matchKeyword("selector")) {
      expect(TokenKind::Colon, "':'");
      if (matchKeyword("emergent")) {
        decl.selector = Selector::Emergent;
      } else if (matchKeyword("argmax")) {
        decl.selector = Selector::Argmax;
      } else {
        fail("selector musi byt 'emergent' nebo 'argmax'");
      }
      expect(TokenKind::Semicolon, "';'");
    } else {
      fail("neznamy prvek competition (winner|on winner|every|selector)");
    }
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

// Actions are appended to the caller's vector, so several on winner blocks accumulate into one
// list.
void Parser::parseWinnerActions(std::vector<WinnerAction>& actions) {
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    WinnerAction action;
    if (matchKeyword("boost")) {
      action.kind = WinnerActionKind::Boost;
      action.target = expectIdentifier("cil boost");
    } else if (matchKeyword("suppress")) {
      // "others" always means every other participant, even one named so.
      if (matchKeyword("others")) {
        action.kind = WinnerActionKind::SuppressOthers;
      } else {
        action.kind = WinnerActionKind::Suppress;
        action.target = expectIdentifier("cil suppress");
      }
    } else {
      // Anything that is not boost or suppress is read as a full statement, including its ';', so
      // the by clause below is skipped.
      action.kind = WinnerActionKind::Custom;
      action.statement = parseStatement();
      actions.push_back(std::move(action));
      continue;
    }
    // boost and suppress forms both end in "by expression ;".
    expectKeyword("by");
    action.by = parseExpression();
    expect(TokenKind::Semicolon, "';'");
    actions.push_back(std::move(action));
  }
  expect(TokenKind::RBrace, "'}'");
}

CompeteDecl Parser::parseCompete() {
  CompeteDecl decl;
  expectKeyword("compete");
  decl.name = expectIdentifier("nazev competition");
  // The every clause is optional; without it, everyTicks keeps its default.
  if (matchKeyword("every")) {
    decl.everyTicks = expectInteger("pocet ticku");
    expectKeyword("ticks");
  }
  expect(TokenKind::Semicolon, "';'");
  return decl;
}

FocusDecl Parser::parseFocus() {
  FocusDecl decl;
  expectKeyword("focus");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (matchKeyword("mode")) {
      expect(TokenKind::Colon, "':'");
      if (matchKeyword("sync")) {
        decl.mode = FocusMode::Sync;
      } else if (matchKeyword("async")) {
        decl.mode = FocusMode::Async;
      } else if (matchKeyword("poisson")) {
        expect(TokenKind::LParen, "'('");
        if (!check(TokenKind::Number)) fail("ocekavano cislo v poisson(...)");
        // The token's numeric value is stored; a leading '-' would be a separate token and fail
        // the Number check.
        decl.poissonRate = advance().number;
        expect(TokenKind::RParen, "')'");
        decl.mode = FocusMode::Poisson;
      } else {
        fail("neznamy rezim (sync|async|poisson)");
      }
    } else if (matchKeyword("until")) {
      expect(TokenKind::Colon, "':'");
      decl.until = parseExpression();
    } else if (matchKeyword("max_steps")) {
      expect(TokenKind::Colon, "':'");
      decl.maxSteps = expectInteger("max_steps");
    } else if (matchKeyword("suppress")) {
      // In focus, suppress accepts only the others form.
      expectKeyword("others");
      expectKeyword("by");
      decl.suppressOthersBy = parseExpression();
    } else if (matchKeyword("preempt")) {
      expectKeyword("when");
      decl.preemptWhen = parseExpression();
    } else if (matchKeyword("release")) {
      expectKeyword("after");
      // The colon follows "after", as in "release after: 5;".
      expect(TokenKind::Colon, "':'");
      decl.releaseAfter = expectInteger("release after");
    } else {
      fail("neznamy focus prikaz");
    }
    // Every focus item, including mode and until, ends with this shared ';'.
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

IgnitionDecl Parser::parseIgnition() {
  IgnitionDecl decl;
  expectKeyword("ignition");
  expect(TokenKind::LBrace, "'{'");
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    if (matchKeyword("score")) {
      // Ignition items use '=' instead of ':'.
      expect(TokenKind::Assign, "'='");
      decl.score = parseExpression();
    } else if (matchKeyword("threshold")) {
      expect(TokenKind::Assign, "'='");
      decl.threshold = parseExpression();
    } else if (matchKeyword("window")) {
      expect(TokenKind::Assign, "'='");
      decl.window = expectInteger("window");
    } else if (matchKeyword("fire")) {
      expectKeyword("when");
      decl.fireWhen = parseExpression();
    } else {
      fail("neznamy ignition prikaz (score|threshold|window|fire when)");
    }
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");
  return decl;
}

EventDecl Parser::parseEvent() {
  EventDecl decl;
  expectKeyword("event");
  decl.name = expectIdentifier("nazev udalosti");
  expectKeyword("when");
  decl.when = parseExpression();
  expect(TokenKind::Semicolon, "';'");
  return decl;
}

// Handler form is "on name { statements }" without a trailing ';'.
EventHandlerDecl Parser::parseEventHandler() {
  EventHandlerDecl decl;
  expectKeyword("on");
  decl.event = expectIdentifier("nazev udalosti");
  decl.body = parseBlock();
  return decl;
}

}  // namespace Pelorin::Core::Nivora
