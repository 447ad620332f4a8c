#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Nivora/Program.h"
#include "Core/Nivora/Syntax.h"
#include "Core/Nivora/Token.h"

namespace Pelorin::Core::Nivora {

// Recursive-descent parser over the token list of one model file. It builds
// one Program and stops at the first error by throwing NivoraError, whose
// message ends in " (u '<token text>')" ("<konec>" at the end of input) and
// whose line and column are those of the token where parsing stopped.
//
// The cursor never moves past the last token: stepping at EndOfInput leaves
// it there, so every loop that reads up to a closing symbol also ends at the
// end of input and the closing expect then fails.
class Parser {
 public:
  // Deepest nesting of parenthesised expressions, call arguments and blocks;
  // deeper input fails instead of exhausting the stack.
  static constexpr int kMaxNestingDepth = 256;
  // Tallest expression tree (operator chains included) that is accepted, so
  // that code walking the tree recursively stays within its stack.
  static constexpr int kMaxExpressionHeight = 1024;

  // Takes the tokens over. A list that does not end with EndOfInput gets one
  // appended (at the last token's position), so the cursor invariant holds.
  explicit Parser(std::vector<Token> tokens);

  // Parses the whole file: the optional version pragma, the optional runtime
  // pragma (only at the start, in this order), then top-level declarations up
  // to the end of input. The only entry point for a file; call once.
  Program parseProgram();

  // Token operations. "Step" moves the cursor by one unless it is on the
  // last token.
  const Token& current() const { return tokens_[cursor_]; }
  // The token `offset` places after the current one, clamped to the last.
  const Token& peekToken(std::size_t offset) const;
  bool check(TokenKind kind) const { return current().kind == kind; }
  // True for an Identifier whose text equals `word`.
  bool checkKeyword(std::string_view word) const;
  bool match(TokenKind kind);
  bool matchKeyword(std::string_view word);
  // Returns the current token and steps; the reference stays valid for the
  // parser's life.
  const Token& advance();
  // Steps over a token of `kind`, else fails with "ocekavano " + what.
  void expect(TokenKind kind, std::string_view what);
  void expectKeyword(std::string_view word);
  std::string expectIdentifier(std::string_view what);
  std::string expectString(std::string_view what);
  // An integer literal without a sign.
  std::int64_t expectInteger(std::string_view what);
  std::string parseTypeName();
  // An optionally negated number literal, as a double.
  double parseNumber(std::string_view what);
  // A Number, String or Bool node; no sign.
  ExprPtr parseLiteral();
  // Throws NivoraError with `message` and the current token's suffix and
  // position.
  [[noreturn]] void fail(const std::string& message) const;

  // Grammar operations.
  ExprPtr parseExpression();
  // "{", statements, "}".
  std::vector<Statement> parseBlock();
  // An assignment or a call, ended by ";".
  Statement parseStatement();
  // A number and a unit (ns, us, ms, s), optionally negated, as an exact
  // count of nanoseconds. Fails when the value is not a whole number of
  // nanoseconds or does not fit a signed 64-bit count.
  std::int64_t parseDuration(std::string_view what);
  // Dot-separated identifiers; no index brackets.
  std::vector<std::string> parseEndpointPath();
  FlowKind parseFlowKind();
  PublishDecl parsePublish();
  std::vector<std::string> parseSubscribe();
  std::int64_t parseSeed();
  // Fill `program.version`, or `program.runtime` and `program.runtimeLine`.
  void parseVersion(Program& program);
  void parseRuntimePragma(Program& program);

  // One construct whose keyword is `kindWord`; a semicolon after its closing
  // brace is taken.
  Runtime2Construct parseRuntime2Construct(const std::string& kindWord);
  // One field: a name, value tokens, then ";" or a block of nested fields.
  Runtime2Field parseRuntime2Field();
  // Fields up to "}" or the end of input; the brace is not consumed.
  std::vector<Runtime2Field> parseRuntime2Fields();

  // Declaration parsers. Each is entered with the cursor on its own keyword,
  // checks that keyword itself and reads the whole declaration or statement,
  // including its closing ";" or "}".

