/*
 * Finds by bisection which file of an ordered list makes a check fail, and rewrites the paths in a
 * verdict from the checked copies to the installed files.
 */
#include "dev_helper/site_fault.hpp"

namespace dev_helper {

std::optional<Culprit> first_failing(std::size_t count, std::string verdict,
                                     const std::function<std::string(std::size_t)>& check) {
  if (count == 0) return std::nullopt;
  // The first `accepted` files pass, the first `refused` fail (with `verdict`).
  std::size_t accepted = 0;
  std::size_t refused = count;
  while (refused - accepted > 1) {
    // With 8 files and index 5 at fault, check(4) passes, check(6) fails and check(5) passes,
    // giving refused - 1 = 5.
    const std::size_t mid = accepted + (refused - accepted) / 2;
    std::string v = check(mid);
    if (v.empty()) {
      accepted = mid;
    } else {
      refused = mid;
      verdict = std::move(v);
    }
  }
  // No prefix has passed yet, so the empty one is tried: if that fails too, no file is to blame.
  if (accepted == 0 && !check(0).empty()) return std::nullopt;
  return Culprit{refused - 1, std::move(verdict)};
}

std::string of_installed(std::string verdict, const std::filesystem::path& copies,
                         const std::filesystem::path& installed) {
  const std::string from = copies.string();
  const std::string to = installed.string();
  // The search resumes after the inserted text, so a `to` containing `from` cannot loop forever.
  for (auto at = verdict.find(from); at != std::string::npos; at = verdict.find(from, at + to.size()))
    verdict.replace(at, from.size(), to);
  return verdict;
}

}  // namespace dev_helper
