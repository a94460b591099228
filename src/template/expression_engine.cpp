/*
 * Compiles template text into a list of nodes and renders those nodes against JSON data. Parser
 * walks the source once, building text, print and set nodes whose expressions are trees of Expr,
 * and add_template stores the result by name when parsing succeeds. Each render creates its own
 * Renderer, which evaluates the trees in node order and appends to one output string, so compiled
 * templates are read but not changed. Functions and filters are looked up by name while rendering,
 * so they may be registered after the templates that use them, but before the render.
 */
#include "template/expression_engine.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace dravik {

// Unsigned numbers are tested first because is_number_integer() is also true for them.
// 9223372036854775807 passes however it is stored, while 9223372036854775808 fails. Callers rely
// on this check before calling get<std::int64_t>().
bool is_template_integer(const nlohmann::json& value) noexcept {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

// Unsigned values have their own case, so a number above the signed 64-bit maximum still prints
// correctly even though is_template_integer() rejects it.
void append_template_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: out.append(value.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::number_integer: fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: fmt::format_to(std::back_inserter(out), "{}", value.get<double>()); break;
    case nlohmann::json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: break;
    // Lists and objects come here. The replace handler substitutes invalid UTF-8 inside them,
    // where the default handler would throw out of the render. A plain string takes the first case
    // and is copied byte for byte.
    default: out.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); break;
  }
}

namespace tmpl {

namespace {

using json = nlohmann::json;

// Parentheses have no kind of their own, since they only steer how the tree is built. A missing
// operator kind also means there is no arithmetic: a minus is either part of a number or a Negate.
enum class ExprKind { Literal, Variable, Attribute, Index, Call, Filter, Concat, Negate };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One node of an expression tree, owning its children through ExprPtr. The kind decides which
// fields are filled; the others keep their defaults. The tree isn't changed after parsing, which
// lets the renderer borrow literals straight from it.
struct Expr {
  ExprKind kind = ExprKind::Literal;
  json literal;                   // Literal
  std::string name;               // Variable, Attribute key, Call/Filter name
  ExprPtr base;                   // Attribute/Index base, Filter input, Negate operand
  ExprPtr key;                    // Index key
  std::vector<ExprPtr> parts;     // Concat operands
  std::vector<std::pair<std::string, ExprPtr>> args;  // Call/Filter; empty name = positional
  std::string display;            // source-like text for messages: job.name, a[0]
  // One more than the deepest child, kept up to date by adopt(). In a.b.c the variable a has depth
  // 1, a.b has 2 and the whole has 3.
  int depth = 1;                  // levels of this tree: 1 for a leaf
};

}  // namespace

// Comments leave no node behind, so the text on either side of one ends up in a single Text node.
enum class NodeKind { Text, Print, Set };

struct Node {
  NodeKind kind = NodeKind::Text;
  std::string text;  // Text; Set: variable name
  ExprPtr expr;      // Print, Set
};

// Declared outside the unnamed namespace because the header forward-declares it for the engine's
// template map. It owns copies of all its text, so the source passed to add_template() needn't
// outlive that call.
struct CompiledTemplate {
  std::vector<Node> nodes;
  std::size_t text_size = 0;  // literal bytes, a hint for the output buffer
};

namespace {

// ---------------------------------------------------------------- parsing

class ParseFailure {
 public:
  // The offset counts bytes from the start of the source. It becomes a line and column in
  // add_template(), so the parser itself needn't track lines.
  ParseFailure(std::size_t offset, std::string what) : offset(offset), what(std::move(what)) {}
  std::size_t offset;
  std::string what;
};

// ASCII only and independent of the locale. A byte of a multi-byte UTF-8 character ends an
// identifier, so keys with such characters have to be read as ["key"].
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Parsing and rendering recurse once per level of nesting, and so does
// freeing the tree; the limit keeps all three far from the end of the stack
// whatever a configuration holds. It bounds both the nesting of the text
// (parentheses, arguments, unary minus) and the depth of the tree built
// from it (a chain of attributes, indexes or filters is one level per link).
constexpr int kMaxDepth = 64;

// Displays only appear in error messages. Capped, they cost a bounded copy
// per link, so a long chain of attributes or filters parses in linear time.
constexpr std::size_t kMaxDisplay = 256;

// Joins the parts and cuts the result at kMaxDisplay bytes. A cut display has at most 256 bytes
// plus "...", which is 259. When it becomes the base of a longer chain it is cut at 256 again, so
// it stops growing.
std::string display_of(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool cut = false;
  for (std::string_view part : parts) {
    if (out.size() + part.size() > kMaxDisplay) {
      out.append(part.substr(0, kMaxDisplay - out.size()));
      cut = true;
      break;
    }
    out.append(part);
  }
  if (!cut) return out;
  // Back to the start of a UTF-8 character, so the message stays valid text.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  // After the continuation bytes are gone, the last byte may be the lead byte of the same
  // character, so it goes too. A multi-byte character at the cut is dropped even if it was
  // complete: 254 ASCII bytes and a two-byte character become 254 bytes and "...".
  if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) out.pop_back();
  out.append("...");
  return out;
}

// Recursive descent straight over the source text. The first fault is kept
// in failure_ and every production returns early once it is set.
class Parser {
 public:
  // Keeps a view of the source, which must stay alive until parse() returns. One Parser serves one
  // parse, since position and failure are not reset.
  explicit Parser(std::string_view src) : src_(src) {}

