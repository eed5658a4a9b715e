#pragma once
// Parse trees of the template dialect (internal to the engine).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "web/tmpl/value.h"

namespace tolvane::tmpl::internal {

enum class NT : uint8_t {
  List,
  Text,
  Action,
  If,
  Range,
  With,
  Template,
  Break,
  Continue,
  Pipe,
  Command,
  Field,
  Variable,
  Chain,
  Ident,
  Dot,
  Nil,
  Bool,
  Number,
  String,
  End,  // parser-only markers
  Else,
};

struct Node {
  Node(NT t, uint32_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  NT type;
  uint32_t pos;     // byte offset in the file text
  uint32_t id = 0;  // index of the node within its file, for escaping annotations
};

struct ListNode : Node {
  explicit ListNode(uint32_t p) : Node(NT::List, p) {}
  std::vector<std::unique_ptr<Node>> nodes;
};

struct TextNode : Node {
  TextNode(uint32_t p, std::string t) : Node(NT::Text, p), text(std::move(t)) {}
  std::string text;
};

struct CommandNode : Node {
  explicit CommandNode(uint32_t p) : Node(NT::Command, p) {}
  std::vector<std::unique_ptr<Node>> args;
};
struct PipeNode : Node {
  explicit PipeNode(uint32_t p) : Node(NT::Pipe, p) {}
  bool isAssign = false;
  std::vector<std::string> decl;  // "$x" names
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode(uint32_t p, std::unique_ptr<PipeNode> pp) : Node(NT::Action, p), pipe(std::move(pp)) {}
  std::unique_ptr<PipeNode> pipe;
  std::string source;  // the action's text, for error messages
};

// if / range / with
struct BranchNode : Node {
  BranchNode(NT t, uint32_t p) : Node(t, p) {}
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;
  std::string source;
};

struct TemplateNode : Node {
  explicit TemplateNode(uint32_t p) : Node(NT::Template, p) {}
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
  std::string source;
};

struct FieldNode : Node {  // .A.B
  explicit FieldNode(uint32_t p) : Node(NT::Field, p) {}
  std::vector<std::string> idents;
  std::vector<uint32_t> syms;  // internName of each ident
};

struct VariableNode : Node {  // $x.A.B (idents[0] is "$x")
  explicit VariableNode(uint32_t p) : Node(NT::Variable, p) {}
  std::vector<std::string> idents;
  std::vector<uint32_t> syms;  // internName of each ident
};

struct ChainNode : Node {  // (pipe).A.B
  explicit ChainNode(uint32_t p) : Node(NT::Chain, p) {}
  std::unique_ptr<Node> node;
  std::vector<std::string> fields;
  std::vector<uint32_t> syms;  // internName of each field
};

struct IdentNode : Node {
  IdentNode(uint32_t p, std::string n) : Node(NT::Ident, p), name(std::move(n)) {}
  std::string name;
  uint32_t sym = 0;  // internName(name)
};

struct LiteralNode : Node {  // Dot, Nil, Bool, Number, String
  LiteralNode(NT t, uint32_t p) : Node(t, p) {}
  Value value;
  std::string text;  // literal as written
};

// One named template.
struct Tree {
  std::string name;
  std::unique_ptr<ListNode> root;
  struct File* file = nullptr;
};

// The result of parsing one file: its top-level template and its defines.
struct File {
  std::string name;
  std::string text;
  std::vector<std::unique_ptr<Tree>> trees;  // trees[0] is the top level
  bool topEmpty = true;                      // top level is only blanks and comments
  uint32_t nodeCount = 0;

  // "name:line:col" for a byte offset.
  std::string where(uint32_t pos) const;
};

// Parses (or finds in the process-wide cache) the file `name` with `text`.
Result<std::shared_ptr<const File>> parseFile(std::string_view name, std::string_view text);

// Parses a file without the cache (tests, fuzzing).
Result<std::shared_ptr<const File>> parseUncached(std::string_view name, std::string_view text);

}  // namespace tolvane::tmpl::internal
