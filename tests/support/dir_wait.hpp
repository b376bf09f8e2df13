#pragma once
// Waiting on what appears in a directory, without looking at the clock between looks: a
// condition is checked at once and then again each time the kernel tells of a change in the
// directory (inotify), so a test follows what another process does there in the order it
// happens, whatever the machine's load.
//
//   wait_in_dir(dir, [&] { return fs::exists(dir / "ready"); }, 60s, child_pid)
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace hv::test {

enum class Waited { held, ended, timed_out };

// Waits until `holds()` is true, checking it once and again after each entry of `dir` is
// created, written and closed, moved in, modified or has its attributes changed. `ended` when
// the process `pid` (if given) ends first (and `holds()` is still false then); `timed_out` after
// `limit`, a bound for a test that would otherwise hang.
Waited wait_in_dir(const std::filesystem::path& dir, const std::function<bool()>& holds,
                   std::chrono::milliseconds limit, std::optional<pid_t> pid = std::nullopt);

}  // namespace hv::test
