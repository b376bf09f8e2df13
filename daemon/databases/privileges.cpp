/*
 * Translates between privilege values and SQL keywords through one constant table that serves both
 * directions. A value finds its keyword by position, a keyword finds its value by a scan, and the
 * list functions apply these lookups entry by entry.
 */
#include "daemon/databases/privileges.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace halvenord::databases {

namespace {

using P = MariadbPrivilege;

// In the order of the enumeration.
constexpr std::array<std::pair<P, std::string_view>, 18> table{{
    {P::Select, "SELECT"},
    {P::Insert, "INSERT"},
    {P::Update, "UPDATE"},
    {P::Delete, "DELETE"},
    {P::Create, "CREATE"},
    {P::Drop, "DROP"},
    {P::Alter, "ALTER"},
    {P::Index, "INDEX"},
    {P::CreateTmpTables, "CREATE TEMPORARY TABLES"},
    {P::LockTables, "LOCK TABLES"},
    {P::CreateView, "CREATE VIEW"},
    {P::ShowView, "SHOW VIEW"},
    {P::Trigger, "TRIGGER"},
    {P::Execute, "EXECUTE"},
    {P::CreateRoutine, "CREATE ROUTINE"},
    {P::AlterRoutine, "ALTER ROUTINE"},
    {P::Event, "EVENT"},
    {P::References, "REFERENCES"},
}};

}  // namespace

std::string_view sql_keyword(MariadbPrivilege privilege) {
  // The value itself is the row index, so the enumeration must count from 0 in table order; a
  // moved enumerator would yield another privilege's keyword, and one beyond the 18 rows would
  // read outside the table.
  return table[static_cast<std::size_t>(privilege)].second;
}

std::optional<MariadbPrivilege> parse_privilege_keyword(std::string_view keyword) {
  for (const auto& [privilege, text] : table) {
    if (text == keyword) return privilege;
  }
  return std::nullopt;
}

hv::Result<std::vector<MariadbPrivilege>, std::string> parse_privileges(const std::vector<std::string>& keywords) {
  if (keywords.empty()) return std::unexpected(std::string("privilege list is empty"));
  std::vector<MariadbPrivilege> out;
  out.reserve(keywords.size());
  for (const auto& keyword : keywords) {
    auto privilege = parse_privilege_keyword(keyword);
    // One bad entry discards the whole list: SELECT, SUPER gives an error naming SUPER, not a list
    // holding SELECT.
    if (!privilege) return std::unexpected("unknown/forbidden privilege: " + keyword);
    out.push_back(*privilege);
  }
  return out;
}

std::vector<MariadbPrivilege> read_stored_privileges(const std::vector<std::string>& keywords) {
  std::vector<MariadbPrivilege> out;
  out.reserve(keywords.size());
  for (const auto& keyword : keywords) {
    // The result may be shorter than the input or empty, so positions in the two lists need not
    // match.
    if (auto privilege = parse_privilege_keyword(keyword)) out.push_back(*privilege);
  }
  return out;
}

std::vector<std::string> privilege_keywords(const std::vector<MariadbPrivilege>& privileges) {
  std::vector<std::string> out;
  out.reserve(privileges.size());
  // emplace_back is needed because a std::string is built from a string_view only explicitly.
  for (auto privilege : privileges) out.emplace_back(sql_keyword(privilege));
  return out;
}

}  // namespace halvenord::databases
