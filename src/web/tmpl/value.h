#pragma once
// Values seen by templates, and how C++ data is bound to them.
//
// A Value is one of: null, bool, signed or unsigned 64-bit integer, double,
// text, Time, Duration, list, map, record, or a safe-content text (HTML, URL,
// JS, CSS, HTMLAttr) that the escaper trusts in its own context.
//
// C++ data is bound BY REFERENCE: tmpl::ref(x) makes a Value that points at x
// (and, through lists, maps and record fields, at x's parts). The referenced
// data must outlive every Value made from it, which holds for the usual
// "bind a page record, execute, return" pattern. tmpl::own(x) moves x into
// shared storage instead (used for function and method results).
//
// Conversions done by ref()/own():
//   bool, integers, enums, floating point, std::string / string_view / const
//   char*, Time, Duration (any std::chrono::duration), std::optional and
//   pointers (null when empty), containers with key_type+mapped_type (maps;
//   ranged in ascending key order), other ranges (lists), the safe-content
//   wrappers below, tmpl::Value itself, and every other class type as a record
//   described by Record<T>.
//
// Records: register each C++ record type once at start-up, before any
// template executes (registration is not synchronised with execution):
//
//   tmpl::Record<SqlServer>("SqlServer")
//       .field("ServerName", &SqlServer::ServerName)
//       .method("KBToString", &SqlServer::KBToString)          // const member
//       .method("Name", [](const SqlServer& s) { return ...; }); // or callable
//   tmpl::Record<ServerPage>("ServerPage")
//       .inherit<Context>()        // all fields and methods of a registered base
//       .field("Sessions", &ServerPage::Sessions);
//
// Methods and functions take converted arguments: integer types (any integer
// kind accepted when it fits), double, bool, std::string, std::string_view,
// Time, Duration, Value, std::vector<...> of those, or a registered record
// type by const reference. They return any bindable type, Value, or
// Result<T> (an Error stops execution with the error's text).
//
// Values are immutable and safe to share between threads when the data they
// reference is not modified meanwhile.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tolvane::tmpl {

// Safe-content wrappers: program code vouches that the text is safe in the
// named context, and the escaper then inserts it there unchanged.
struct HTML {
  std::string text;  // a well-formed HTML fragment
};
struct URL {
  std::string text;  // a URL or URL part with a safe scheme
};
struct JS {
  std::string text;  // a JavaScript expression
};
struct CSS {
  std::string text;  // a CSS rule, declaration or value
};
struct HTMLAttr {
  std::string text;  // one or more complete attributes: name="value"
};

enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, Text, Time, Duration, List, Map, Record };
enum class Safe : uint8_t { None, HTML, URL, JS, CSS, HTMLAttr };

class Value;
using Owner = std::shared_ptr<const void>;

// Type-erased access to a bound list.
struct ListOps {
  const char* typeName;
  size_t (*size)(const void* data);
  Value (*at)(const void* data, size_t i, const Owner& owner);
};

// Type-erased access to a bound map. `each` visits entries in ascending key
// order and stops when the visitor returns false.
struct MapOps {
  const char* typeName;
  size_t (*size)(const void* data);
  // Result: found value, the element type's zero value when absent, or an
  // error text when the key has the wrong type.
  Result<Value> (*find)(const void* data, const Value& key, const Owner& owner);
  void (*each)(const void* data, const Owner& owner,
               const std::function<bool(const Value&, const Value&)>& visit);
};

// A callable from templates: a program function or a bound method.
struct Callable {
  int arity = -1;  // number of arguments, -1 for any
  std::function<Result<Value>(std::span<const Value>)> call;
};

// Field, method and function names as small numbers, the same number for the
// same text everywhere in the process. The parser numbers every name a
// template uses, and records and function tables index their entries by it,
// so that executing a template finds a field without comparing texts.
// Thread-safe; used when parsing and registering, never while executing.
uint32_t internName(std::string_view name);

