// The template engine: what it prints, what counts as false, loops, and the faults it reports.
#include "daemon/templates/engine.hpp"

#include "common/json.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using halvenord::templates::Engine;

// Turns a case's JSON text into the engine's context. Malformed JSON throws, so gtest fails the
// case with an exception, and a typing slip in a context can't pass for an expected fault in the
// Refuses cases.
boost::json::value ctx(std::string_view json) {
  auto v = hv::json::parse(json);
  if (!v) throw std::runtime_error("bad test context");
  return *v;
}

// Takes one template through both stages on an Engine of its own, so no template carries over from
// case to case. The context is parsed only after the template was accepted.
hv::Result<std::string, std::string> render(std::string_view text, std::string_view context) {
  Engine e;
  // The prefix marks a fault found while parsing. Render errors pass through unchanged, so an
  // expected message can tell the two stages apart.
  if (auto added = e.add("t", text); !added) return std::unexpected("parse: " + added.error());
  return e.render("t", ctx(context));
}

// The name becomes part of the gtest test name, so it must be unique in its list and hold only
// letters, digits or underscores.
struct Case {
  const char* name;
  const char* text;
  const char* context;
  const char* expected;
};

// Empty fixture that only carries the parameter. Its name prefixes the tests and ties them to
// their list of cases.
class Renders : public testing::TestWithParam<Case> {};

// Compares the whole output, so a stray blank or line break fails the case.
TEST_P(Renders, Output) {
  const auto& c = GetParam();
  auto out = render(c.text, c.context);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, c.expected);
}

// Text "0" and an empty record count as true, while empty text and an empty list count as false. A
// loop variable hides a context name only inside its loop: with s = "o" and l = ["i"] the loop
// prints i and the text after it prints o, giving "io".
INSTANTIATE_TEST_SUITE_P(
    Engine, Renders,
    testing::Values(
        Case{"TextVerbatim", "a {{ s }} b", R"({"s":"x;\n{}\"$<&'"})", "a x;\n{}\"$<&' b"},
        Case{"NumbersAndBooleans", "{{ n }} {{ u }} {{ b }}", R"({"n":-5,"u":20000,"b":true})", "-5 20000 true"},
        Case{"DottedMember", "{{ tls.cert_path }}", R"({"tls":{"cert_path":"/c.pem"}})", "/c.pem"},
        Case{"JoinWithSeparator", "[{{ l | join(sep=\" \") }}]", R"({"l":["a","b","c"]})", "[a b c]"},
        Case{"JoinOfEmptyList", "[{{ l | join(sep=\"|\") }}]", R"({"l":[]})", "[]"},
        Case{"JoinOfNumbers", "{{ l | join(sep=\",\") }}", R"({"l":[1,2]})", "1,2"},
        Case{"TrueIsTrue", "{% if v %}y{% else %}n{% endif %}", R"({"v":true})", "y"},
        Case{"RecordIsTrue", "{% if v %}y{% else %}n{% endif %}", R"({"v":{}})", "y"},
        Case{"TextIsTrue", "{% if v %}y{% else %}n{% endif %}", R"({"v":"0"})", "y"},
        Case{"FalseIsFalse", "{% if v %}y{% else %}n{% endif %}", R"({"v":false})", "n"},
        Case{"NullIsFalse", "{% if v %}y{% else %}n{% endif %}", R"({"v":null})", "n"},
        Case{"AbsentIsFalse", "{% if v.w %}y{% else %}n{% endif %}", R"({})", "n"},
        Case{"EmptyTextIsFalse", "{% if v %}y{% else %}n{% endif %}", R"({"v":""})", "n"},
        Case{"EmptyListIsFalse", "{% if v %}y{% else %}n{% endif %}", R"({"v":[]})", "n"},
        Case{"IfWithoutElse", "<{% if v %}y{% endif %}>", R"({"v":false})", "<>"},
        Case{"LoopInOrder", "{% for x in l %}{{ x.k }};{% endfor %}", R"({"l":[{"k":1},{"k":2},{"k":3}]})", "1;2;3;"},
        Case{"NestedLoopSeesOuterNames",
             "{% for a in l %}{% for b in a.m %}{{ a.k }}{{ b }}{{ top }} {% endfor %}{% endfor %}",
             R"({"top":"!","l":[{"k":"x","m":[1,2]},{"k":"y","m":[3]}]})", "x1! x2! y3! "},
        Case{"LoopVariableShadowsContext", "{% for s in l %}{{ s }}{% endfor %}{{ s }}", R"({"s":"o","l":["i"]})",
             "io"},
        Case{"NoTrimmingAroundTags", "  {% if v %}\n  a\n  {% endif %}\n", R"({"v":true})", "  \n  a\n  \n"},
        Case{"BracesThatAreNotTags", "server {\n}\n{ {x} }", R"({})", "server {\n}\n{ {x} }"}),
    [](const auto& info) { return info.param.name; });

// The message is only a fragment, so a case pins the part that matters to it and leaves the rest
// of the wording open.
struct Fault {
  const char* name;
  const char* text;
  const char* context;
  const char* message;  // contained in the error
};

class Refuses : public testing::TestWithParam<Fault> {};

// Covers parse and render faults alike, since render returns both as error text.
TEST_P(Refuses, WithItsDescription) {
  const auto& c = GetParam();
  auto out = render(c.text, c.context);
  // If the template renders after all, its output is printed to show what was accepted.
  ASSERT_FALSE(out) << "rendered: " << *out;
  EXPECT_NE(out.error().find(c.message), std::string::npos) << out.error();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Refuses,
    testing::Values(
        Fault{"MissingVariable", "a {{ nope }}", "{}", "failed to render 't': variable `nope` not found in context"},
        Fault{"MissingMember", "{{ tls.cert_path }}", R"({"tls":null})", "variable `tls.cert_path` not found"},
        Fault{"LoopOverMissingList", "{% for x in nope %}{% endfor %}", "{}", "variable `nope` not found"},
        Fault{"LoopOverText", "{% for x in s %}{% endfor %}", R"({"s":"ab"})", "`s` is not a list"},
        Fault{"JoinOfText", "{{ s | join(sep=\",\") }}", R"({"s":"ab"})", "filter `join` applied to `s`"},
        Fault{"PrintRecord", "{{ r }}", R"({"r":{}})", "cannot be printed"},
        Fault{"PrintNull", "{{ r }}", R"({"r":null})", "cannot be printed"},
        Fault{"UnclosedTag", "a\n  {{ x ", "{}", "parse: line 2 column 3: tag is not closed"},
        Fault{"UnknownFilter", "{{ x | upper }}", "{}", "unknown filter"},
        Fault{"EndifWithoutIf", "{% endif %}", "{}", "unexpected `endif`"},
        Fault{"UnclosedIf", "{% if x %}a", "{}", "line 1 column 1: this block is not closed (expected `endif`)"},
        Fault{"UnclosedFor", "{% for x in l %}a", "{}", "(expected `endfor`)"},
        Fault{"ForWithoutIn", "{% for x l %}{% endfor %}", "{}", "expected `for <name> in <name>`"},
        Fault{"UnknownStatement", "{% include \"x\" %}", "{}", "unexpected `include`"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