  // Neurons and neuron groups.
  NeuronDecl parseNeuron();
  // "state { name : type [= literal] ; ... }".
  std::vector<ParameterDecl> parseStateBlock();
  InputDecl parseInput();
  DecayDecl parseDecay();
  // "neurons { group : Type [size] ; ... }"; callers append the groups.
  std::vector<NeuronGroupDecl> parseNeuronGroups();

  // Containers and instances.
  PopulationDecl parsePopulation();
  CircuitDecl parseCircuit();
  ModuleDecl parseModule();
  NetworkDecl parseNetwork();
  BrainDecl parseBrain();
  UseDecl parseUse();

  // Connections. bind and control-with give the one_to_one and full patterns.
  ConnectDecl parseConnect();
  ConnectDecl parseBind();
  ConnectDecl parseControlConnect();

  // Outputs, clamps and sources.
  OutputDecl parseOutput();
  ClampDecl parseClamp();
  SourceDecl parseSource();

  // Workspace dynamics.
  CompetitionDecl parseCompetition();
  CompeteDecl parseCompete();
  FocusDecl parseFocus();
  IgnitionDecl parseIgnition();
  EventDecl parseEvent();
  EventHandlerDecl parseEventHandler();

  // Learning, plasticity, growth, chemistry, polarization and memory.
  LearningDecl parseLearning();
  PlasticityDecl parsePlasticity();
  GrowthDecl parseGrowth();
  ChemistryDecl parseChemistry();
  PolarizeDecl parsePolarize();
  PolarizationControlDecl parsePolarizationControl();
  MemoryDecl parseMemory();

  // Constructs and controllers.
  ConstructDecl parseConstruct();
  ControllerDecl parseController();

  // Stimuli and experiments.
  StimulusDecl parseStimulus();
  ExperimentDecl parseExperiment();
  // `name { intervention* }` inside a branches block.
  BranchDecl parseBranch();
  // `name ( argument , ... ) ;`.
  InterventionDecl parseIntervention();
  // `{ parameter : values ; ... seeds : n ; }`; fails without a seeds entry.
  SweepDecl parseSweep();
  // `linspace ( from , to , count )` or `[ value , ... ]` with optional time
  // units; `parameter` names the axis in the error message.
  std::vector<double> parseAxisValues(const std::string& parameter);

 private:
  // Counts one level of nesting for its lifetime and fails with `message`
  // when the depth limit is exceeded.
  class NestingGuard {
   public:
    NestingGuard(Parser& parser, const char* message);
    ~NestingGuard() { --parser_.depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

   private:
    Parser& parser_;
  };

  // An expression with the height of its tree.
  struct Parsed {
    ExprPtr expr;
    int height = 0;
  };

  void step();
  Parsed parseExpressionWithHeight();
  Parsed parseLogical();
  Parsed parseComparison();
  Parsed parseAdditive();
  Parsed parseTerm();
  Parsed parseUnary();
  Parsed parsePrimary();
  // The argument list of a call to `callee`, starting at "(".
  Parsed parseCall(std::string callee);
  Parsed combine(const std::string& op, Parsed left, Parsed right);
  [[noreturn]] void failUnexpectedDeclaration() const;
  // Reads one body statement that several containers share, when `decl` has
  // the list that statement fills; a body accepts a statement exactly when
  // its record can hold it. Returns false, reading nothing, on any other
  // token. Defined and instantiated for each record in ParserContainers.cpp.
  template <typename Decl>
  bool parseSharedBodyItem(Decl& decl);
  // One "name : type [= literal] ;" entry of a state or chemistry block.
  ParameterDecl parseTypedEntry(std::string_view nameWhat);
  LowRankAdapterSpec parseLowRankAdapter();
  void parseWinnerActions(std::vector<WinnerAction>& actions);

  std::vector<Token> tokens_;
  std::uint64_t cursor_ = 0;
  int depth_ = 0;
};

}  // namespace Pelorin::Core::Nivora