namespace detail {
// Stores `entry` at `id`, growing `index` as needed.
template <class E>
void setIndexed(std::vector<const E*>& index, uint32_t id, const E* entry) {
  if (index.size() <= id) index.resize(id + 1, nullptr);
  index[id] = entry;
}
template <class E>
const E* indexed(const std::vector<const E*>& index, uint32_t id) {
  return id < index.size() ? index[id] : nullptr;
}
}  // namespace detail

// The description of one record type: its fields and methods by name.
class RecordDesc {
 public:
  using Getter = std::function<Value(const void* self, const Owner& owner)>;
  using Method =
      std::function<Result<Value>(const void* self, const Owner& owner, std::span<const Value>)>;
  struct MethodEntry {
    int arity;
    Method call;
  };

  explicit RecordDesc(std::string name) : name_(std::move(name)) {}
  // The index points into this descriptor's own maps.
  RecordDesc(const RecordDesc&) = delete;
  RecordDesc& operator=(const RecordDesc&) = delete;
  const std::string& name() const { return name_; }
  void setName(std::string n) { name_ = std::move(n); }
  void addField(std::string name, Getter g) {
    const uint32_t id = internName(name);
    Getter& slot = fields_[std::move(name)];
    slot = std::move(g);
    detail::setIndexed(fieldById_, id, &slot);
  }
  void addMethod(std::string name, int arity, Method m) {
    const uint32_t id = internName(name);
    MethodEntry& slot = methods_[std::move(name)];
    slot = MethodEntry{arity, std::move(m)};
    detail::setIndexed(methodById_, id, &slot);
  }
  const Getter* field(std::string_view n) const {
    auto it = fields_.find(n);
    return it == fields_.end() ? nullptr : &it->second;
  }
  const MethodEntry* method(std::string_view n) const {
    auto it = methods_.find(n);
    return it == methods_.end() ? nullptr : &it->second;
  }
  // By the number internName gives the name.
  const Getter* field(uint32_t id) const { return detail::indexed(fieldById_, id); }
  const MethodEntry* method(uint32_t id) const { return detail::indexed(methodById_, id); }
  const std::map<std::string, Getter, std::less<>>& fields() const { return fields_; }
  const std::map<std::string, MethodEntry, std::less<>>& methods() const { return methods_; }
  // Field names in registration order, for printing a record with {{.}}.
  std::vector<std::string> order;

 private:
  std::string name_;
  std::map<std::string, Getter, std::less<>> fields_;
  std::map<std::string, MethodEntry, std::less<>> methods_;
  std::vector<const Getter*> fieldById_;
  std::vector<const MethodEntry*> methodById_;
};

// The one descriptor of C++ type T (empty until Record<T> registers it).
template <class T>
RecordDesc& descriptorOf() {
  static RecordDesc d(typeid(T).name());
  return d;
}

class Value {
 public:
  Value() = default;  // null

  static Value boolean(bool b) {
    Value v(Kind::Bool);
    v.n_.b = b;
    return v;
  }
  static Value integer(int64_t i) {
    Value v(Kind::Int);
    v.n_.i = i;
    return v;
  }
  static Value uinteger(uint64_t u) {
    Value v(Kind::Uint);
    v.n_.u = u;
    return v;
  }
  static Value number(double d) {
    Value v(Kind::Float);
    v.n_.d = d;
    return v;
  }
  static Value text(std::string s, Safe safe = Safe::None);
  // Text that points at storage kept alive by `owner` (or by the caller).
  static Value textRef(std::string_view s, Owner owner = {}, Safe safe = Safe::None) {
    Value v(Kind::Text);
    v.s_ = s;
    v.owner_ = std::move(owner);
    v.safe_ = safe;
    return v;
  }
  static Value time(Time t) {
    Value v(Kind::Time);
    v.n_.i = t.sys().time_since_epoch().count();
    return v;
  }
  static Value duration(Duration d) {
    Value v(Kind::Duration);
    v.n_.i = d.count();
    return v;
  }
  static Value list(std::vector<Value> items);
  static Value map(std::map<std::string, Value> items);
  static Value listRef(const void* data, const ListOps* ops, Owner owner) {
    Value v(Kind::List);
    v.p_ = data;
    v.ops_ = ops;
    v.owner_ = std::move(owner);
    return v;
  }
  static Value mapRef(const void* data, const MapOps* ops, Owner owner) {
    Value v(Kind::Map);
    v.p_ = data;
    v.ops_ = ops;
    v.owner_ = std::move(owner);
    return v;
  }
  static Value recordRef(const void* data, const RecordDesc* desc, Owner owner) {
    Value v(Kind::Record);
    v.p_ = data;
    v.ops_ = desc;
    v.owner_ = std::move(owner);
    return v;
  }