  // Alternates between literal text and tags until the source ends. Returns nullopt on success. On
  // failure `out` may already hold some nodes, so the caller has to discard it.
  std::optional<ParseFailure> parse(CompiledTemplate& out) {
    bool trim_next_text = false;
    while (pos_ < src_.size()) {
      std::size_t open = find_tag(pos_);
      std::string_view text = src_.substr(pos_, open - pos_);
      // Set by the tag just before this text, then cleared so that it affects one stretch of text
      // only.
      if (trim_next_text) text = ltrim(text);
      trim_next_text = false;
      // A minus directly after the opening is the trim mark, not a sign: {{-5}} trims the text
      // before it and prints 5, while {{ -5 }} prints -5.
      const bool trim_before = open + 2 < src_.size() && src_[open + 2] == '-';
      if (open < src_.size() && trim_before) text = rtrim(text);
      if (!text.empty()) {
        out.text_size += text.size();
        // Two texts meet when a comment stood between them: "a{# x #}b" gives one node "ab". A
        // print or set node in between keeps them apart.
        if (!out.nodes.empty() && out.nodes.back().kind == NodeKind::Text) {
          out.nodes.back().text.append(text);
        } else {
          out.nodes.push_back(Node{NodeKind::Text, std::string(text), nullptr});
        }
      }
      // Checked after the text is stored, so whatever follows the last tag is kept. Past this
      // point open + 1 is a valid position, because find_tag() reports a tag only when its second
      // character exists.
      if (open >= src_.size()) break;
      const char kind = src_[open + 1];
      pos_ = open + 2 + (trim_before ? 1 : 0);
      if (kind == '#') {
        // Comments end at the first "#}" and don't nest. Expressions are parsed rather than
        // searched for their closer, so {{ "}}" }} works and prints the two braces.
        std::size_t end = src_.find("#}", pos_);
        if (end == std::string_view::npos) return ParseFailure(open, "unclosed comment");
        // The comparison with pos_ keeps one minus from counting twice. In {#-#} it has been taken
        // as the trim mark on the left, so the text on the right stays untrimmed.
        trim_next_text = end > pos_ && src_[end - 1] == '-';
        pos_ = end + 2;
        continue;
      }
      if (kind == '{') {
        ExprPtr e = expression();
        if (failure_) return failure_;
        if (!close_tag("}}", trim_next_text)) return failure_;
        out.nodes.push_back(Node{NodeKind::Print, {}, std::move(e)});
      } else {
        skip_space();
        // Remembered before reading, so an error points at the start of the word instead of its
        // end.
        std::size_t kw_at = pos_;
        std::string kw = identifier();
        if (kw != "set") {
          if (kw.empty()) return ParseFailure(kw_at, "expected a statement name, found " + describe_here());
          return ParseFailure(kw_at, "unknown statement `" + kw + "` (only `set` is supported)");
        }
        skip_space();
        std::size_t name_at = pos_;
        std::string var = identifier();
        if (var.empty()) return ParseFailure(name_at, "expected a variable name after `set`, found " + describe_here());
        skip_space();
        if (!eat('=')) return ParseFailure(pos_, "expected `=` after `set " + var + "`, found " + describe_here());
        ExprPtr e = expression();
        if (failure_) return failure_;
        if (!close_tag("%}", trim_next_text)) return failure_;
        out.nodes.push_back(Node{NodeKind::Set, std::move(var), std::move(e)});
      }
    }
    return std::nullopt;
  }

 private:
  // Position of the next "{{", "{%" or "{#", or src_.size().
  std::size_t find_tag(std::size_t from) const {
    // A brace that opens no tag is ordinary text. In "{ {{ x }}" the search passes position 0 and
    // reports position 2.
    for (std::size_t i = src_.find('{', from); i != std::string_view::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return src_.size();
  }

  static std::string_view ltrim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
  }
  static std::string_view rtrim(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
  }

