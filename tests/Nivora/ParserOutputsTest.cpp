/*
 * Tests output records, clamp statements and source declarations. Output and clamp tests drive
 * parseOutput and parseClamp one row at a time. They check each field, with paths rejoined by
 * joinPath, and check that all input is consumed. Sources are parsed as a whole program, so that
 * repeated kind lines, publishes and subscribe blocks can be checked together. The error table
 * sends output and clamp snippets to their own parse methods and everything else to parseProgram.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Nivora/GrammarTestSupport.h"

using namespace grammar_test;

namespace {

using Strings = std::vector<std::string>;

TEST(ParserOutputs, OutputRecords) {
  // Each row gives the text, type, dot-joined from path, name, vocab, vocab file and loss. A bare
  // semicolon and an empty block give the same record. vocab lines append, later loss and
  // vocab_file lines replace earlier ones, an empty string vocab entry is kept, and any identifier
  // is accepted as the type.
  const struct {
    const char* text;
    const char* type;
    const char* from;
    const char* name;
    Strings vocab;
    const char* vocabFile;
    const char* loss;
  } rows[] = {
      {"output signal from m.out as motor;", "signal", "m.out", "motor", {}, "", ""},
      {"output text from a as b { }", "text", "a", "b", {}, "", ""},
      {"output text from lang.out as words { vocab: \"yes\", \"no\"; vocab: \"maybe\"; }",
       "text",
       "lang.out",
       "words",
       {"yes", "no", "maybe"},
       "",
       ""},
      {"output classification from c.out as cls { vocab_file: \"labels.json\";"
       " loss: softmax_cross_entropy; }",
       "classification",
       "c.out",
       "cls",
       {},
       "labels.json",
       "softmax_cross_entropy"},
      {"output classification from c as k { loss: mse; vocab_file: \"a\"; loss: hinge;"
       " vocab_file: \"b\"; vocab: \"\"; }",
       "classification",
       "c",
       "k",
       {""},
       "b",
       "hinge"},
      {"output anything from x.y.z as o;", "anything", "x.y.z", "o", {}, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Parser parser = parserFor(row.text);
    const OutputDecl out = parser.parseOutput();
    EXPECT_EQ(out.type, row.type);
    // joinPath rebuilds the dotted text from the path segments, so "x.y.z" compares as one string.
    EXPECT_EQ(joinPath(out.from), row.from);
    EXPECT_EQ(out.name, row.name);
    EXPECT_EQ(out.vocab, row.vocab);
    EXPECT_EQ(out.vocabFile, row.vocabFile);
    EXPECT_EQ(out.loss, row.loss);
    EXPECT_EQ(parser.current().kind, TokenKind::EndOfInput);
  }
}

TEST(ParserOutputs, Clamps) {
  // A clamp's when condition is optional and prints as "null" when absent; "not" prints as not1.
  const struct {
    const char* text;
    const char* target;
    const char* channel;
    const char* when;
  } rows[] = {
      {"clamp m.in to cue;", "m.in", "cue", "null"},
      {"clamp m.in to cue when reward > 0.5;", "m.in", "cue", "(> reward 0.5)"},
      {"clamp x to c when a and not b;", "x", "c", "(and a (not1 b))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Parser parser = parserFor(row.text);
    const ClampDecl clamp = parser.parseClamp();
    EXPECT_EQ(joinPath(clamp.target), row.target);
    EXPECT_EQ(clamp.channel, row.channel);
    EXPECT_EQ(show(clamp.when), row.when);
    EXPECT_EQ(parser.current().kind, TokenKind::EndOfInput);
  }
}

TEST(ParserOutputs, Sources) {
  const Program program = parse(
      "source cam { kind: external; publish frames: signal; }\n"
      "source s { }\n"
      "source mix { kind: external; subscribe { a; b; } publish p: event; kind: internal;"
      " subscribe { c; } publish q: state; }\n");
  ASSERT_EQ(program.sources.size(), 3u);

  const SourceDecl& cam = program.sources[0];
  EXPECT_EQ(cam.name, "cam");
  ASSERT_TRUE(cam.kind.has_value());
  EXPECT_EQ(*cam.kind, SourceKind::External);
  ASSERT_EQ(cam.publishes.size(), 1u);
  EXPECT_EQ(cam.publishes[0].channel, "frames");
  EXPECT_EQ(cam.publishes[0].flow, FlowKind::Signal);
  EXPECT_TRUE(cam.subscribes.empty());

  // A source with an empty body has no kind, publishes or subscribes.
  EXPECT_EQ(program.sources[1].name, "s");
  EXPECT_FALSE(program.sources[1].kind.has_value());
  EXPECT_TRUE(program.sources[1].publishes.empty());

  // The last kind line wins; publishes and subscribe blocks add up in order.
  const SourceDecl& mix = program.sources[2];
  ASSERT_TRUE(mix.kind.has_value());
  EXPECT_EQ(*mix.kind, SourceKind::Internal);
  ASSERT_EQ(mix.publishes.size(), 2u);
  EXPECT_EQ(mix.publishes[0].channel, "p");
  EXPECT_EQ(mix.publishes[0].flow, FlowKind::Event);
  EXPECT_EQ(mix.publishes[1].channel, "q");
  EXPECT_EQ(mix.publishes[1].flow, FlowKind::State);
  EXPECT_EQ(mix.subscribes, (Strings{"a", "b", "c"}));
}

TEST(ParserOutputs, Errors) {
  // The "path word taken as the path" rows show that a keyword in path position is read as the
  // path. The next keyword is then expected at the following token. A semicolon after a source
  // block is rejected as a top-level declaration.
  const std::vector<ErrorRow> rows = {
      {"type missing", "output 1 from m as x;",
       "ocekavan identifikator (typ vystupu (signal|text|...)) (u '1')", 1, 8},
      {"from missing", "output text m as x;", "ocekavano klicove slovo 'from' (u 'm')", 1, 13},
      {"path word taken as the path", "output text from as x;",
       "ocekavano klicove slovo 'as' (u 'x')", 1, 21},
      {"path not a word", "output text from 1 as x;", "ocekavan identifikator (endpoint) (u '1')",
       1, 18},
      {"as missing", "output text from m x;", "ocekavano klicove slovo 'as' (u 'x')", 1, 20},
      {"name missing", "output text from m as ;", "ocekavan identifikator (jmeno vystupu) (u ';')",
       1, 23},
      {"semicolon missing", "output text from m as x", "ocekavano ';' (u '<konec>')", 1, 24},
      {"vocab colon", "output text from m as x { vocab \"a\"; }", "ocekavano ':' (u 'a')", 1, 33},
      {"vocab entry not a string", "output text from m as x { vocab: \"yes\", no; }",
       "ocekavan retezcovy literal ve 'vocab' (u 'no')", 1, 41},
      {"vocab trailing comma", "output text from m as x { vocab: \"yes\",; }",
       "ocekavan retezcovy literal ve 'vocab' (u ';')", 1, 40},
      {"vocab empty", "output text from m as x { vocab: ; }",
       "ocekavan retezcovy literal ve 'vocab' (u ';')", 1, 34},
      {"vocab without comma", "output text from m as x { vocab: \"a\" \"b\"; }",
       "ocekavano ';' (u 'b')", 1, 38},
      {"vocab_file not a string", "output text from m as x { vocab_file: labels; }",
       "ocekavana cesta (retezec) ve 'vocab_file' (u 'labels')", 1, 39},
      {"vocab_file colon", "output text from m as x { vocab_file \"a\"; }", "ocekavano ':' (u 'a')",
       1, 38},
      {"loss missing", "output text from m as x { loss: \"mse\"; }",
       "ocekavan identifikator (loss funkce) (u 'mse')", 1, 33},
      {"loss colon", "output text from m as x { loss mse; }", "ocekavano ':' (u 'mse')", 1, 32},
      {"unknown line", "output text from m as x { labels: \"a\"; }",
       "neznamy klic v output bloku (ocekavano 'vocab', 'vocab_file' nebo 'loss') (u 'labels')", 1,
       27},
      {"line not a word", "output text from m as x { \"a\"; }",
       "neznamy klic v output bloku (ocekavano 'vocab', 'vocab_file' nebo 'loss') (u 'a')", 1, 27},
      {"line semicolon", "output text from m as x { loss: mse }", "ocekavano ';' (u '}')", 1, 37},
      {"block unclosed", "output text from m as x { loss: mse;", "ocekavano '}' (u '<konec>')", 1,
       37},
      {"clamp without to", "clamp m.in cue;", "ocekavano klicove slovo 'to' (u 'cue')", 1, 12},
      {"clamp channel", "clamp m.in to 1;", "ocekavan identifikator (kanal klampu) (u '1')", 1, 15},
      {"clamp path word taken as the path", "clamp to cue;",
       "ocekavano klicove slovo 'to' (u 'cue')", 1, 10},
      {"clamp when without expression", "clamp m to cue when ;", "ocekavan vyraz (u ';')", 1, 21},
      {"clamp semicolon", "clamp m to cue reward;", "ocekavano ';' (u 'reward')", 1, 16},
      {"source name", "source { }", "ocekavan identifikator (nazev zdroje) (u '{')", 1, 8},
      {"source brace", "source s kind: external;", "ocekavano '{' (u 'kind')", 1, 10},
      {"source kind", "source s { kind: remote; }", "kind musi byt external|internal (u 'remote')",
       1, 18},
      {"source kind string", "source s { kind: \"external\"; }",
       "kind musi byt external|internal (u 'external')", 1, 18},
      {"source kind colon", "source s { kind external; }", "ocekavano ':' (u 'external')", 1, 17},
      {"source kind semicolon", "source s { kind: external }", "ocekavano ';' (u '}')", 1, 27},
      {"source other line", "source s { flow: x; }",
       "neznamy prvek zdroje (kind|publish|subscribe) (u 'flow')", 1, 12},
      {"source publish flow", "source s { publish frames: image; }",
       "ocekavan typ toku (signal|event|state) (u 'image')", 1, 28},
      {"source unclosed", "source s { kind: internal;", "ocekavano '}' (u '<konec>')", 1, 27},
      {"source trailing semicolon", "source s { };",
       "neocekavana deklarace na nejvyssi urovni (u ';')", 1, 13},
  };
  for (const auto& row : rows) {
    expectError(row, [&] {
      Parser parser = parserFor(row.text);
      // Snippets starting with "output" or "clamp" go to their own parse method; all others are
      // parsed as a full program.
      if (parser.checkKeyword("output")) {
        parser.parseOutput();
      } else if (parser.checkKeyword("clamp")) {
        parser.parseClamp();
      } else {
        parser.parseProgram();
      }
    });
  }
}

}  // namespace