  Kind kind() const { return kind_; }
  Safe safe() const { return safe_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isInteger() const { return kind_ == Kind::Int || kind_ == Kind::Uint; }
  bool asBool() const { return n_.b; }
  int64_t asInt() const { return n_.i; }
  uint64_t asUint() const { return n_.u; }
  double asFloat() const { return n_.d; }
  std::string_view asText() const { return s_; }
  Time asTime() const { return Time(SysTime(Duration(n_.i))); }
  Duration asDuration() const { return Duration(n_.i); }
  const void* data() const { return p_; }
  const ListOps* listOps() const { return static_cast<const ListOps*>(ops_); }
  const MapOps* mapOps() const { return static_cast<const MapOps*>(ops_); }
  const RecordDesc* record() const { return static_cast<const RecordDesc*>(ops_); }
  const Owner& owner() const { return owner_; }

  // Length of a list, map or text; nullopt for other kinds.
  std::optional<size_t> length() const;
  // Element i of a list (caller checks the bound).
  Value at(size_t i) const { return listOps()->at(p_, i, owner_); }

  // Truth as templates see it: false for null, false, zero numbers, the zero
  // time and duration, empty text, list and map; true otherwise.
  bool truthy() const;
  // The default text form ({{.}} and print): numbers in Go's %v form, time
  // as "2006-01-02 15:04:05.999999999 -0700 MST", lists as [a b], maps as
  // map[k:v], records as {f1 f2}, null as "".
  std::string str() const;
  void appendTo(std::string& out) const;
  // A short type name for error messages.
  std::string typeName() const;

 private:
  explicit Value(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Null;
  Safe safe_ = Safe::None;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
  } n_{.i = 0};
  std::string_view s_;
  const void* p_ = nullptr;
  const void* ops_ = nullptr;
  Owner owner_;
};

// ---------------------------------------------------------------------------
// Binding C++ data.

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPtr : std::false_type {};
template <class T>
struct IsPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsPtr<T*> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept Sized = requires(const T& t) {
  t.begin();
  t.end();
  t.size();
};
template <class T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
template <class T>
concept SafeWrapper = std::is_same_v<T, HTML> || std::is_same_v<T, URL> || std::is_same_v<T, JS> ||
    std::is_same_v<T, CSS> || std::is_same_v<T, HTMLAttr>;
template <class T>
concept Scalar = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, Time> ||
    IsDuration<T>::value || std::is_same_v<T, Value>;
template <class T>
concept RecordType = std::is_class_v<T> && !Scalar<T> && !StringLike<T> && !SafeWrapper<T> &&
                     !IsOptional<T>::value && !IsPtr<T>::value && !MapLike<T> && !Sized<T>;

template <class T>
constexpr Safe safeKind() {
  if constexpr (std::is_same_v<T, HTML>) return Safe::HTML;
  if constexpr (std::is_same_v<T, URL>) return Safe::URL;
  if constexpr (std::is_same_v<T, JS>) return Safe::JS;
  if constexpr (std::is_same_v<T, CSS>) return Safe::CSS;
  return Safe::HTMLAttr;
}
}  // namespace detail

template <class T>
Value bindValue(const T& x, const Owner& owner);

