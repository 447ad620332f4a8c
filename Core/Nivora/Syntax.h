#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Records of the syntax tree that several declaration families share. The
// tree owns everything by value; expressions are owned through ExprPtr, an
// absent expression is a null pointer, and lists keep source order.
namespace Pelorin::Core::Nivora {

enum class ExprKind : int {
  Number = 0,
  Bool = 1,
  String = 2,
  Path = 3,
  Call = 4,
  Unary = 5,
  Binary = 6,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One expression node. Members that the node's kind does not use stay empty,
// zero or null.
struct Expr {
  Expr() = default;
  Expr(Expr&&) = default;
  Expr& operator=(Expr&&) = default;
  // Tears the subtree down without recursion, so a tree of any depth is
  // released with constant stack.
  ~Expr();

  ExprKind kind = ExprKind::Number;
  double number = 0.0;            // Number
  bool isInteger = false;         // Number: written without a fraction
  bool boolValue = false;         // Bool
  std::string stringValue;        // String, without the quotes
  std::vector<std::string> path;  // Path: dotted name split at the dots
  std::string callee;             // Call
  std::vector<ExprPtr> args;      // Call, in order
  std::string op;                 // Unary: "-" or "not"; Binary: as written
  ExprPtr left;                   // Binary
  ExprPtr right;                  // Binary
  ExprPtr operand;                // Unary
};

// Returns a new node of kind Number with every other member empty.
ExprPtr makeExpr();
// Returns a new Binary node owning both operands.
ExprPtr makeBinary(std::string op, ExprPtr left, ExprPtr right);
// Destroys the node and its whole subtree; a null pointer is a no-op.
void destroyExpr(ExprPtr expr);

enum class StatementKind : int {
  Assignment = 0,
  Call = 1,
};

// An assignment or a call statement inside a block of statements.
struct Statement {
  StatementKind kind = StatementKind::Assignment;
  std::vector<std::string> target;  // Assignment: the assigned endpoint path
  std::string op;                   // Assignment: "=", "+=", "-=", "*=" or "/="
  ExprPtr value;                    // Assignment
  ExprPtr call;                     // Call: an Expr of kind Call
};

enum class FlowKind : int {
  Signal = 0,
  Event = 1,
  State = 2,
};

struct PublishDecl {
  std::string channel;
  FlowKind flow = FlowKind::Signal;
};

// A typed name with an optional literal default (Number, String or Bool).
struct ParameterDecl {
  std::string type;
  std::string name;
  ExprPtr defaultValue;
};

// A runtime capability that a declaration of the file needs; checked by the
// analyzer against the target runtime kind.
struct CapabilityUse {
  std::string construct;
  std::string capability;
  int line = 0;
};

// One named field of a runtime-2 construct: the raw token texts after the
// name and, when the field has a block, its nested fields.
struct Runtime2Field {
  std::string name;
  std::vector<std::string> values;
  std::vector<Runtime2Field> fields;
  int line = 0;
};

// A construct of one of the open-ended kinds ("transformer", "synapse", ...)
// whose fields the parser keeps uninterpreted.
struct Runtime2Construct {
  std::string kind;
  std::string name;
  std::vector<Runtime2Field> fields;
  int line = 0;
};

}  // namespace Pelorin::Core::Nivora
