#pragma once
// Which site's file a failed check of the host's web configuration is at fault. nginx and
// PHP-FPM check every installed file together and stop at the first they refuse: the file at
// fault is found by checking ever shorter runs of the files in the order the server loads them.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace dev_helper {

struct Culprit {
  std::size_t index = 0;  // of the file at fault, in the load order
  std::string verdict;    // the check's complaint once that file is loaded after those before it
};

// Of `count` files whose check together fails with `verdict`, the first whose addition to the
// ones before it makes the check fail: `check(n)` checks the first n files loaded in order and
// answers "" when it accepts them. None when even no file fails the check (the fault is no
// file's). Takes about log2(count) checks.
std::optional<Culprit> first_failing(std::size_t count, std::string verdict,
                                     const std::function<std::string(std::size_t)>& check);

// A check's complaint about the copies in `copies` (each named as its installed file) said of the
// installed files in `installed`.
std::string of_installed(std::string verdict, const std::filesystem::path& copies,
                         const std::filesystem::path& installed);

}  // namespace dev_helper