namespace detail {
template <class C>
struct ListOpsFor {
  static size_t size(const void* d) { return static_cast<const C*>(d)->size(); }
  static Value at(const void* d, size_t i, const Owner& o) {
    const C& c = *static_cast<const C*>(d);
    if constexpr (requires { c[i]; }) {
      using E = std::remove_cvref_t<decltype(c[i])>;
      if constexpr (std::is_same_v<typename C::value_type, bool>) {
        return Value::boolean(static_cast<bool>(c[i]));
      } else {
        return bindValue<E>(c[i], o);
      }
    } else {
      auto it = c.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(i));
      return bindValue(*it, o);
    }
  }
  static constexpr ListOps ops{"list", &size, &at};
};

Result<std::string> keyAsText(const Value& key);
Result<int64_t> keyAsInt(const Value& key);
Result<uint64_t> keyAsUint(const Value& key);

template <class M>
struct MapOpsFor {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static size_t size(const void* d) { return static_cast<const M*>(d)->size(); }
  static Result<Value> find(const void* d, const Value& key, const Owner& o) {
    const M& m = *static_cast<const M*>(d);
    auto lookup = [&](const auto& k) -> Value {
      auto it = m.find(k);
      if (it == m.end()) {
        if constexpr (std::is_default_constructible_v<V> && Scalar<V>) {
          return bindValue(V{}, Owner{});
        } else if constexpr (StringLike<V>) {
          return Value::textRef("");
        } else {
          return Value();
        }
      }
      return bindValue(it->second, o);
    };
    if constexpr (std::is_same_v<K, std::string>) {
      auto k = keyAsText(key);
      if (!k) return std::unexpected(k.error());
      return lookup(*k);
    } else if constexpr (std::is_integral_v<K> && std::is_signed_v<K>) {
      auto k = keyAsInt(key);
      if (!k) return std::unexpected(k.error());
      return lookup(static_cast<K>(*k));
    } else if constexpr (std::is_integral_v<K>) {
      auto k = keyAsUint(key);
      if (!k) return std::unexpected(k.error());
      return lookup(static_cast<K>(*k));
    } else {
      return fail("map key type cannot be indexed");
    }
  }
  static void each(const void* d, const Owner& o,
                   const std::function<bool(const Value&, const Value&)>& visit) {
    const M& m = *static_cast<const M*>(d);
    if constexpr (requires { m.key_comp(); }) {
      for (const auto& [k, v] : m) {
        if (!visit(bindValue(k, o), bindValue(v, o))) return;
      }
    } else {
      std::vector<const typename M::value_type*> entries;
      entries.reserve(m.size());
      for (const auto& e : m) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(),
                [](auto* a, auto* b) { return a->first < b->first; });
      for (auto* e : entries) {
        if (!visit(bindValue(e->first, o), bindValue(e->second, o))) return;
      }
    }
  }
  static constexpr MapOps ops{"map", &size, &find, &each};
};
}  // namespace detail

// A Value that refers to x (see the header comment for the conversions).
template <class T>
Value bindValue(const T& x, const Owner& owner) {
  using U = std::remove_cvref_t<T>;
  using namespace detail;
  if constexpr (std::is_same_v<U, Value>) {
    return x;
  } else if constexpr (std::is_same_v<U, bool>) {
    return Value::boolean(x);
  } else if constexpr (std::is_enum_v<U>) {
    return Value::integer(static_cast<int64_t>(x));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Value::integer(x);
  } else if constexpr (std::is_integral_v<U>) {
    return Value::uinteger(x);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value::number(static_cast<double>(x));
  } else if constexpr (std::is_same_v<U, Time>) {
    return Value::time(x);
  } else if constexpr (IsDuration<U>::value) {
    return Value::duration(std::chrono::duration_cast<Duration>(x));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return Value::textRef(x, owner);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return Value::textRef(x ? std::string_view(x) : std::string_view(), owner);
  } else if constexpr (std::is_array_v<U>) {
    return Value::textRef(std::string_view(x), owner);
  } else if constexpr (SafeWrapper<U>) {
    return Value::textRef(x.text, owner, safeKind<U>());
  } else if constexpr (IsOptional<U>::value || IsPtr<U>::value) {
    if (!x) return Value();
    return bindValue(*x, owner);
  } else if constexpr (MapLike<U>) {
    return Value::mapRef(&x, &MapOpsFor<U>::ops, owner);
  } else if constexpr (Sized<U>) {
    return Value::listRef(&x, &ListOpsFor<U>::ops, owner);
  } else {
    return Value::recordRef(&x, &descriptorOf<U>(), owner);
  }
}

