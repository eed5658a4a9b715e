// Execution of escaped templates.

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <span>

#include "web/tmpl/internal/engine.h"
#include "web/tmpl/internal/names.h"
#include "web/tmpl/internal/util.h"

namespace tolvane::tmpl::internal {

namespace {

// Walks an escaped template tree against a data value and writes the result to a sink. Control
// goes from executeEscaped to Exec::run and then down through walk, which handles statements,
// while the eval methods compute pipelines and print passes each result through the escapers
// chosen for that node. The current template, the variable stack and the step, byte and depth
// counters are shared by all of these methods. Any failure throws the struct below, which
// executeEscaped turns into a failed Status; output written before that point stays in the sink.
struct ExecError {
  std::string msg;
};

// Tells the callers of walk how a list ended. break and continue travel upwards by this value:
// walkList stops at the first one that is not Normal, and the enclosing walkRange consumes it.
enum class Flow { Normal, Break, Continue };

// Declared early because pipeString and nodeString call each other.
std::string nodeString(const Node& n);

// Joins the names from index from onwards. Starting at 0 with dotFirst, {"A", "B"} gives ".A.B";
// when from is past the end the result is empty, which is what a variable without fields relies
// on.
std::string joinIdents(const std::vector<std::string>& ids, size_t from, bool dotFirst) {
  std::string s;
  for (size_t i = from; i < ids.size(); ++i) {
    if (i > from || dotFirst) s += '.';
    s += ids[i];
  }
  return s;
}

std::string pipeString(const PipeNode& p) {
  std::string s;
  if (!p.decl.empty()) {
    for (size_t i = 0; i < p.decl.size(); ++i) s += (i ? ", " : "") + p.decl[i];
    s += p.isAssign ? " = " : " := ";
  }
  for (size_t i = 0; i < p.cmds.size(); ++i) {
    if (i) s += " | ";
    s += nodeString(*p.cmds[i]);
  }
  return s;
}

// Spells an expression much as it stands in the template, for use in error messages. Nested
// pipelines get their parentheses back, as in "(f .X).Name". Statement nodes such as range or text
// have no case here and print as "?".
std::string nodeString(const Node& n) {
  switch (n.type) {
    case NT::Field:
      return joinIdents(static_cast<const FieldNode&>(n).idents, 0, true);
    case NT::Variable: {
      const auto& v = static_cast<const VariableNode&>(n);
      return v.idents[0] + joinIdents(v.idents, 1, true);
    }
    case NT::Chain: {
      const auto& c = static_cast<const ChainNode&>(n);
      std::string inner = nodeString(*c.node);
      if (c.node->type == NT::Pipe) inner = "(" + inner + ")";
      return inner + joinIdents(c.fields, 0, true);
    }
    case NT::Ident:
      return static_cast<const IdentNode&>(n).name;
    case NT::Dot:
      return ".";
    case NT::Nil:
      return "nil";
    case NT::Bool:
    case NT::Number:
    case NT::String:
      return static_cast<const LiteralNode&>(n).text;
    case NT::Pipe:
      return pipeString(static_cast<const PipeNode&>(n));
    case NT::Command: {
      std::string s;
      const auto& c = static_cast<const CommandNode&>(n);
      for (size_t i = 0; i < c.args.size(); ++i) {
        if (i) s += ' ';
        if (c.args[i]->type == NT::Pipe)
          s += "(" + nodeString(*c.args[i]) + ")";
        else
          s += nodeString(*c.args[i]);
      }
      return s;
    }
    default:
      return "?";
  }
}

// Argument helpers of the built-ins.
enum class BK { Invalid, Nil, Bool, Int, Uint, Float, String, Time, Other };
// Sorts values into classes for eqPair and ltPair, which compare classes before contents. Lists,
// maps and records all land in Other: ltPair refuses them, and eqPair accepts them only when both
// sides are records.
BK basicKind(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return BK::Nil;
    case Kind::Bool:
      return BK::Bool;
    case Kind::Int:
    case Kind::Duration:
      return BK::Int;
    case Kind::Uint:
      return BK::Uint;
    case Kind::Float:
      return BK::Float;
    case Kind::Text:
      return BK::String;
    case Kind::Time:
      return BK::Time;
    default:
      return BK::Other;
  }
}

// The arguments of one call: up to four kept inline, more on the heap.
class ArgList {
 public:
  void reserve(size_t n) {
    if (n > kInline) heap_.reserve(n);
  }
  void push_back(Value v) {
    if (heap_.empty() && n_ < kInline) {
      inline_[n_++] = std::move(v);
      return;
    }
    // Moves the inline values over when the fifth argument arrives. From then on heap_ holds every
    // argument and inline_ is no longer read. The accessors test heap_.empty() to find out which
    // store is in use, so the arguments must never be split between the two.
    if (heap_.empty())
      for (size_t i = 0; i < n_; ++i) heap_.push_back(std::move(inline_[i]));
    heap_.push_back(std::move(v));
    ++n_;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Value& operator[](size_t i) const { return heap_.empty() ? inline_[i] : heap_[i]; }
  // The span points into this object, so it is valid only while the ArgList stays in place and
  // gets no further push_back.
  std::span<const Value> span() const {
    return heap_.empty() ? std::span<const Value>(inline_.data(), n_)
                         : std::span<const Value>(heap_);
  }
  operator std::span<const Value>() const { return span(); }

 private:
  static constexpr size_t kInline = 4;
  std::array<Value, kInline> inline_;
  std::vector<Value> heap_;
  size_t n_ = 0;
};

// Bytes that the HTML escapers change; text without any passes unchanged.
constexpr std::array<bool, 256> kHtmlSpecial = [] {
  std::array<bool, 256> t{};
  // The explicit length is needed because the literal starts with a NUL, at which a view built
  // from the bare pointer would end. The seven characters have to match the cases that htmlReplace
  // escapes without nospace; one missing here would reach the output unescaped through
  // passesUnchanged.
  for (unsigned char c : std::string_view("\0\"&'+<>", 7)) t[c] = true;
  return t;
}();

bool hasHtmlSpecial(std::string_view s) {
  for (char c : s)
    if (kHtmlSpecial[static_cast<unsigned char>(c)]) return true;
  return false;
}

// Carries the state of a single run. It keeps references to the set and the sink, so both must
// outlive it. An error leaves the variable stack and depth as they were at the throw, so the
// object is not meant to be used again afterwards.
class Exec {
 public:
  Exec(const SetState& s, Sink& out, const Limits& l) : set_(s), out_(out), limits_(l) {}

