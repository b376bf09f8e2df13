/*
 * Supplies the shared pool for blocking work, the limit on waiting for child jobs, and the tagging
 * and text rendering of journal steps. A step's JSON object carries its variant name under "kind";
 * describe_step_json turns that tag into the heading and renders the other members after it. Only
 * the pool is kept between calls.
 */
#include "daemon/jobs/kind_handler.hpp"

#include "common/json.hpp"
#include "daemon/ids.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace halvenord::jobs {

hv::OffloadPool& blocking_pool() {
  // Never destroyed: a process that ends does not wait for blocking work under way.
  static auto* pool = new hv::OffloadPool(4);
  return *pool;
}

std::chrono::milliseconds child_wait_limit(const AppState& state) {
  return state.child_job_wait ? *state.child_job_wait : std::chrono::minutes(10);
}

void insert_kind_tag(boost::json::object& obj, std::string_view variant_name) {
  ids::put_sorted(obj, "kind", boost::json::value(boost::json::string_view(variant_name.data(), variant_name.size())));
}

namespace {

// Drops each underscore and raises the character after it, so "quota_applied" gives
// "QuotaApplied"; repeated underscores act as one.
std::string pascal_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char matters because toupper is undefined for negative char values
    // other than EOF.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

std::string render_value(const boost::json::value& v) {
  if (v.is_string()) {
    const auto& s = v.get_string();
    return hv::json::debug_quote(std::string_view(s.data(), s.size()));
  }
  return hv::json::to_string(v);
}

}  // namespace

std::string describe_step_json(const boost::json::value& step) {
  if (!step.is_object()) return render_value(step);
  const auto& obj = step.get_object();
  std::string out;
  if (auto* tag = obj.if_contains("kind"); tag && tag->is_string()) {
    const auto& s = tag->get_string();
    out = pascal_case(std::string_view(s.data(), s.size()));
  } else {
    // Also reached when "kind" exists but is not a string.
    out = "Step";
  }
  // Members in byte order of their keys, however the object was filled.
  std::vector<const boost::json::key_value_pair*> members;
  // The pointers refer into `step`, which outlives them, so no member is copied.
  for (const auto& member : obj) {
    if (member.key() != "kind") members.push_back(&member);
  }
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  bool first = true;
  for (const auto* member : members) {
    // The opening brace waits for a first member: {"kind":"x","b":2,"a":1} gives X { a: 1, b: 2 },
    // while a tag alone gives X.
    out += first ? " { " : ", ";
    first = false;
    out.append(member->key().data(), member->key().size());
    out += ": ";
    out += render_value(member->value());
  }
  if (!first) out += " }";
  return out;
}

}  // namespace halvenord::jobs
