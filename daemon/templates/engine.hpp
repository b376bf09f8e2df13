#pragma once
// A small text-template engine for configuration files.
//
//   {{ a.b }}                          prints a string verbatim, a number in decimal, a boolean
//   {{ list | join(sep=", ") }}        prints the elements of a list separated by the text
//   {% if a.b %} ... {% else %} ... {% endif %}
//   {% for x in list %} ... {{ x.c }} ... {% endfor %}
//
// Names are looked up in the enclosing loops' variables, innermost first, then in the context.
// In `if`, false, null, a missing name, "" and [] are false (and 0), anything else true.
// Printing or looping over a missing name is an error. Nothing is escaped and no tag trims the
// text around it: the output holds every byte outside the tags unchanged, so values must be
// checked before they are rendered.
#include "common/result.hpp"

#include <boost/json/fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::templates {

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  // Parses `text` and keeps it under `name` (replacing one of that name). The error describes
  // the first syntax fault with its line and column.
  hv::Result<void, std::string> add(std::string name, std::string_view text);

  // Renders the template `name` with `context` (a JSON object). The error describes the fault.
  hv::Result<std::string, std::string> render(std::string_view name, const boost::json::value& context) const;

  struct Template;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<const Template>>> templates_;
};

}  // namespace halvenord::templates