  void run(const EscTemplate& t, const Value& data) {
    // "$" sits at the bottom of the stack and names the data the template was started with. cur_
    // is set before the walk because text lookup, printing and error messages all read it.
    vars_.push_back({"$", data});
    cur_ = &t;
    Flow f = Flow::Normal;
    walkList(data, *t.tree->root, f);
  }

 private:
  // Needs cur_ to be set, since file position and template name come from it. Being noreturn, it
  // lets callers end a switch case or a non-void method with a call to it.
  [[noreturn]] void error(const Node& at, const std::string& msg) {
    throw ExecError{fmt::format("template: {}: executing \"{}\" at <{}>: {}",
                                cur_->tree->file->where(at.pos), cur_->tree->name, nodeString(at),
                                msg)};
  }

  // A limit of 0 means no limit. The counter is raised before the test, so with a limit of 3 three
  // steps pass and the fourth fails.
  void step(const Node& n) {
    if (limits_.maxSteps != 0 && ++steps_ > limits_.maxSteps) error(n, "step limit exceeded");
  }

  // Checks the limit before writing, so the piece that would cross it is not written even in part.
  // With a limit of 10 and 8 bytes already out, a piece of 5 fails and the sink keeps its 8. The
  // count is kept only when a limit is set.
  void write(const Node& n, std::string_view s) {
    if (limits_.maxOutputBytes != 0) {
      bytes_ += s.size();
      if (bytes_ > limits_.maxOutputBytes) error(n, "output limit exceeded");
    }
    out_.write(s);
  }

  void walkList(const Value& dot, const ListNode& list, Flow& flow) {
    for (const auto& n : list.nodes) {
      walk(dot, *n, flow);
      if (flow != Flow::Normal) return;
    }
  }

  void walk(const Value& dot, const Node& n, Flow& flow) {
    step(n);
    switch (n.type) {
      case NT::Text: {
        const auto& t = static_cast<const TextNode&>(n);
        // Both texts and escapers are indexed by node id within the current template. An entry
        // here replaces the parsed text even when it is empty, in which case nothing is written.
        const auto& repl = cur_->texts[t.id];
        std::string_view s = repl ? std::string_view(*repl) : std::string_view(t.text);
        if (!s.empty()) write(n, s);
        return;
      }
      case NT::Action: {
        const auto& a = static_cast<const ActionNode&>(n);
        Value v = evalPipeline(dot, *a.pipe);
        // An action that declares or assigns a variable prints nothing; its pipeline has already
        // stored the value.
        if (a.pipe->decl.empty()) print(n, v);
        return;
      }
      case NT::If:
      case NT::With: {
        const auto& b = static_cast<const BranchNode&>(n);
        // Remembers the stack height so that variables declared in the condition or in the
        // branches vanish at the end. The resize below also runs after a break or continue,
        // because those come back as a flow value and not as an exception.
        size_t mark = vars_.size();
        Value v = evalPipeline(dot, *b.pipe);
        if (v.truthy()) {
          // with changes the dot only for its main branch; the else branch still sees the outer
          // one.
          walkList(n.type == NT::With ? v : dot, *b.list, flow);
        } else if (b.elseList) {
          walkList(dot, *b.elseList, flow);
        }
        vars_.resize(mark);
        return;
      }
      case NT::Range:
        walkRange(dot, static_cast<const BranchNode&>(n), flow);
        return;
      case NT::Template:
        walkTemplate(dot, static_cast<const TemplateNode&>(n));
        return;
      case NT::Break:
        // Only records the request. The lists in between return early until the enclosing
        // walkRange sees it.
        flow = Flow::Break;
        return;
      case NT::Continue:
        flow = Flow::Continue;
        return;
      case NT::List:
        walkList(dot, static_cast<const ListNode&>(n), flow);
        return;
      default:
        error(n, "unknown node");
    }
  }