// Binds x by reference; x must outlive the Value.
template <class T>
Value ref(const T& x) {
  return bindValue(x, Owner{});
}

// Moves x into shared storage owned by the Value.
template <class T>
Value own(T&& x) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::Scalar<U> || std::is_same_v<U, const char*>) {
    return bindValue(x, Owner{});
  } else if constexpr (std::is_same_v<U, std::string_view>) {
    return Value::text(std::string(x));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return Value::text(std::forward<T>(x));
  } else if constexpr (std::is_array_v<U>) {
    return Value::text(std::string(x));
  } else {
    auto p = std::make_shared<const U>(std::forward<T>(x));
    const U& r = *p;
    return bindValue(r, Owner(p));
  }
}

// ---------------------------------------------------------------------------
// Argument conversion and callable wrapping.

namespace detail {
std::string argError(const Value& v, const char* want);
Result<int64_t> toInt64(const Value& v);
Result<uint64_t> toUint64(const Value& v);
Result<double> toDouble(const Value& v);

template <class U>
struct ArgStore {
  using type = std::conditional_t<RecordType<U> && !IsVector<U>::value, const U*, std::optional<U>>;
};

template <class A>
Status convertArg(const Value& v, typename ArgStore<std::remove_cvref_t<A>>::type& out) {
  using U = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<U, Value>) {
    out = v;
  } else if constexpr (std::is_same_v<U, bool>) {
    if (v.kind() != Kind::Bool) return fail(argError(v, "bool"));
    out = v.asBool();
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    auto r = toInt64(v);
    if (!r) return std::unexpected(r.error());
    if (*r < static_cast<int64_t>(std::numeric_limits<U>::min()) ||
        *r > static_cast<int64_t>(std::numeric_limits<U>::max()))
      return fail(argError(v, "a smaller integer"));
    out = static_cast<U>(*r);
  } else if constexpr (std::is_integral_v<U>) {
    auto r = toUint64(v);
    if (!r) return std::unexpected(r.error());
    if (*r > static_cast<uint64_t>(std::numeric_limits<U>::max()))
      return fail(argError(v, "a smaller integer"));
    out = static_cast<U>(*r);
  } else if constexpr (std::is_floating_point_v<U>) {
    auto r = toDouble(v);
    if (!r) return std::unexpected(r.error());
    out = static_cast<U>(*r);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    if (v.kind() != Kind::Text) return fail(argError(v, "text"));
    out = U(v.asText());
  } else if constexpr (std::is_same_v<U, Time>) {
    if (v.kind() != Kind::Time) return fail(argError(v, "time"));
    out = v.asTime();
  } else if constexpr (IsDuration<U>::value) {
    if (v.kind() == Kind::Duration) {
      out = std::chrono::duration_cast<U>(v.asDuration());
    } else if (v.isInteger()) {
      out = std::chrono::duration_cast<U>(Duration(v.asInt()));
    } else {
      return fail(argError(v, "duration"));
    }
  } else if constexpr (IsVector<U>::value) {
    using E = typename U::value_type;
    if (v.kind() != Kind::List) return fail(argError(v, "list"));
    U items;
    const size_t n = *v.length();
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      typename ArgStore<E>::type one{};
      Value item = v.at(i);
      if (auto st = convertArg<E>(item, one); !st) return st;
      if constexpr (RecordType<E>) {
        items.push_back(*one);
      } else {
        items.push_back(std::move(*one));
      }
    }
    out = std::move(items);
  } else if constexpr (RecordType<U>) {
    if (v.kind() != Kind::Record || v.record() != &descriptorOf<U>())
      return fail(argError(v, descriptorOf<U>().name().c_str()));
    out = static_cast<const U*>(v.data());
  } else {
    static_assert(sizeof(U) == 0, "unsupported argument type for a template function");
  }
  return {};
}

