/*
 * Compiles small text templates and renders them against a JSON context. Adding a template cuts
 * its text into literal runs and tags, then a recursive parser builds a tree of text, print, if
 * and for nodes, so syntax faults surface there with a line and column. Rendering walks the stored
 * tree, resolves dotted names first among the loop variables and then in the context, and appends
 * to one output string. A failure at either stage comes back as a message, and a failed render
 * yields no partial text.
 */
#include "daemon/templates/engine.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>

namespace halvenord::templates {

namespace {

// ---- the parsed form ----

struct Path {
  // Holds at least one name once Lexer::path has built it; Scope::lookup relies on that when it
  // takes the front.
  std::vector<std::string> parts;
  std::string text() const { return fmt::format("{}", fmt::join(parts, ".")); }
};

// Declared ahead because If and For hold lists of nodes while Node holds If and For. std::vector
// may be named with a type that is still incomplete.
struct Node;
using Nodes = std::vector<Node>;

struct Text {
  std::string text;
};
struct Print {
  Path path;
  // Absent means print the value itself. An empty separator is still a join and runs the elements
  // together.
  std::optional<std::string> join_sep;
};
struct If {
  Path condition;
  Nodes then_nodes;
  Nodes else_nodes;
};
struct For {
  std::string var;
  Path list;
  Nodes body;
};

struct Node {
  std::variant<Text, Print, If, For> v;
};

// ---- parsing ----

struct Tag {
  enum class Kind { text, expr, stmt } kind = Kind::text;
  std::string body;  // text, or the tag's inside without its delimiters
  // Position of the tag's opening brace or the text's first byte, both counted from 1. Columns
  // count bytes, so a multi-byte character advances them by more than one.
  std::size_t line = 1;
  std::size_t column = 1;
};

std::string at(const Tag& t, std::string_view what) {
  return fmt::format("line {} column {}: {}", t.line, t.column, what);
}

// Splits the text into literal runs and tags.
hv::Result<std::vector<Tag>, std::string> scan(std::string_view src) {
  std::vector<Tag> out;
  std::size_t line = 1;
  // Offset of the first byte of the current line; a column is an offset minus this, plus 1.
  std::size_t line_start = 0;
  std::size_t i = 0;
  // Moves i and counts the line feeds it passes. Setting i directly would make the positions of
  // later tags wrong.
  const auto advance_to = [&](std::size_t to) {
    for (; i < to; ++i) {
      if (src[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
  };
  while (i < src.size()) {
    const auto open = src.find('{', i);
    std::size_t tag_at = std::string_view::npos;
    // A single brace is ordinary text, as configuration files are full of them. In "a { b {{x}}"
    // the brace at 2 is followed by a space and skipped, and the tag starts at 6, which leaves "a
    // { b " as literal text.
    for (auto p = open; p != std::string_view::npos && p + 1 < src.size(); p = src.find('{', p + 1)) {
      if (src[p + 1] == '{' || src[p + 1] == '%') {
        tag_at = p;
        break;
      }
    }
    if (tag_at == std::string_view::npos) {
      out.push_back({Tag::Kind::text, std::string(src.substr(i)), line, i - line_start + 1});
      break;
    }
    // Pushed before the advance, while line and line_start still describe where the text begins.
    if (tag_at > i) out.push_back({Tag::Kind::text, std::string(src.substr(i, tag_at - i)), line, i - line_start + 1});
    advance_to(tag_at);
    const bool expr = src[tag_at + 1] == '{';
    const std::string_view close = expr ? "}}" : "%}";
    Tag tag{expr ? Tag::Kind::expr : Tag::Kind::stmt, {}, line, tag_at - line_start + 1};
    // The first closing delimiter ends the tag, even inside a quoted separator. For "{{ x }}" it
    // is found at 5, and the body is the 3 bytes " x ".
    const auto end = src.find(close, tag_at + 2);
    if (end == std::string_view::npos) return std::unexpected(at(tag, "tag is not closed"));
    tag.body = std::string(src.substr(tag_at + 2, end - tag_at - 2));
    out.push_back(std::move(tag));
    advance_to(end + 2);
  }
  return out;
}

// A cursor over the inside of one tag.
struct Lexer {
  std::string_view s;
  std::size_t i = 0;

  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool done() {
    blanks();
    return i == s.size();
  }
  // Consumes c if it comes next after blanks. Otherwise the blanks alone are skipped, so the
  // caller can try something else.
  bool eat(char c) {
    blanks();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  std::optional<std::string> ident() {
    blanks();
    const auto start = i;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (i >= s.size() || !alpha(s[i])) return std::nullopt;
    while (i < s.size() && (alpha(s[i]) || (s[i] >= '0' && s[i] <= '9'))) ++i;
    return std::string(s.substr(start, i - start));
  }
  // Blanks may follow a dot but not precede it: "a. b" reads as a.b, while "a .b" stops after "a"
  // and fails the caller's done() test. A dot without a name after it fails the whole path.
  std::optional<Path> path() {
    Path p;
    auto first = ident();
    if (!first) return std::nullopt;
    p.parts.push_back(std::move(*first));
    while (i < s.size() && s[i] == '.') {
      ++i;
      auto next = ident();
      if (!next) return std::nullopt;
      p.parts.push_back(std::move(*next));
    }
    return p;
  }
  // A double-quoted string; \" and \\ stand for themselves.
  std::optional<std::string> string() {
    blanks();
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    std::string out;
    for (++i; i < s.size(); ++i) {
      if (s[i] == '"') {
        ++i;
        return out;
      }
      // Steps over the backslash so that the escaped character is appended and a quote does not
      // end the string. Before any other character the backslash stays, so \n gives a backslash
      // and an n, not a line feed.
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
      out += s[i];
    }
    return std::nullopt;
  }
};

// Accepts a path, optionally followed by one join filter. A second filter is left over and refused
// by the final done() test.
hv::Result<Print, std::string> parse_print(const Tag& tag) {
  Lexer lx{tag.body};
  auto path = lx.path();
  if (!path) return std::unexpected(at(tag, "expected a variable name"));
  Print print{std::move(*path), std::nullopt};
  if (lx.eat('|')) {
    auto filter = lx.ident();
    if (!filter || *filter != "join") return std::unexpected(at(tag, "unknown filter (only `join` exists)"));
    auto arg = (lx.eat('(') ? lx.ident() : std::nullopt);
    if (!arg || *arg != "sep" || !lx.eat('=')) return std::unexpected(at(tag, "expected join(sep=\"...\")"));
    auto sep = lx.string();
    if (!sep || !lx.eat(')')) return std::unexpected(at(tag, "expected join(sep=\"...\")"));
    print.join_sep = std::move(*sep);
  }
  if (!lx.done()) return std::unexpected(at(tag, "unexpected text after the expression"));
  return print;
}

// Nested blocks are parsed by recursion over the shared pos, so an outer block resumes right after
// the tag that closed the inner one. The tags must outlive the parser, which holds a reference to
// them.
struct Parser {
  const std::vector<Tag>& tags;
  std::size_t pos = 0;

  // Parses nodes up to one of `ends` (a statement keyword), which is consumed and returned;
  // at the top level (no ends) up to the end of the text.
  hv::Result<std::string, std::string> block(Nodes& out, std::initializer_list<std::string_view> ends,
                                             const Tag* opened_by) {
    while (pos < tags.size()) {
      const Tag& tag = tags[pos++];
      if (tag.kind == Tag::Kind::text) {
        // Text is kept byte for byte. A line feed after a statement tag therefore appears in the
        // output even though the tag itself prints nothing.
        out.push_back({Text{tag.body}});
        continue;
      }
      if (tag.kind == Tag::Kind::expr) {
        auto print = parse_print(tag);
        if (!print) return std::unexpected(std::move(print).error());
        out.push_back({std::move(*print)});
        continue;
      }
      Lexer lx{tag.body};
      auto keyword = lx.ident();
      if (!keyword) return std::unexpected(at(tag, "expected a statement"));
      // Tested before the known statements, so a closing keyword counts only for the innermost
      // open block. An "endif" inside a for, or at the top level, falls through to the
      // "unexpected" error.
      if (std::ranges::find(ends, *keyword) != ends.end()) {
        if (!lx.done()) return std::unexpected(at(tag, fmt::format("unexpected text after `{}`", *keyword)));
        return *keyword;
      }
      if (*keyword == "if") {
        auto cond = lx.path();
        if (!cond || !lx.done()) return std::unexpected(at(tag, "expected `if <name>`"));
        If node{std::move(*cond), {}, {}};
        // For "{% if a %}x{% else %}y{% endif %}" this call collects x and returns "else", and the
        // next collects y and returns "endif". Without an else, the first call returns "endif" and
        // else_nodes stays empty.
        auto end = block(node.then_nodes, {"else", "endif"}, &tag);
        if (!end) return end;
        if (*end == "else") {
          // Only "endif" ends this part, so a second "else" is an error.
          end = block(node.else_nodes, {"endif"}, &tag);
          if (!end) return end;
        }
        out.push_back({std::move(node)});
      } else if (*keyword == "for") {
        auto var = lx.ident();
        auto in = lx.ident();
        auto list = (var && in && *in == "in") ? lx.path() : std::nullopt;
        if (!list || !lx.done()) return std::unexpected(at(tag, "expected `for <name> in <name>`"));
        For node{std::move(*var), std::move(*list), {}};
        auto end = block(node.body, {"endfor"}, &tag);
        if (!end) return end;
        out.push_back({std::move(node)});
      } else {
        return std::unexpected(at(tag, fmt::format("unexpected `{}`", *keyword)));
      }
    }
    // The tags ran out inside a block. The message points at the opening tag, and for an if it
    // names "endif", since "else" is optional.
    if (opened_by != nullptr) {
      return std::unexpected(at(*opened_by, fmt::format("this block is not closed (expected `{}`)", *ends.begin() == "else" ? "endif" : *ends.begin())));
    }
    return std::string();
  }
};

// ---- rendering ----

struct Scope {
  const boost::json::value& root;
  // Loop variables, innermost last. The names are views into the For nodes and the values point
  // into the context, so both must outlive the scope.
  std::vector<std::pair<std::string_view, const boost::json::value*>> vars;

  const boost::json::value* lookup(const Path& path) const {
    const boost::json::value* v = nullptr;
    const auto& head = path.parts.front();
    // Searched from the back, so an inner loop's variable hides an outer one of the same name.
    for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
      if (it->first == head) {
        v = it->second;
        break;
      }
    }
    // The context is tried only if no loop variable has the first name. With a loop variable x
    // that lacks y, x.y is not found even if the context has an x with a y.
    if (v == nullptr) {
      const auto* obj = root.if_object();
      if (obj == nullptr) return nullptr;
      v = obj->if_contains(head);
    }
    for (std::size_t i = 1; v != nullptr && i < path.parts.size(); ++i) {
      const auto* obj = v->if_object();
      // A step into something that is not an object ends as not found, the same as a missing key.
      v = obj == nullptr ? nullptr : obj->if_contains(path.parts[i]);
    }
    return v;
  }
};

// A missing name counts as false, so a template can test for an optional value. An empty list is
// false but an empty object is true, and so are the strings "0" and "false".
bool truthy(const boost::json::value* v) {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return v->get_bool();
    case boost::json::kind::int64:
      return v->get_int64() != 0;
    case boost::json::kind::uint64:
      return v->get_uint64() != 0;
    case boost::json::kind::double_:
      return v->get_double() != 0;
    case boost::json::kind::string:
      return !v->get_string().empty();
    case boost::json::kind::array:
      return !v->get_array().empty();
    case boost::json::kind::object:
      return true;
  }
  return false;
}

hv::Result<void, std::string> print_scalar(std::string& out, const boost::json::value& v, const Path& path) {
  switch (v.kind()) {
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      return {};
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return {};
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return {};
    case boost::json::kind::double_:
      out += fmt::format("{}", v.get_double());
      return {};
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return {};
    default:
      // Null, lists and objects end here. Under join the path is that of the list, although the
      // fault lies in one of its elements.
      return std::unexpected(fmt::format("`{}` is not a text, number or boolean and cannot be printed", path.text()));
  }
}

hv::Result<void, std::string> render_nodes(const Nodes& nodes, Scope& scope, std::string& out) {
  for (const auto& node : nodes) {
    if (const auto* text = std::get_if<Text>(&node.v)) {
      out += text->text;
    } else if (const auto* print = std::get_if<Print>(&node.v)) {
      const auto* v = scope.lookup(print->path);
      // Unlike a condition, printing or looping over a missing name is an error, so a misspelt
      // name does not silently leave a gap.
      if (v == nullptr) return std::unexpected(fmt::format("variable `{}` not found in context", print->path.text()));
      if (!print->join_sep) {
        if (auto r = print_scalar(out, *v, print->path); !r) return r;
        continue;
      }
      const auto* list = v->if_array();
      if (list == nullptr) {
        return std::unexpected(fmt::format("filter `join` applied to `{}`, which is not a list", print->path.text()));
      }
      for (std::size_t i = 0; i < list->size(); ++i) {
        // Goes between elements only: "a" and "b" joined by ", " give "a, b", and an empty list
        // prints nothing.
        if (i > 0) out += *print->join_sep;
        if (auto r = print_scalar(out, (*list)[i], print->path); !r) return r;
      }
    } else if (const auto* branch = std::get_if<If>(&node.v)) {
      const auto& taken = truthy(scope.lookup(branch->condition)) ? branch->then_nodes : branch->else_nodes;
      if (auto r = render_nodes(taken, scope, out); !r) return r;
    } else {
      const auto& loop = std::get<For>(node.v);
      const auto* v = scope.lookup(loop.list);
      if (v == nullptr) return std::unexpected(fmt::format("variable `{}` not found in context", loop.list.text()));
      const auto* list = v->if_array();
      if (list == nullptr) return std::unexpected(fmt::format("`{}` is not a list and cannot be iterated", loop.list.text()));
      for (const auto& element : *list) {
        scope.vars.emplace_back(loop.var, &element);
        auto r = render_nodes(loop.body, scope, out);
        // Removed before the result is examined, so the scope is balanced on failure too and the
        // next element does not see this one.
        scope.vars.pop_back();
        if (!r) return r;
      }
    }
  }
  return {};
}

}  // namespace

// Defined ahead of the special members below because destroying a template needs its complete
// type.
struct Engine::Template {
  Nodes nodes;
};

Engine::Engine() = default;
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

// Parses into a fresh tree and touches templates_ only on success, so a faulty text leaves an
// earlier template of that name in place. The tree copies what it needs and does not refer to
// `text` afterwards.
hv::Result<void, std::string> Engine::add(std::string name, std::string_view text) {
  auto tags = scan(text);
  if (!tags) return std::unexpected(std::move(tags).error());
  auto parsed = std::make_unique<Template>();
  Parser parser{*tags};
  auto end = parser.block(parsed->nodes, {}, nullptr);
  if (!end) return std::unexpected(std::move(end).error());
  auto existing = std::ranges::find_if(templates_, [&](const auto& t) { return t.first == name; });
  if (existing != templates_.end()) {
    existing->second = std::move(parsed);
  } else {
    templates_.emplace_back(std::move(name), std::move(parsed));
  }
  return {};
}

// The scope and output are local to the call, and the context is read in place without a copy, so
// it must stay unchanged until this returns.
hv::Result<std::string, std::string> Engine::render(std::string_view name, const boost::json::value& context) const {
  auto found = std::ranges::find_if(templates_, [&](const auto& t) { return t.first == name; });
  if (found == templates_.end()) return std::unexpected(fmt::format("template '{}' not found", name));
  Scope scope{context, {}};
  std::string out;
  if (auto r = render_nodes(found->second->nodes, scope, out); !r) {
    return std::unexpected(fmt::format("failed to render '{}': {}", name, r.error()));
  }
  return out;
}

}  // namespace halvenord::templates