  // True when escaper e would return s unchanged (the common case of plain text).
  static bool passesUnchanged(Esc e, std::string_view s, Safe safe) {
    switch (e) {
      case Esc::HTML:
      case Esc::RCDATA:
      case Esc::HTMLNorm:
        return !hasHtmlSpecial(s);
      case Esc::Attr:
        return safe == Safe::None && !hasHtmlSpecial(s);
      // The remaining escapers depend on more than the special-byte table. NoSpace and JSRegexp,
      // for example, replace even empty text, so they have to run every time.
      default:
        return false;
    }
  }

  // Turns the value into text and runs the node's escapers over it in order, each on the output of
  // the one before. A null value becomes empty text but still goes through the escapers, so
  // NoSpace can write its marker for it.
  void print(const Node& n, const Value& v) {
    const auto& escs = cur_->escapers[n.id];
    std::string_view s;
    Safe safe = v.safe();
    bufA_.clear();
    // jsValue needs the Value itself to tell a number from a string or a list. The tag is then
    // reset because the result is new literal text, and the next escaper must treat it as plain.
    if (!escs.empty() && escs[0] == Esc::JSVal) {
      bufA_ = jsValue(v);
      s = bufA_;
      safe = Safe::None;
    } else if (v.kind() == Kind::Text) {
      // Views the value's own text without copying it; v stays alive for the whole call.
      s = v.asText();
    } else if (!v.isNull()) {
      v.appendTo(bufA_);
      s = bufA_;
    }
    for (size_t i = 0; i < escs.size(); ++i) {
      if (escs[i] == Esc::JSVal) continue;
      // The Safe tag describes the original value, so only the first escaper may see it. After
      // that the text has been rewritten, and the tag would wrongly let it skip later escaping.
      Safe si = i == 0 ? safe : Safe::None;
      if (passesUnchanged(escs[i], s, si)) continue;
      // s may view bufA_, so the escaper writes into the other buffer. After the swap bufA_ holds
      // the new text, and s has to be pointed at it again before bufB_ is cleared for the next
      // round.
      bufB_.clear();
      applyEscaper(escs[i], s, si, bufB_);
      bufA_.swap(bufB_);
      s = bufA_;
    }
    write(n, s);
  }

  // Uses evalCommands and not evalPipeline, because the declared variables must receive the index
  // and element of each round, not the collection. Stack height mark is restored at the end, and
  // inner after each round.
  void walkRange(const Value& dot, const BranchNode& r, Flow& flow) {
    size_t mark = vars_.size();
    const PipeNode& p = *r.pipe;
    Value val = evalCommands(dot, p);
    const bool assign = p.isAssign;
    // Reserves one slot per declared variable, in order, with a placeholder value. For "$i, $e"
    // the element ends up on top and the index just below it, which are the fromTop values 1 and 2
    // used in the loop. With "=" no slot is pushed, and 0 makes setVar search by name.
    if (!assign)
      for (const auto& d : p.decl) vars_.push_back({d, val});
    size_t inner = vars_.size();
    auto one = [&](const Value& index, const Value& elem) -> bool {
      // Counts the round itself, so a loop with an empty body still uses up the step limit.
      step(r);
      // A single variable receives the element, not the index.
      if (p.decl.size() == 1) {
        setVar(r, p.decl[0], elem, assign ? 0 : 1);
      } else if (p.decl.size() == 2) {
        setVar(r, p.decl[0], index, assign ? 0 : 2);
        setVar(r, p.decl[1], elem, assign ? 0 : 1);
      }
      // Each round has its own flow, so break and continue stop here and do not reach the
      // statements around the loop. continue has merely cut the body short; break makes the lambda
      // return false, which ends the iteration.
      Flow f = Flow::Normal;
      walkList(elem, *r.list, f);
      vars_.resize(inner);
      return f != Flow::Break;
    };
    bool any = false;
    switch (val.kind()) {
      case Kind::List: {
        const size_t n = *val.length();
        for (size_t i = 0; i < n; ++i) {
          any = true;
          if (!one(Value::integer(static_cast<int64_t>(i)), val.at(i))) break;
        }
        break;
      }
      case Kind::Map:
        val.mapOps()->each(val.data(), val.owner(), [&](const Value& k, const Value& v) {
          any = true;
          return one(k, v);
        });
        break;
      case Kind::Int:
      case Kind::Uint: {
        // A negative count is treated as zero, so the else branch runs. A count of 3 yields 0, 1
        // and 2, as both dot and variable, in the same signed or unsigned kind as the count.
        uint64_t n = val.kind() == Kind::Uint ? val.asUint()
                     : val.asInt() < 0        ? 0
                                              : static_cast<uint64_t>(val.asInt());
        // Checked before the first round, so the error appears even when the count is zero.
        if (p.decl.size() == 2) error(r, "can't use two iteration variables with an integer");
        for (uint64_t i = 0; i < n; ++i) {
          any = true;
          Value iv = val.kind() == Kind::Uint ? Value::uinteger(i)
                                              : Value::integer(static_cast<int64_t>(i));
          if (!one(iv, iv)) break;
        }
        break;
      }
      // Null behaves like an empty collection and leads to the else branch.
      case Kind::Null:
        break;
      default:
        error(r, fmt::format("range can't iterate over {}", val.str()));
    }
    // Gets the caller's flow, so a break inside the else branch acts on the loop around this one.
    if (!any && r.elseList) walkList(dot, *r.elseList, flow);
    vars_.resize(mark);
  }