  // Consumes the closer and, in the "-" form, asks for the next text to be trimmed. The language
  // has no subtraction, so a minus left after a complete expression can only be that mark. On
  // failure it has already recorded the error.
  bool close_tag(std::string_view closer, bool& trim_next_text) {
    skip_space();
    if (peek() == '-' && src_.substr(pos_ + 1, 2) == closer) {
      trim_next_text = true;
      pos_ += 3;
      return true;
    }
    if (src_.substr(pos_, 2) == closer) {
      pos_ += 2;
      return true;
    }
    fail(pos_, "expected `" + std::string(closer) + "`, found " + describe_here());
    return false;
  }

  // Later calls are ignored, so the message names the place where parsing first went wrong and not
  // a consequence of it.
  void fail(std::size_t at, std::string what) {
    if (!failure_) failure_.emplace(at, std::move(what));
  }

  // Names what stands at pos_ for the "found ..." part of a message. The closers are shown whole,
  // because a single "}" would be a poor hint.
  std::string describe_here() const {
    if (pos_ >= src_.size()) return "end of template";
    if (src_.substr(pos_, 2) == "}}" || src_.substr(pos_, 2) == "%}") return "`" + std::string(src_.substr(pos_, 2)) + "`";
    // The whole UTF-8 character, so the message stays valid text.
    std::size_t len = 1;
    while (pos_ + len < src_.size() && len < 4 && (static_cast<unsigned char>(src_[pos_ + len]) & 0xC0) == 0x80) ++len;
    return "`" + std::string(src_.substr(pos_, len)) + "`";
  }

