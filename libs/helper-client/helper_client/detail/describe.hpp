/*
 * Turns the Boost.Describe metadata of the protocol types into what generic code needs: type tests
 * for choosing a branch at compile time, a walk over a record's public members, and translation
 * between enumerators and names. Wire names are derived from the enumerators through snake_case,
 * once per enumeration, into a table indexed by enumerator value. Encoding by index and
 * enum_from_wire share that table, so the two directions cannot disagree.
 */
#pragma once
// Shared compile-time helpers over the described protocol types (used by the codec, the
// renderings and the development helper).
#include "helper_client/protocol.hpp"

#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace helper_client::detail {

// This and the tests below match the exact type only: a const or reference-qualified T gives
// false, so strip qualifiers first.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_secret : std::false_type {};
template <class T>
struct is_secret<Secret<T>> : std::true_type {};

template <class T>
inline constexpr bool is_described_enum_v =
    std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;
// A described struct without members, such as req::Ping, is a record too.
template <class T>
inline constexpr bool is_record_v =
    std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

// Calls f(name, member) for each described member of obj, in declaration order.
template <class T, class F>
void for_each_member(T& obj, F&& f) {
  using Ds = boost::describe::describe_members<std::remove_const_t<T>, boost::describe::mod_public>;
  // The descriptors are looked up for the type without const, while obj keeps its own, so f gets
  // const members from a const record.
  boost::mp11::mp_for_each<Ds>([&](auto D) { f(std::string_view(D.name), obj.*D.pointer); });
}

template <class T>
constexpr std::size_t member_count() {
  return boost::mp11::mp_size<
      boost::describe::describe_members<T, boost::describe::mod_public>>::value;
}

// "CreateTmpTables" -> "create_tmp_tables"
std::string snake_case(std::string_view pascal);

// Wire names of a described enumeration, by enumerator value (enumerators are 0..n-1).
template <class E>
const std::vector<std::string>& enum_wire_names() {
  // Built on first use and kept until the program ends, so views into these strings stay valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
        [&](auto D) { out.push_back(snake_case(D.name)); });
    return out;
  }();
  return names;
}

template <class E>
std::string_view enum_diag_name(E v) {
  // A value that matches no enumerator gives "?".
  return boost::describe::enum_to_string(v, "?");
}

template <class E>
std::optional<E> enum_from_wire(std::string_view wire) {
  const auto& names = enum_wire_names<E>();
  // The position found is the enumerator's value: "dir" is at 1 and gives FsEntryKind::Dir.
  // Matching is exact, including case.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == wire) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Type names of the nested records (for renderings).
template <class T>
constexpr std::string_view record_name() {
  // The final assertion depends on T, so it fires only when an unlisted type is asked for; a new
  // nested record needs its branch here.
  if constexpr (std::is_same_v<T, QuotaSpec>) return "QuotaSpec";
  else if constexpr (std::is_same_v<T, ResourceLimits>) return "ResourceLimits";
  else if constexpr (std::is_same_v<T, FirewallScope>) return "FirewallScope";
  else if constexpr (std::is_same_v<T, AuthorizedKeyLine>) return "AuthorizedKeyLine";
  else if constexpr (std::is_same_v<T, CronEntry>) return "CronEntry";
  else if constexpr (std::is_same_v<T, SshdAccount>) return "SshdAccount";
  else if constexpr (std::is_same_v<T, SshAuthorizedKey>) return "SshAuthorizedKey";
  else if constexpr (std::is_same_v<T, ResticArgs>) return "ResticArgs";
  else if constexpr (std::is_same_v<T, FsEntry>) return "FsEntry";
  else if constexpr (std::is_same_v<T, FsDirListing>) return "FsDirListing";
  else if constexpr (std::is_same_v<T, UserQuotaUsage>) return "UserQuotaUsage";
  else if constexpr (std::is_same_v<T, ServiceStatusReport>) return "ServiceStatusReport";
  else static_assert(sizeof(T) == 0, "record without a name");
}

}  // namespace helper_client::detail