  void walkTemplate(const Value& dot, const TemplateNode& t) {
    const EscTemplate* target = cur_->calls[t.id];
    if (!target) error(t, fmt::format("template \"{}\" not defined", t.name));
    // Evaluated while the caller's variables are still in place, since the argument may use them.
    // Without an argument the called template gets a null dot.
    Value newDot = t.pipe ? evalPipeline(dot, *t.pipe) : Value();
    // Each nested call also nests walk on the native stack, so unbounded recursion has to be cut
    // off. 300 open calls are allowed and the next one fails.
    if (++depth_ > 300) error(t, "exceeded maximum template depth (300)");
    std::vector<std::pair<std::string_view, Value>> saved;
    // The called template starts with an empty stack holding only its own "$", so it cannot read
    // or change the caller's variables. The old stack is swapped back afterwards.
    saved.swap(vars_);
    vars_.push_back({"$", newDot});
    const EscTemplate* savedT = cur_;
    // Node ids are looked up in the tables of cur_, so it has to change together with the tree
    // being walked, and back again.
    cur_ = target;
    // A local flow, not passed on: a break cannot cross a template call.
    Flow f = Flow::Normal;
    walkList(newDot, *target->tree->root, f);
    cur_ = savedT;
    vars_.swap(saved);
    --depth_;
  }

  // With fromTop at 1 or more, writes that slot directly, counting from the top of the stack, and
  // ignores the name; the slot must exist. With 0 it searches by name from the top down, so the
  // innermost of several variables with the same name is changed. An unknown name is an error, not
  // a new variable.
  void setVar(const Node& n, const std::string& name, const Value& v, size_t fromTop) {
    if (fromTop != 0) {
      vars_[vars_.size() - fromTop].second = v;
      return;
    }
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
    error(n, fmt::format("undefined variable: {}", name));
  }

  // Returns a reference into vars_, which the next push or resize can invalidate. evalVariable
  // copies the value before evaluating anything else.
  const Value& varValue(const Node& n, std::string_view name) {
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i].first == name) return vars_[i].second;
    error(n, fmt::format("undefined variable: {}", name));
  }

  Value evalCommands(const Value& dot, const PipeNode& p) {
    Value v;
    bool has = false;
    for (const auto& cmd : p.cmds) {
      // Moved out first, because v is about to be overwritten while the command still reads the
      // previous result through the pointer. has tells the first command from later ones, so a
      // null result is still handed on as an argument.
      Value prev = std::move(v);
      v = evalCommand(dot, *cmd, has ? &prev : nullptr);
      has = true;
    }
    return v;
  }

  // The variables are bound after the commands have run, so in "$x := $x" the right side still
  // reads the outer variable. The value is returned as well, for conditions and for nested use.
  Value evalPipeline(const Value& dot, const PipeNode& p) {
    Value v = evalCommands(dot, p);
    for (const auto& d : p.decl) {
      if (p.isAssign) {
        setVar(p, d, v, 0);
      } else {
        vars_.push_back({d, v});
      }
    }
    return v;
  }

  // Fails when a command that cannot take arguments has them, either written after it or piped in.
  // args[0] is the command itself, so more than one entry means a written argument.
  void notAFunction(const CommandNode& cmd, const Value* final) {
    if (cmd.args.size() > 1 || final)
      error(cmd, fmt::format("can't give argument to non-function {}", nodeString(*cmd.args[0])));
  }

  // Evaluates one stage of a pipeline; final is the result of the previous stage, or null for the
  // first. args is passed on whole, with the command itself at index 0, so the methods that read
  // arguments start at index 1.
  Value evalCommand(const Value& dot, const CommandNode& cmd, const Value* final) {
    const Node& first = *cmd.args[0];
    std::span<const std::unique_ptr<Node>> args(cmd.args);
    switch (first.type) {
      case NT::Field: {
        const auto& f = static_cast<const FieldNode&>(first);
        return evalFieldChain(dot, dot, first, f.idents, f.syms, 0, args, final);
      }
      case NT::Chain:
        return evalChain(dot, static_cast<const ChainNode&>(first), args, final);
      case NT::Ident:
        return evalFunction(dot, static_cast<const IdentNode&>(first), args, final);
      case NT::Pipe:
        notAFunction(cmd, final);
        return evalPipeline(dot, static_cast<const PipeNode&>(first));
      case NT::Variable:
        return evalVariable(dot, static_cast<const VariableNode&>(first), args, final);
      default:
        break;
    }
    notAFunction(cmd, final);
    switch (first.type) {
      case NT::Dot:
        return dot;
      case NT::Nil:
        error(first, "nil is not a command");
      // Everything left is taken to be a literal, and the cast is unchecked. A new kind of command
      // node needs its own case above.
      default:
        return static_cast<const LiteralNode&>(first).value;
    }
  }