  // Returns NUL at the end of the source, which matches none of the characters the grammar looks
  // for, so callers can test it without a bounds check.
  char peek() const { return pos_ < src_.size() ? src_[pos_] : '\0'; }
  void skip_space() {
    while (pos_ < src_.size() && is_space(src_[pos_])) ++pos_;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Returns an empty string and leaves pos_ alone when no identifier starts here. Callers treat
  // empty as "not found".
  std::string identifier() {
    if (!is_ident_start(peek())) return {};
    std::size_t start = pos_;
    while (pos_ < src_.size() && is_ident_char(src_[pos_])) ++pos_;
    return std::string(src_.substr(start, pos_ - start));
  }

  // One level of recursion in the text; see kMaxDepth.
  class Nesting {
   public:
    // A constructor can't report the failure itself, so code that creates a Nesting must check
    // failure_ right after it. The outermost expression counts as level 1, so 63 pairs of
    // parentheses around a value compile and 64 do not.
    explicit Nesting(Parser& parser) : parser_(parser) {
      if (++parser_.nesting_ > kMaxDepth) parser_.fail_too_deep();
    }
    ~Nesting() { --parser_.nesting_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& parser_;
  };

  void fail_too_deep() { fail(pos_, fmt::format("expression nested deeper than {} levels", kMaxDepth)); }

  // Records that `child` hangs below `parent`; false (and a failure) when
  // the tree grows too deep.
  bool adopt(Expr& parent, const Expr& child) {
    // Takes the maximum because a parent may adopt several children: a filter has its input and
    // its arguments, an index its base and its key. Call it before moving the child's pointer into
    // the parent, since `child` refers to the object behind that pointer.
    parent.depth = std::max(parent.depth, child.depth + 1);
    if (parent.depth <= kMaxDepth) return true;
    fail_too_deep();
    return false;
  }

  // expression := filtered ( "~" filtered )*
  ExprPtr expression() {
    Nesting nesting(*this);
    if (failure_) return nullptr;
    ExprPtr first = filtered();
    if (failure_) return nullptr;
    skip_space();
    if (peek() != '~') return first;
    auto concat = std::make_unique<Expr>();
    concat->kind = ExprKind::Concat;
    if (!adopt(*concat, *first)) return nullptr;
    concat->parts.push_back(std::move(first));
    while (true) {
      skip_space();
      if (!eat('~')) break;
      ExprPtr next = filtered();
      // The order matters: after a failure `next` is null and must not be dereferenced.
      if (failure_ || !adopt(*concat, *next)) return nullptr;
      concat->parts.push_back(std::move(next));
    }
    return concat;
  }

  // filtered := unary ( "|" name [ "(" args ")" ] )*
  ExprPtr filtered() {
    ExprPtr e = unary();
    if (failure_) return nullptr;
    while (true) {
      skip_space();
      // "||" is not an operator of this language; one "|" starts a filter.
      if (!eat('|')) return e;
      skip_space();
      std::size_t at = pos_;
      std::string name = identifier();
      if (name.empty()) {
        fail(at, "expected a filter name after `|`, found " + describe_here());
        return nullptr;
      }
      auto f = std::make_unique<Expr>();
      f->kind = ExprKind::Filter;
      f->name = name;
      f->display = display_of({e->display, " | ", name});
      if (!adopt(*f, *e)) return nullptr;
      f->base = std::move(e);
      skip_space();
      if (peek() == '(') {
        ++pos_;
        if (!arguments(*f)) return nullptr;
      }
      e = std::move(f);
    }
  }

  // unary := "-" unary | postfix
  ExprPtr unary() {
    skip_space();
    if (peek() == '-') {
      ++pos_;
      skip_space();
      // The sign goes into the literal itself. That makes -9223372036854775808 valid, which it
      // couldn't be as the negation of a positive literal that is out of range. It also adds no
      // nesting level.
      if (is_digit(peek())) return number(true);
      Nesting nesting(*this);
      if (failure_) return nullptr;
      ExprPtr operand = unary();
      if (failure_) return nullptr;
      auto neg = std::make_unique<Expr>();
      neg->kind = ExprKind::Negate;
      neg->display = display_of({"-", operand->display});
      if (!adopt(*neg, *operand)) return nullptr;
      neg->base = std::move(operand);
      return neg;
    }
    return postfix();
  }

  // postfix := primary ( "." name | "[" expression "]" )*
  ExprPtr postfix() {
    ExprPtr e = primary();
    if (failure_) return nullptr;
    while (true) {
      const std::size_t before_space = pos_;
      skip_space();
      if (peek() == '.') {
        ++pos_;
        skip_space();
        std::size_t at = pos_;
        std::string name = identifier();
        if (name.empty()) {
          // Keys of configuration objects may start with a digit (list positions).
          while (pos_ < src_.size() && is_ident_char(src_[pos_])) ++pos_;
          name = std::string(src_.substr(at, pos_ - at));
        }
        if (name.empty()) {
          fail(at, "expected an attribute name after `.`, found " + describe_here());
          return nullptr;
        }
        auto a = std::make_unique<Expr>();
        a->kind = ExprKind::Attribute;
        a->name = name;
        a->display = display_of({e->display, ".", name});
        if (!adopt(*a, *e)) return nullptr;
        a->base = std::move(e);
        e = std::move(a);
      } else if (peek() == '[') {
        std::size_t start = pos_;
        ++pos_;
        // A full expression, so the key may use filters, joins or further indexes, and it counts
        // as a nesting level.
        ExprPtr key = expression();
        if (failure_) return nullptr;
        skip_space();
        if (!eat(']')) {
          fail(pos_, "expected `]`, found " + describe_here());
          return nullptr;
        }
        auto ix = std::make_unique<Expr>();
        ix->kind = ExprKind::Index;
        // The key is copied from the source as written, brackets included. This has to come after
        // the "]" has been eaten, when pos_ is just past it.
        ix->display = display_of({e->display, src_.substr(start, pos_ - start)});
        if (!adopt(*ix, *e) || !adopt(*ix, *key)) return nullptr;
        ix->base = std::move(e);
        ix->key = std::move(key);
        e = std::move(ix);
      } else {
        pos_ = before_space;
        return e;
      }
    }
  }

  ExprPtr primary() {
    skip_space();
    const std::size_t at = pos_;
    const char c = peek();
    if (c == '"' || c == '\'' || c == '`') return string_literal();
    if (is_digit(c)) return number(false);
    if (c == '(') {
      ++pos_;
      ExprPtr inner = expression();
      if (failure_) return nullptr;
      skip_space();
      if (!eat(')')) {
        fail(pos_, "expected `)`, found " + describe_here());
        return nullptr;
      }
      // The inner tree is returned itself and only its display gains the parentheses. They cost a
      // nesting level while parsing but add nothing to the tree's depth.
      inner->display = display_of({"(", inner->display, ")"});
      return inner;
    }
    std::string name = identifier();
    if (name.empty()) {
      fail(at, "expected an expression, found " + describe_here());
      return nullptr;
    }
    auto e = std::make_unique<Expr>();
    e->display = name;
    // These words are recognised before variables and calls, so context entries with such names
    // can't be read as plain variables.
    if (name == "true" || name == "false" || name == "null" || name == "none") {
      e->kind = ExprKind::Literal;
      e->literal = name == "true" ? json(true) : name == "false" ? json(false) : json(nullptr);
      return e;
    }
    skip_space();
    if (peek() == '(') {
      ++pos_;
      e->kind = ExprKind::Call;
      e->name = name;
      // Arguments are left out of the display, so a message about an attribute of a call reads
      // like now().x.
      e->display = name + "()";
      if (!arguments(*e)) return nullptr;
      return e;
    }
    e->kind = ExprKind::Variable;
    e->name = name;
    return e;
  }

  // After "(": ( arg ( "," arg )* [","] )? ")" where arg := name "=" expression | expression
  bool arguments(Expr& call) {
    bool positional_seen = false;
    while (true) {
      skip_space();
      if (eat(')')) return true;
      std::size_t at = pos_;
      std::string name;
      if (is_ident_start(peek())) {
        // Whether an identifier is an argument name is known only once "=" follows. In f(a) the
        // word is read, no "=" is found, and the position goes back so that a is parsed as an
        // expression.
        std::size_t save = pos_;
        name = identifier();
        skip_space();
        if (peek() == '=' && src_.substr(pos_, 2) != "==") {
          ++pos_;
        } else {
          name.clear();
          pos_ = save;
        }
      }
      ExprPtr value = expression();
      if (failure_ || !adopt(call, *value)) return false;
      if (name.empty()) {
        if (positional_seen) {
          fail(at, "only one positional argument is allowed in a call to `" + call.name + "`");
          return false;
        }
        positional_seen = true;
      } else {
        // The positional argument is stored with an empty name, which can't equal a parsed one.
        // Rejecting duplicates here matters because the map filled by eval_args() would silently
        // keep the first value.
        for (const auto& [existing, _] : call.args) {
          if (existing == name) {
            fail(at, "argument `" + name + "` given twice in a call to `" + call.name + "`");
            return false;
          }
        }
      }
      call.args.emplace_back(std::move(name), std::move(value));
      skip_space();
      if (eat(',')) continue;
      if (eat(')')) return true;
      fail(pos_, "expected `,` or `)` in the arguments of `" + call.name + "`, found " + describe_here());
      return false;
    }
  }

  ExprPtr string_literal() {
    const std::size_t start = pos_;
    const char quote = src_[pos_++];
    std::string value;
    while (true) {
      if (pos_ >= src_.size()) {
        // Points at the opening quote, as the end of the source would say little about which
        // literal was left open.
        fail(start, "unterminated string literal");
        return nullptr;
      }
      char c = src_[pos_++];
      if (c == quote) break;
      // For a known escape, `continue` goes on with the outer loop, so the backslash is dropped.
      // For others, the switch ends, the backslash is stored below and the next round reads the
      // following character as usual.
      if (c == '\\' && pos_ < src_.size()) {
        char n = src_[pos_];
        switch (n) {
          case '\\': case '"': case '\'': case '`': value.push_back(n); ++pos_; continue;
          case 'n': value.push_back('\n'); ++pos_; continue;
          case 'r': value.push_back('\r'); ++pos_; continue;
          case 't': value.push_back('\t'); ++pos_; continue;
          default: break;  // kept as written: "\d" stays "\d"
        }
      }
      value.push_back(c);
    }
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::Literal;
    e->literal = std::move(value);
    e->display = std::string(src_.substr(start, pos_ - start));
    return e;
  }

  // Starts at the first digit; unary() has consumed a minus and reports it through `negative`. The
  // literal is an integer unless it has a fraction or an exponent, so 1e3 is a float and can't
  // index a list.
  ExprPtr number(bool negative) {
    const std::size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    bool is_float = false;
    // The dot is taken only if a digit follows. Otherwise it stays for postfix(), which reads it
    // as an attribute access.
    if (peek() == '.' && pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1])) {
      is_float = true;
      ++pos_;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t save = pos_;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (is_digit(peek())) {
        is_float = true;
        while (is_digit(peek())) ++pos_;
      } else {
        // An "e" without digits isn't an exponent. Going back leaves it for the caller, which
        // reports it as unexpected.
        pos_ = save;
      }
    }
    std::string text = (negative ? "-" : "") + std::string(src_.substr(start, pos_ - start));
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::Literal;
    e->display = text;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!is_float) {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(first, last, v);
      // Both conditions are needed: the error code catches overflow, and the pointer shows that
      // the whole text was used. An integer that is too large is refused and not turned into a
      // float, which could lose digits.
      if (ec == std::errc() && ptr == last) {
        e->literal = v;
        return e;
      }
      fail(start, "integer literal " + text + " is out of range");
      return nullptr;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || ptr != last) {
      fail(start, "invalid number " + text);
      return nullptr;
    }
    e->literal = d;
    return e;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
  std::optional<ParseFailure> failure_;
};

// Line and column (both from 1, the column counted in characters) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view src, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < src.size(); ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// ---------------------------------------------------------------- rendering

const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a text";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    case json::value_t::number_float: return "a float";
    default: return "an integer";
  }
}

