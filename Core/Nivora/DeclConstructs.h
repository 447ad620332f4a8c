#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Nivora/DeclConnections.h"
#include "Core/Nivora/DeclContainers.h"
#include "Core/Nivora/DeclNeurons.h"
#include "Core/Nivora/Syntax.h"

// Records of constructs and controllers: reusable blocks of neurons with a
// declared interface of ports and an expose map onto inner groups. Several
// interface or expose blocks add up; the records carry no source position.
namespace Pelorin::Core::Nivora {

// One line of an `interface` block.
struct PortDecl {
  // Nested so it does not collide with the transformer port direction of the
  // same namespace.
  enum class PortDirection : int {
    Input = 0,  // construct ports
    Output = 1,
    Observe = 2,  // controller ports
    Control = 3,
  };

  std::string name;
  PortDirection direction = PortDirection::Input;
  std::string controlKind;  // "gate", "select" or "polarization" on Control ports
  std::int64_t width = 1;   // `[<integer>]` on controller ports
  std::int64_t top = 0;     // `top <integer>`; 0 when not written
};

// `<group> [ [<expr>] ] -> <port> ;` of an `expose` block.
struct ExposeDecl {
  std::string group;
  std::string port;
  ExprPtr index;  // null without brackets
};

struct ConstructDecl {
  std::string name;
  std::vector<ParameterDecl> parameters;
  std::vector<PortDecl> ports;
  std::vector<ExposeDecl> exposes;
  std::vector<NeuronGroupDecl> neurons;
  std::vector<UseDecl> uses;
  std::vector<ConnectDecl> connects;
  bool learningForbidden = false;  // `learning : forbidden ;`
};

// A controller: like a construct, with observe and control ports and the
// settings of its `training` block (defaults hold for unwritten ones).
struct ControllerDecl {
  std::string name;
  std::vector<ParameterDecl> parameters;
  std::vector<PortDecl> ports;
  std::vector<ExposeDecl> exposes;
  std::vector<NeuronGroupDecl> neurons;
  std::vector<UseDecl> uses;
  std::vector<ConnectDecl> connects;
  std::string objective = "supervised";
  std::string target;
  std::int64_t targetDimension = 0;  // `target: Name[N]`; 0 without brackets
  std::string loss = "softmax_cross_entropy";
  std::string owns = "internal learnable";
  std::string reset = "per_sequence";
};

}  // namespace Pelorin::Core::Nivora