// A converted argument, stored as a record pointer or an optional value.
template <class S>
decltype(auto) derefArg(S& s) {
  return *s;
}

template <class R>
Result<Value> wrapResult(R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (IsResult<U>::value) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename U::value_type>) {
      return Value();
    } else {
      return own(std::move(*r));
    }
  } else if constexpr (std::is_same_v<U, Value>) {
    return std::forward<R>(r);
  } else {
    return own(std::forward<R>(r));
  }
}

template <class F, class... A, size_t... I>
Result<Value> invoke(F& f, std::span<const Value> args, std::index_sequence<I...>) {
  (void)args;
  std::tuple<typename ArgStore<std::remove_cvref_t<A>>::type...> store{};
  Status st;
  ((st = st ? convertArg<A>(args[I], std::get<I>(store)) : st), ...);
  if (!st) return std::unexpected(st.error());
  return wrapResult(f(derefArg(std::get<I>(store))...));
}

template <class S>
struct Sig;
template <class R, class... A>
struct Sig<R(A...)> {
  static constexpr int arity = sizeof...(A);
  template <class F>
  static Callable make(F f) {
    return Callable{arity, [f = std::move(f)](std::span<const Value> args) mutable {
                      return invoke<F, A...>(f, args, std::index_sequence_for<A...>{});
                    }};
  }
};

template <class F>
struct CallSig : CallSig<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallSig<R (C::*)(A...) const> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct CallSig<R (C::*)(A...)> {
  using type = R(A...);
};
template <class R, class... A>
struct CallSig<R (*)(A...)> {
  using type = R(A...);
};
template <class R, class... A>
struct CallSig<R(A...)> {
  using type = R(A...);
};
}  // namespace detail

// Wraps a C++ callable whose arguments and result convert as described above.
// A callable taking std::span<const Value> receives all arguments unconverted.
template <class F>
Callable makeCallable(F f) {
  using FD = std::decay_t<F>;
  if constexpr (std::is_invocable_r_v<Result<Value>, FD, std::span<const Value>>) {
    return Callable{-1, [f = std::move(f)](std::span<const Value> a) mutable -> Result<Value> {
                      return detail::wrapResult(f(a));
                    }};
  } else {
    using S = typename detail::CallSig<FD>::type;
    return detail::Sig<S>::make(FD(std::move(f)));
  }
}

// The functions a template set can call, by name.
class FuncMap {
 public:
  FuncMap() = default;
  FuncMap(const FuncMap& o) : funcs_(o.funcs_) { reindex(); }
  FuncMap(FuncMap&& o) noexcept : funcs_(std::move(o.funcs_)) { reindex(); }
  FuncMap& operator=(const FuncMap& o) {
    if (this != &o) {
      funcs_ = o.funcs_;
      reindex();
    }
    return *this;
  }
  FuncMap& operator=(FuncMap&& o) noexcept {
    funcs_ = std::move(o.funcs_);
    reindex();
    return *this;
  }

  template <class F>
  FuncMap& add(std::string name, F f) {
    put(std::move(name), makeCallable(std::move(f)));
    return *this;
  }
  FuncMap& merge(const FuncMap& other) {
    for (const auto& [k, v] : other.funcs_) put(k, v);
    return *this;
  }
  const Callable* find(std::string_view name) const {
    auto it = funcs_.find(name);
    return it == funcs_.end() ? nullptr : &it->second;
  }
  // By the number internName gives the name.
  const Callable* find(uint32_t id) const { return detail::indexed(byId_, id); }