// A value produced while evaluating: either borrowed from the context or
// owned (literals are borrowed from the tree, results of calls are owned).
class Value {
 public:
  Value() = default;
  // The caller guarantees that `v` outlives the Value. Passing a temporary would leave a dangling
  // pointer.
  static Value borrow(const json& v) {
    Value out;
    out.ref_ = &v;
    return out;
  }
  static Value own(json v) {
    Value out;
    out.owned_ = std::move(v);
    return out;
  }
  // For an owned value the reference points into this object, so it is valid only as long as the
  // Value lives.
  const json& get() const { return ref_ != nullptr ? *ref_ : owned_; }
  bool borrowed() const { return ref_ != nullptr; }
  // Yields an independent value: a copy when borrowed, so that the context and tree stay intact,
  // or a move when owned. The && makes callers write std::move, since an owned value is used up.
  json take() && { return ref_ != nullptr ? *ref_ : std::move(owned_); }

 private:
  const json* ref_ = nullptr;
  json owned_;
};

// Marks an evaluation failure caused by a missing variable, so `default`
// can stand in for it.
struct EvalError {
  Error error;
  // Stays true while the error passes up through attributes, arguments and inner filters, until
  // eval_filter() looks at it.
  bool undefined = false;
};

class Renderer {
 public:
  // Holds references only, so the engine, context and overlay must outlive it. Variables set by a
  // template live in this object and are gone after the render.
  Renderer(const ExpressionTemplateEngine& engine, const json& context, const json* overlay)
      : engine_(engine), context_(context), overlay_(overlay) {}