  Value evalChain(const Value& dot, const ChainNode& c, std::span<const std::unique_ptr<Node>> args,
                  const Value* final) {
    if (c.node->type == NT::Nil) error(c, "indirection through explicit nil");
    Value recv = evalArg(dot, *c.node);
    return evalFieldChain(dot, recv, c, c.fields, c.syms, 0, args, final);
  }

  Value evalVariable(const Value& dot, const VariableNode& v,
                     std::span<const std::unique_ptr<Node>> args, const Value* final) {
    Value val = varValue(v, v.idents[0]);
    if (v.idents.size() == 1) {
      if (args.size() > 1 || final)
        error(v, fmt::format("can't give argument to non-function {}", nodeString(v)));
      return val;
    }
    return evalFieldChain(dot, val, v, v.idents, v.syms, 1, args, final);
  }

  // Follows the names one by one, each result being the receiver of the next. Only the last name
  // gets the arguments: in ".A.B.C x" the first two are evaluated without any and C receives x.
  // ids and syms run in parallel and must hold at least one entry from index from onwards;
  // variables pass 1 because their own name is at 0.
  Value evalFieldChain(const Value& dot, Value recv, const Node& n,
                       const std::vector<std::string>& ids, const std::vector<uint32_t>& syms,
                       size_t from, std::span<const std::unique_ptr<Node>> args,
                       const Value* final) {
    for (size_t i = from; i + 1 < ids.size(); ++i)
      recv = evalField(dot, ids[i], syms[i], n, {}, nullptr, recv);
    return evalField(dot, ids.back(), syms.back(), n, args, final, recv);
  }

  // Resolves one name on a receiver. Records and built-in functions are looked up by sym, while
  // maps and the time types use the name's text, so both have to refer to the same name.
  Value evalField(const Value& dot, const std::string& name, uint32_t sym, const Node& n,
                  std::span<const std::unique_ptr<Node>> args, const Value* final,
                  const Value& recv) {
    const bool hasArgs = args.size() > 1 || final;
    switch (recv.kind()) {
      case Kind::Record: {
        const RecordDesc* d = recv.record();
        // Methods are tried before fields, so a method hides a field of the same name.
        if (const auto* m = d->method(sym)) {
          ArgList argv = evalArgs(dot, args, final);
          // A negative arity skips the count check; evalFunction follows the same rule.
          if (m->arity >= 0 && static_cast<size_t>(m->arity) != argv.size())
            error(n, fmt::format("wrong number of args for {}: want {} got {}", name, m->arity,
                                 argv.size()));
          auto r = callGuarded(n, name, [&] { return m->call(recv.data(), recv.owner(), argv); });
          return r;
        }
        if (const auto* g = d->field(sym)) {
          if (hasArgs)
            error(n, fmt::format("{} has arguments but cannot be invoked as function", name));
          return (*g)(recv.data(), recv.owner());
        }
        error(n, fmt::format("can't evaluate field {} in type {}", name, d->name()));
      }
      case Kind::Map: {
        if (hasArgs) error(n, fmt::format("{} is not a method but has arguments", name));
        auto r = recv.mapOps()->find(recv.data(), Value::textRef(name), recv.owner());
        if (!r)
          error(n, fmt::format("can't evaluate field {} in type map: {}", name, r.error().text()));
        return *r;
      }
      case Kind::Time:
      case Kind::Duration: {
        // The built-in methods of times and durations take no arguments. Any that are given are
        // still evaluated first, so an error inside one is reported before the wrong count.
        ArgList argv = evalArgs(dot, args, final);
        if (!argv.empty())
          error(n, fmt::format("wrong number of args for {}: want 0 got {}", name, argv.size()));
        if (auto v = builtinMethod(recv, name)) return *v;
        error(n, fmt::format("can't evaluate field {} in type {}", name, recv.typeName()));
      }
      case Kind::Null:
        error(n, fmt::format("nil pointer evaluating {}", name));
      default:
        error(n, fmt::format("can't evaluate field {} in type {}", name, recv.typeName()));
    }
  }

  static std::optional<Value> builtinMethod(const Value& v, std::string_view name) {
    if (v.kind() == Kind::Time) {
      Time t = v.asTime();
      if (name == "IsZero") return Value::boolean(t.isZero());
      if (name == "Unix") return Value::integer(t.isZero() ? -62135596800 : t.unix());
      if (name == "UnixNano") return Value::integer(t.unixNanos());
      if (name == "String") return Value::text(formatTimeDefault(t));
      return std::nullopt;
    }
    // Durations are counted in nanoseconds. 1500000000 gives 1.5 for Seconds, while Milliseconds
    // divides integers and drops the rest, so 1999999 gives 1.
    Duration d = v.asDuration();
    if (name == "Seconds") return Value::number(static_cast<double>(d.count()) / 1e9);
    if (name == "Minutes") return Value::number(static_cast<double>(d.count()) / 60e9);
    if (name == "Hours") return Value::number(static_cast<double>(d.count()) / 3600e9);
    if (name == "Milliseconds") return Value::integer(d.count() / 1000000);
    if (name == "Nanoseconds") return Value::integer(d.count());
    if (name == "String") return Value::text(formatDuration(d));
    return std::nullopt;
  }