 private:
  void put(std::string name, Callable c) {
    const uint32_t id = internName(name);
    Callable& slot = funcs_[std::move(name)];
    slot = std::move(c);
    detail::setIndexed(byId_, id, &slot);
  }
  void reindex() {
    byId_.clear();
    for (const auto& [k, v] : funcs_) detail::setIndexed(byId_, internName(k), &v);
  }
  std::map<std::string, Callable, std::less<>> funcs_;
  std::vector<const Callable*> byId_;
};

// Registers the fields and methods of record type T (see the header comment).
template <class T>
class Record {
 public:
  explicit Record(std::string name = {}) {
    if (!name.empty()) descriptorOf<T>().setName(std::move(name));
  }
  // A data member of T (or of a base class of T).
  template <class B, class F>
  requires std::is_base_of_v<B, T> Record& field(std::string name, F B::*member) {
    RecordDesc& d = descriptorOf<T>();
    d.order.push_back(name);
    d.addField(std::move(name), [member](const void* self, const Owner& o) {
      const T& t = *static_cast<const T*>(self);
      return bindValue(t.*member, o);
    });
    return *this;
  }
  // A computed field: getter(const T&) returns the value.
  template <class G>
  requires std::is_invocable_v<G, const T&> Record& field(std::string name, G getter) {
    RecordDesc& d = descriptorOf<T>();
    d.order.push_back(name);
    d.addField(std::move(name), [getter](const void* self, const Owner& o) {
      const T& t = *static_cast<const T*>(self);
      using R = std::invoke_result_t<G, const T&>;
      if constexpr (std::is_lvalue_reference_v<R>) {
        return bindValue(getter(t), o);
      } else {
        return own(getter(t));
      }
    });
    return *this;
  }
  // A const member function of T (or a base), called with template arguments.
  template <class B, class R, class... A>
  requires std::is_base_of_v<B, T> Record& method(std::string name, R (B::*fn)(A...) const) {
    return method(std::move(name),
                  [fn](const T& self, A... args) -> R { return (self.*fn)(args...); });
  }
  // A callable whose first parameter is const T&.
  template <class F>
  requires(!std::is_member_function_pointer_v<F>) Record& method(std::string name, F fn) {
    using S = typename detail::CallSig<std::decay_t<F>>::type;
    addMethodSig(std::move(name), std::move(fn), static_cast<S*>(nullptr));
    return *this;
  }
  // Every field and method of the registered base B.
  template <class B>
  requires std::is_base_of_v<B, T> Record& inherit() {
    const RecordDesc& b = descriptorOf<B>();
    RecordDesc& d = descriptorOf<T>();
    for (const auto& n : b.order) d.order.push_back(n);
    for (const auto& [n, g] : b.fields()) {
      d.addField(n, [g](const void* self, const Owner& o) {
        return g(static_cast<const B*>(static_cast<const T*>(self)), o);
      });
    }
    for (const auto& [n, m] : b.methods()) {
      d.addMethod(n, m.arity,
                  [call = m.call](const void* self, const Owner& o, std::span<const Value> a) {
                    return call(static_cast<const B*>(static_cast<const T*>(self)), o, a);
                  });
    }
    return *this;
  }

 private:
  template <class F, class R, class Self, class... A>
  void addMethodSig(std::string name, F fn, R (*)(Self, A...)) {
    static_assert(std::is_same_v<std::remove_cvref_t<Self>, T>,
                  "a method's first parameter must be const T&");
    auto bound = [fn](const T& self, const Owner&, std::span<const Value> args) -> Result<Value> {
      auto call = [&](A... a) -> R { return fn(self, a...); };
      return detail::invoke<decltype(call), A...>(call, args, std::index_sequence_for<A...>{});
    };
    descriptorOf<T>().addMethod(
        std::move(name), static_cast<int>(sizeof...(A)),
        [bound](const void* self, const Owner& o, std::span<const Value> a) {
          return bound(*static_cast<const T*>(self), o, a);
        });
  }
};

}  // namespace tolvane::tmpl