  // Stops at the first error. Text from earlier nodes is then still in `out`, and render_layered()
  // drops it.
  std::optional<EvalError> run(const CompiledTemplate& t, std::string& out) {
    for (const Node& node : t.nodes) {
      switch (node.kind) {
        case NodeKind::Text: out.append(node.text); break;
        case NodeKind::Print: {
          Value v;
          if (auto err = eval(*node.expr, v)) return err;
          append_template_value(out, v.get());
          break;
        }
        case NodeKind::Set: {
          Value v;
          if (auto err = eval(*node.expr, v)) return err;
          // take() copies a borrowed value before bind() touches the locals. That keeps {% set x =
          // x.y %} correct, where the new value lies inside the one being replaced.
          bind(node.text, std::move(v).take());
          break;
        }
      }
    }
    return std::nullopt;
  }

 private:
  void bind(const std::string& name, json value) {
    for (auto& [n, v] : locals_) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    // May move the other locals in memory, which would invalidate pointers from lookup(). Nothing
    // holds one here, as borrowed values are used up within their own node.
    locals_.emplace_back(name, std::move(value));
  }

  // The first match wins: names set by the template, then the overlay, then the context. A name
  // whose value is JSON null is found, so it is not treated as undefined.
  const json* lookup(const std::string& name) const {
    for (const auto& [n, v] : locals_) {
      if (n == name) return &v;
    }
    if (overlay_ != nullptr && overlay_->is_object()) {
      auto it = overlay_->find(name);
      if (it != overlay_->end()) return &*it;
    }
    if (context_.is_object()) {
      auto it = context_.find(name);
      if (it != context_.end()) return &*it;
    }
    return nullptr;
  }

  static std::optional<EvalError> undefined(const Expr& e) {
    return EvalError{Error::not_found(fmt::format("variable `{}` not found in context", e.display)), true};
  }
  static std::optional<EvalError> failure(std::string message) {
    return EvalError{Error::invalid_data(std::move(message)), false};
  }