  // Runs a host function and converts a thrown std::exception or a failed Result into an error at
  // this node. An ExecError is rethrown with the message and position it already has. The optional
  // is there because the Result is created inside the try block but read after it.
  template <class F>
  Value callGuarded(const Node& n, std::string_view name, F&& f) {
    std::optional<Result<Value>> r;
    try {
      r.emplace(f());
    } catch (const ExecError&) {
      throw;
    } catch (const std::exception& e) {
      error(n, fmt::format("error calling {}: {}", name, e.what()));
    }
    if (!*r) error(n, fmt::format("error calling {}: {}", name, r->error().text()));
    return std::move(**r);
  }

  // Evaluates the arguments from left to right and puts the piped value last, so in '.N | printf
  // "%d"' the format comes first and .N second.
  ArgList evalArgs(const Value& dot, std::span<const std::unique_ptr<Node>> args,
                   const Value* final) {
    ArgList argv;
    argv.reserve((args.empty() ? 0 : args.size() - 1) + (final ? 1 : 0));
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(evalArg(dot, *args[i]));
    if (final) argv.push_back(*final);
    return argv;
  }

  // Evaluates a node in argument position, where it takes no arguments of its own: a function name
  // used here is called with none. Unlike in evalCommand, a plain nil is allowed and yields a null
  // value.
  Value evalArg(const Value& dot, const Node& n) {
    switch (n.type) {
      case NT::Dot:
        return dot;
      case NT::Nil:
        return Value();
      case NT::Field: {
        const auto& f = static_cast<const FieldNode&>(n);
        return evalFieldChain(dot, dot, n, f.idents, f.syms, 0, {}, nullptr);
      }
      case NT::Variable:
        return evalVariable(dot, static_cast<const VariableNode&>(n), {}, nullptr);
      case NT::Pipe:
        return evalPipeline(dot, static_cast<const PipeNode&>(n));
      case NT::Ident:
        return evalFunction(dot, static_cast<const IdentNode&>(n), {}, nullptr);
      case NT::Chain:
        return evalChain(dot, static_cast<const ChainNode&>(n), {}, nullptr);
      case NT::Bool:
      case NT::Number:
      case NT::String:
        return static_cast<const LiteralNode&>(n).value;
      default:
        error(n, "can't handle argument");
    }
  }

  Value evalFunction(const Value& dot, const IdentNode& id,
                     std::span<const std::unique_ptr<Node>> args, const Value* final) {
    const std::string& name = id.name;
    // Functions of the set come before the built-ins, so one registered under a built-in's sym
    // replaces it. That includes and and or, whose arguments are then all evaluated up front.
    if (const Callable* c = set_.funcs.find(id.sym)) {
      ArgList argv = evalArgs(dot, args, final);
      if (c->arity >= 0 && static_cast<size_t>(c->arity) != argv.size())
        error(id, fmt::format("wrong number of args for {}: want {} got {}", name, c->arity,
                              argv.size()));
      return callGuarded(id, name, [&] { return c->call(argv); });
    }
    // Handled before evalArgs because evaluation must stop early: and returns its first false
    // argument, or its first true one, and the rest are not evaluated. This lets a first argument
    // guard a second that would fail. If nothing stops the loop, the last argument is the result.
    if (id.sym == static_cast<uint32_t>(Builtin::And) ||
        id.sym == static_cast<uint32_t>(Builtin::Or)) {
      const bool isAnd = id.sym == static_cast<uint32_t>(Builtin::And);
      const size_t n = (args.empty() ? 0 : args.size() - 1) + (final ? 1 : 0);
      if (n == 0)
        error(id, fmt::format("wrong number of args for {}: want at least 1 got 0", name));
      Value v;
      for (size_t i = 1; i < args.size(); ++i) {
        v = evalArg(dot, *args[i]);
        if (v.truthy() != isAnd) return v;
      }
      // The piped value was computed before this command started, so there is nothing left to skip
      // and it simply counts as the last argument.
      if (final) v = *final;
      return v;
    }
    ArgList argv = evalArgs(dot, args, final);
    return builtin(id, name, argv.span());
  }

  void want(const Node& n, std::string_view name, std::span<const Value> a, size_t k) {
    if (a.size() != k)
      error(n, fmt::format("wrong number of args for {}: want {} got {}", name, k, a.size()));
  }

