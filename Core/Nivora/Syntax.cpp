/*
 * Builds and frees expression trees. The destructor moves every child pointer onto an explicit
 * stack, so no node ever recurses into its own subtree.
 */
#include "Core/Nivora/Syntax.h"

#include <utility>

namespace Pelorin::Core::Nivora {

namespace {

// Moves the children out, which leaves the node childless.
void takeChildren(Expr& node, std::vector<ExprPtr>& pending) {
  if (node.operand) pending.push_back(std::move(node.operand));
  if (node.right) pending.push_back(std::move(node.right));
  if (node.left) pending.push_back(std::move(node.left));
  for (ExprPtr& arg : node.args) {
    if (arg) pending.push_back(std::move(arg));
  }
  // The moved-from pointers are null, and clearing them keeps a later destructor from seeing them
  // as children.
  node.args.clear();
}

}  // namespace

Expr::~Expr() {
  // A leaf needs no stack.
  if (!operand && !left && !right && args.empty()) return;
  // Children are detached before their parent dies, so each node's own
  // destructor finds nothing left to recurse into.
  std::vector<ExprPtr> pending;
  takeChildren(*this, pending);
  while (!pending.empty()) {
    ExprPtr node = std::move(pending.back());
    pending.pop_back();
    // When node goes out of scope it is already childless, so its destructor returns at the leaf
    // check.
    takeChildren(*node, pending);
  }
}

ExprPtr makeExpr() { return std::make_unique<Expr>(); }

ExprPtr makeBinary(std::string op, ExprPtr left, ExprPtr right) {
  ExprPtr node = makeExpr();
  node->kind = ExprKind::Binary;
  node->op = std::move(op);
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

void destroyExpr(ExprPtr expr) { expr.reset(); }

}  // namespace Pelorin::Core::Nivora