  std::optional<EvalError> eval(const Expr& e, Value& out) {
    switch (e.kind) {
      case ExprKind::Literal: out = Value::borrow(e.literal); return std::nullopt;
      case ExprKind::Variable: {
        const json* v = lookup(e.name);
        if (v == nullptr) return undefined(e);
        out = Value::borrow(*v);
        return std::nullopt;
      }
      case ExprKind::Attribute: {
        Value base;
        if (auto err = eval(*e.base, base)) return err;
        const json& b = base.get();
        if (b.is_array() && !e.name.empty() && is_digit(e.name.front())) {
          // list.0 reads position 0, as list[0] does.
          std::size_t i = 0;
          auto [ptr, ec] = std::from_chars(e.name.data(), e.name.data() + e.name.size(), i);
          if (ec != std::errc() || ptr != e.name.data() + e.name.size() || i >= b.size()) {
            return failure(fmt::format("index {} is out of range for `{}` (length {})", e.name, e.base->display, b.size()));
          }
          // The std::move is only a cast and select() doesn't empty its argument, so `b`, which
          // refers into base, is still valid when the member is read.
          out = select(std::move(base), b[i]);
          return std::nullopt;
        }
        // Reading an attribute of an existing null or text is a type failure, which `default`
        // doesn't cover. A missing key below is undefined, which it does.
        if (!b.is_object()) {
          return failure(fmt::format("cannot read attribute `{}` of `{}`: it is {}, not an object", e.name,
                                     e.base->display, type_name(b)));
        }
        auto it = b.find(e.name);
        if (it == b.end()) return undefined(e);
        out = select(std::move(base), *it);
        return std::nullopt;
      }
      case ExprKind::Index: return eval_index(e, out);
      case ExprKind::Call: return eval_call(e, out);
      case ExprKind::Filter: return eval_filter(e, out);
      case ExprKind::Concat: {
        std::string joined;
        for (const auto& part : e.parts) {
          Value v;
          if (auto err = eval(*part, v)) return err;
          append_template_value(joined, v.get());
        }
        out = Value::own(std::move(joined));
        return std::nullopt;
      }
      case ExprKind::Negate: {
        Value v;
        if (auto err = eval(*e.base, v)) return err;
        const json& n = v.get();
        // The smallest signed integer is excluded because its negation doesn't fit in 64 bits and
        // would overflow.
        if (is_template_integer(n) && n.get<std::int64_t>() != std::numeric_limits<std::int64_t>::min()) {
          out = Value::own(-n.get<std::int64_t>());
        } else if (n.is_number_float()) {
          out = Value::own(-n.get<double>());
        } else {
          return failure(fmt::format("cannot negate `{}`: it is {}, not a number", e.base->display, type_name(n)));
        }
        return std::nullopt;
      }
    }
    // The switch handles the kinds listed in ExprKind; this return gives the function a result for
    // a value outside them.
    return failure("unknown expression");
  }

  // A member of `base`: borrowed when base is borrowed (it then lives in the
  // context, the tree or the locals), copied out when base owns its value.
  static Value select(Value&& base, const json& member) {
    if (base.borrowed()) return Value::borrow(member);
    return Value::own(member);
  }

  // An object takes a text key and a list an integer, with no conversion: "0" doesn't index a
  // list. A missing key counts as undefined, so `default` can replace it, but an index out of
  // range is a plain failure.
  std::optional<EvalError> eval_index(const Expr& e, Value& out) {
    Value base;
    if (auto err = eval(*e.base, base)) return err;
    Value key;
    if (auto err = eval(*e.key, key)) return err;
    const json& b = base.get();
    const json& k = key.get();
    if (b.is_object()) {
      if (!k.is_string()) {
        return failure(fmt::format("cannot index `{}` with {}: an object takes a text key", e.base->display, type_name(k)));
      }
      auto it = b.find(k.get_ref<const std::string&>());
      if (it == b.end()) return undefined(e);
      out = select(std::move(base), *it);
      return std::nullopt;
    }
    if (b.is_array()) {
      if (!is_template_integer(k)) {
        return failure(fmt::format("cannot index `{}` with {}: a list takes an integer index", e.base->display, type_name(k)));
      }
      const std::int64_t i = k.get<std::int64_t>();
      // The sign is tested first, so the cast sees no negative number. Negative indexes are errors
      // and don't count from the end: for a list of 3, 0 to 2 are valid.
      if (i < 0 || static_cast<std::uint64_t>(i) >= b.size()) {
        return failure(fmt::format("index {} is out of range for `{}` (length {})", i, e.base->display, b.size()));
      }
      out = select(std::move(base), b[static_cast<std::size_t>(i)]);
      return std::nullopt;
    }
    return failure(fmt::format("cannot index `{}`: it is {}, not a list or an object", e.base->display, type_name(b)));
  }

  // Evaluates in source order and stops at the first error. take() gives the callable its own
  // values, so borrowed arguments are copied. The parser has ensured unique names and at most one
  // positional argument.
  std::optional<EvalError> eval_args(const Expr& e, CallArgs& args) {
    for (const auto& [name, expr] : e.args) {
      Value v;
      if (auto err = eval(*expr, v)) return err;
      if (name.empty()) {
        args.positional.push_back(std::move(v).take());
      } else {
        args.named.emplace(name, std::move(v).take());
      }
    }
    return std::nullopt;
  }