  bool eqPair(const Node& n, const Value& a, const Value& b) {
    BK ka = basicKind(a), kb = basicKind(b);
    if (ka != kb) {
      // The sign is checked before the conversion; otherwise -1 would turn into
      // 18446744073709551615 and equal that unsigned value.
      if (ka == BK::Int && kb == BK::Uint) {
        int64_t i = a.kind() == Kind::Duration ? a.asDuration().count() : a.asInt();
        return i >= 0 && static_cast<uint64_t>(i) == b.asUint();
      }
      // Swaps the operands, so the mixed case is written only once.
      if (ka == BK::Uint && kb == BK::Int) return eqPair(n, b, a);
      // Comparing null with anything else is false, not an error. Other mixed classes, such as an
      // integer with a float or a string, are refused below.
      if (ka == BK::Nil || kb == BK::Nil) return false;
      error(n, "error calling eq: incompatible types for comparison");
    }
    switch (ka) {
      case BK::Nil:
        return true;
      case BK::Bool:
        return a.asBool() == b.asBool();
      case BK::Int:
        return a.asInt() == b.asInt();
      case BK::Uint:
        return a.asUint() == b.asUint();
      case BK::Float:
        return a.asFloat() == b.asFloat();
      case BK::String:
        return a.asText() == b.asText();
      case BK::Time:
        return a.asTime() == b.asTime();
      default:
        // Records are equal only when they are the same object with the same descriptor; their
        // fields are not compared. Lists and maps end in the error.
        if (a.kind() == Kind::Record && b.kind() == Kind::Record)
          return a.data() == b.data() && a.record() == b.record();
        error(n, "error calling eq: non-comparable type");
    }
  }

  // Orders two values; fn is the name the template used, for the message. In the mixed integer
  // cases a negative signed value is smaller than any unsigned one, which is settled before the
  // cast. Null, booleans and containers have no order and fail.
  bool ltPair(const Node& n, std::string_view fn, const Value& a, const Value& b) {
    BK ka = basicKind(a), kb = basicKind(b);
    if (ka != kb) {
      if (ka == BK::Int && kb == BK::Uint)
        return a.asInt() < 0 || static_cast<uint64_t>(a.asInt()) < b.asUint();
      if (ka == BK::Uint && kb == BK::Int)
        return b.asInt() >= 0 && a.asUint() < static_cast<uint64_t>(b.asInt());
      error(n, fmt::format("error calling {}: incompatible types for comparison", fn));
    }
    switch (ka) {
      case BK::Int:
        return a.asInt() < b.asInt();
      case BK::Uint:
        return a.asUint() < b.asUint();
      case BK::Float:
        return a.asFloat() < b.asFloat();
      case BK::String:
        return a.asText() < b.asText();
      case BK::Time:
        return a.asTime() < b.asTime();
      default:
        error(n, fmt::format("error calling {}: invalid type for comparison", fn));
    }
  }

  Value indexOne(const Node& n, const Value& item, const Value& key) {
    switch (item.kind()) {
      case Kind::List:
      case Kind::Text: {
        // An unsigned key too large for int64 is mapped to -1, so the range check below rejects it
        // instead of letting it wrap to some other index.
        int64_t i;
        if (key.kind() == Kind::Int)
          i = key.asInt();
        else if (key.kind() == Kind::Uint)
          i = key.asUint() > INT64_MAX ? -1 : static_cast<int64_t>(key.asUint());
        else
          error(n, fmt::format("error calling index: cannot index slice/array with type {}",
                               key.typeName()));
        size_t len = *item.length();
        if (i < 0 || static_cast<uint64_t>(i) >= len)
          error(n, fmt::format("error calling index: index out of range: {}", i));
        // Indexing text gives the byte as a number, not a one-character string: index 1 of "abc"
        // is 98.
        if (item.kind() == Kind::Text)
          return Value::integer(static_cast<unsigned char>(item.asText()[static_cast<size_t>(i)]));
        return item.at(static_cast<size_t>(i));
      }
      case Kind::Map: {
        auto r = item.mapOps()->find(item.data(), key, item.owner());
        if (!r) error(n, fmt::format("error calling index: {}", r.error().text()));
        return *r;
      }
      case Kind::Null:
        error(n, "error calling index: index of untyped nil");
      default:
        error(n, fmt::format("error calling index: can't index item of type {}", item.typeName()));
    }
  }

  Value slice(const Node& n, std::span<const Value> a) {
    if (a.empty()) error(n, "wrong number of args for slice: want at least 1 got 0");
    if (a.size() > 3) error(n, "error calling slice: too many slice indexes");
    const Value& item = a[0];
    if (item.kind() != Kind::List && item.kind() != Kind::Text)
      error(n, fmt::format("error calling slice: can't slice item of type {}", item.typeName()));
    size_t len = *item.length();
    // Defaults for the missing bounds: start at 0, end at the length. The length itself is a legal
    // bound, so slicing "abc" from 1 gives "bc" and from 3 gives empty text.
    size_t idx[2] = {0, len};
    for (size_t k = 1; k < a.size(); ++k) {
      auto r = detail::toInt64(a[k]);
      if (!r || *r < 0 || static_cast<size_t>(*r) > len)
        error(n, "error calling slice: index out of range");
      idx[k - 1] = static_cast<size_t>(*r);
    }
    // Each bound was in range by itself; this catches pairs in the wrong order, such as 2 and 1.
    if (idx[0] > idx[1]) error(n, "error calling slice: invalid slice index");
    if (item.kind() == Kind::Text)
      return Value::textRef(item.asText().substr(idx[0], idx[1] - idx[0]), item.owner(),
                            item.safe());
    std::vector<Value> out;
    for (size_t i = idx[0]; i < idx[1]; ++i) out.push_back(item.at(i));
    return Value::list(std::move(out));
  }

  // Runs the built-ins whose arguments are all evaluated beforehand; and and or are dealt with in
  // evalFunction and have no case here.
  Value builtin(const IdentNode& id, const std::string& name, std::span<const Value> a) {
    const Node& n = id;
    // A sym beyond the built-in range is mapped to Count, which has no case below and so ends in
    // the "not defined" error.
    const auto b = id.sym < static_cast<uint32_t>(Builtin::Count) ? static_cast<Builtin>(id.sym)
                                                                  : Builtin::Count;
    switch (b) {
      case Builtin::Not:
        want(n, name, a, 1);
        return Value::boolean(!a[0].truthy());
      case Builtin::Eq:
        if (a.size() < 2) error(n, "error calling eq: missing argument for comparison");
        // Compares the first argument with each of the others and is true at the first match, so
        // eq 3 1 3 is true. An incompatible argument before the match raises an error instead.
        for (size_t i = 1; i < a.size(); ++i)
          if (eqPair(n, a[0], a[i])) return Value::boolean(true);
        return Value::boolean(false);
      case Builtin::Ne:
        want(n, name, a, 2);
        return Value::boolean(!eqPair(n, a[0], a[1]));
      case Builtin::Lt:
      case Builtin::Le:
      case Builtin::Gt:
      case Builtin::Ge: {
        want(n, name, a, 2);
        // All four orderings come from one less-than test. le adds equality, gt is the negation of
        // le and ge the negation of lt: for 2 and 2, lt is false and equality true, so le and ge
        // hold and gt does not.
        bool lt = ltPair(n, name, a[0], a[1]);
        if (b == Builtin::Lt) return Value::boolean(lt);
        if (b == Builtin::Ge) return Value::boolean(!lt);
        bool le = lt || eqPair(n, a[0], a[1]);
        return Value::boolean(b == Builtin::Le ? le : !le);
      }
      case Builtin::Len: {
        want(n, name, a, 1);
        if (a[0].isNull()) error(n, "error calling len: len of nil pointer");
        auto l = a[0].length();
        if (!l) error(n, fmt::format("error calling len: len of type {}", a[0].typeName()));
        return Value::integer(static_cast<int64_t>(*l));
      }
      case Builtin::Index: {
        if (a.empty()) error(n, "wrong number of args for index: want at least 1 got 0");
        Value v = a[0];
        // Each further argument indexes the result of the one before, so index x 1 2 means
        // x[1][2]. With no index the value comes back as it is.
        for (size_t i = 1; i < a.size(); ++i) v = indexOne(n, v, a[i]);
        return v;
      }
      case Builtin::Slice:
        return slice(n, a);
      case Builtin::Print:
        return Value::text(sprint(a));
      case Builtin::Println: {
        std::string s;
        for (size_t i = 0; i < a.size(); ++i) {
          if (i) s += ' ';
          // Null is spelled out here, whereas an action that prints null directly starts from
          // empty text.
          s += a[i].isNull() ? "<nil>" : a[i].str();
        }
        return Value::text(s + "\n");
      }
      case Builtin::Printf:
        if (a.empty()) error(n, "wrong number of args for printf: want at least 1 got 0");
        if (a[0].kind() != Kind::Text)
          error(n, fmt::format("wrong type for value; expected string; got {}", a[0].typeName()));
        return Value::text(sprintf(a[0].asText(), a.subspan(1)));
      case Builtin::Html:
      case Builtin::Js:
      case Builtin::Urlquery: {
        // A single text argument is used as it stands; anything else is first joined into one
        // string by sprint.
        std::string s =
            a.size() == 1 && a[0].kind() == Kind::Text ? std::string(a[0].asText()) : sprint(a);
        if (b == Builtin::Html) return Value::text(htmlEscape(s));
        if (b == Builtin::Js) return Value::text(jsStringEscape(s));
        return Value::text(urlQueryEscape(s));
      }
      default:
        break;
    }
    error(n, fmt::format("function \"{}\" not defined", name));
  }

  const SetState& set_;
  Sink& out_;
  Limits limits_;
  // Steps, bytes and depth belong to the whole run, so nested template calls draw on the same
  // limits as the template that called them.
  size_t steps_ = 0;
  size_t bytes_ = 0;
  int depth_ = 0;
  const EscTemplate* cur_ = nullptr;
  // Works as a stack with the innermost variable at the back. The names are views into strings
  // owned by the parsed tree, so the tree must outlive the run.
  std::vector<std::pair<std::string_view, Value>> vars_;
  std::string bufA_, bufB_;  // reused by print()
};

}  // namespace

// Uses a fresh Exec, so counters and variables start from zero on each call. A failed Status does
// not undo output: the caller may already have part of the page in the sink.
Status executeEscaped(const SetState& s, const EscTemplate& t, const Value& data, Sink& out,
                      const Limits& limits) {
  Exec e(s, out, limits);
  try {
    e.run(t, data);
  } catch (const ExecError& err) {
    return fail(err.msg);
  }
  return {};
}

}  // namespace tolvane::tmpl::internal