  std::optional<EvalError> eval_call(const Expr& e, Value& out) {
    const TemplateFunction* fn = engine_.find_function(e.name);
    // Checked before the arguments are evaluated, so an unknown name is reported even if an
    // argument would fail as well. The flag is false, so `default` doesn't hide it.
    if (fn == nullptr) return failure(fmt::format("function `{}` not found", e.name));
    CallArgs args;
    if (auto err = eval_args(e, args)) return err;
    Result<json> r = (*fn)(args);
    // Keeps the kind of the function's error and attaches that error as the cause. The result
    // isn't marked undefined, whatever its kind, so a failing function isn't covered by `default`.
    if (!r) return EvalError{Error(r.error().kind(), fmt::format("function `{}` failed", e.name), r.error()), false};
    out = Value::own(std::move(r).value());
    return std::nullopt;
  }

  std::optional<EvalError> eval_filter(const Expr& e, Value& out) {
    const TemplateFilter* filter = engine_.find_filter(e.name);
    if (filter == nullptr) return failure(fmt::format("filter `{}` not found", e.name));
    Value input;
    // The flag may come from deep inside the input: with a missing, a.b.c | default("x") gets the
    // undefined error of a and goes on with null as input. Errors in the arguments of `default`
    // itself are returned below.
    if (auto err = eval(*e.base, input)) {
      // `default` exists to stand in for what is not there.
      if (!(err->undefined && e.name == "default")) return err;
      input = Value::own(nullptr);
    }
    CallArgs args;
    if (auto err = eval_args(e, args)) return err;
    // The input is passed by reference and not copied, so a filter over a large context value
    // costs no copy here.
    Result<json> r = (*filter)(input.get(), args);
    if (!r) return EvalError{Error(r.error().kind(), fmt::format("filter `{}` failed", e.name), r.error()), false};
    out = Value::own(std::move(r).value());
    return std::nullopt;
  }

  const ExpressionTemplateEngine& engine_;
  const json& context_;
  const json* overlay_;
  // A vector searched in order. bind() overwrites an existing name, so names stay unique.
  std::vector<std::pair<std::string, json>> locals_;
};

}  // namespace
}  // namespace tmpl

ExpressionTemplateEngine::ExpressionTemplateEngine(std::shared_ptr<Clock> clock) {
  register_standard_library(*this, std::move(clock));
}
// Defined here and not in the header because destroying the template map needs the complete
// CompiledTemplate, which the header only declares.
ExpressionTemplateEngine::~ExpressionTemplateEngine() = default;

// Parses into a fresh object and stores it only on success, so a failed compile leaves an earlier
// template of the same name in place.
Status ExpressionTemplateEngine::add_template(std::string name, std::string_view source) {
  auto compiled = std::make_unique<tmpl::CompiledTemplate>();
  tmpl::Parser parser(source);
  if (auto failure = parser.parse(*compiled)) {
    auto [line, column] = tmpl::line_column(source, failure->offset);
    return Error(ErrorKind::InvalidInput, fmt::format("failed to compile template `{}`", name),
                 Error::invalid_input(fmt::format("syntax error at line {}, column {}: {}", line, column, failure->what)));
  }
  templates_.insert_or_assign(std::move(name), std::move(compiled));
  return {};
}

bool ExpressionTemplateEngine::has_template(std::string_view name) const { return templates_.find(name) != templates_.end(); }

void ExpressionTemplateEngine::register_function(std::string name, TemplateFunction function) {
  // Replaces the callable in its map entry, so a pointer from find_function() would then see the
  // new one.
  functions_.insert_or_assign(std::move(name), std::move(function));
}

void ExpressionTemplateEngine::register_filter(std::string name, TemplateFilter filter) {
  filters_.insert_or_assign(std::move(name), std::move(filter));
}

const TemplateFunction* ExpressionTemplateEngine::find_function(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : &it->second;
}

const TemplateFilter* ExpressionTemplateEngine::find_filter(std::string_view name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : &it->second;
}

Result<std::string> ExpressionTemplateEngine::render(std::string_view name, const nlohmann::json& context) const {
  // Passes a null overlay, which render_layered() treats as no overlay because it isn't an object.
  return render_layered(name, context, nlohmann::json());
}

Result<std::string> ExpressionTemplateEngine::render_layered(std::string_view name, const nlohmann::json& context,
                                                             const nlohmann::json& overlay) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return Error::not_found(fmt::format("template `{}` not found", name));
  std::string out;
  // Literal text gives the known part of the size and the extra bytes leave some room for printed
  // values. The string still grows if they need more.
  out.reserve(it->second->text_size + 32);
  tmpl::Renderer renderer(*this, context, overlay.is_object() ? &overlay : nullptr);
  if (auto err = renderer.run(*it->second, out)) {
    // The outer error takes over the kind of the inner one, so callers can tell a missing variable
    // from bad data without walking the causes.
    return Error(err->error.kind(), fmt::format("failed to render template `{}`", name), std::move(err->error));
  }
  return out;
}

}  // namespace dravik
