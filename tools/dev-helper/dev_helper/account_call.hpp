#pragma once
// A call's process: every act in a home is done by a process that is nothing but the account it
// acts for (private to the library).
//
// The root part checks the call, takes its turns and opens the home; then it starts this helper's
// own program again in its call mode, through the runner (dev_helper/runner.hpp), so that before
// the call's process runs any of its code it has:
//   - no supplementary groups, and the account's real, effective and saved group and user ids;
//   - no capability (the bounding set emptied, nothing inheritable or ambient) and no_new_privs;
//   - its own limits: stack, open files, file size, address space, CPU time;
//   - every signal at its default and none blocked, and the parent-death signal, so that it dies
//     with the helper (a process group of its own: it starts nothing).
// It is given the request on its standard input, the home on descriptor 3, and (for a file read
// as a stream) a socket on descriptor 4 to hand the open file back. It opens everything beneath
// the home itself, with the account's rights, does the verb and writes one reply line on its
// standard output, which the root part reads up to a bound. A call whose process crashes, hangs
// past the call's deadline or overflows its stack fails with a text that says so, and nothing
// else does.
#include "dev_helper/archive.hpp"
#include "dev_helper/dev_helper.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace dev_helper {

struct Call;

namespace account_call {

// What the root part decided for the call besides the request.
struct Terms {
  archive::Bounds bounds;
  bool streamed = false;  // a file read answers with the open file
  int trial = 0;          // tests: DevHelper::CallTrial, done before it acts
  std::uint64_t payload = 0;  // the bytes of a file to write, sent after the request as they are
};

// Answers `request` in a process that is only the account `uid`, in the home open on `home`.
DevHelper::Answer run(Call& call, int home, std::uint32_t uid, const hc::Request& request, Terms terms);

// A verb in a home, from its root part to its answer: the home opened (made when missing), the
// turns of a verb that changes entries taken (the home's, shared, and every repository's on the
// way to `entries`, looked up as the account), then the request run by the account's process.
struct InHome {
  hc::Path home;
  std::uint32_t uid = 0;
  bool changes = false;
  std::vector<std::string_view> entries = {};
};
DevHelper::Answer hand_over(Call& call, const InHome& where, const hc::Request& request);

// The argument that starts the helper's program in its call mode.
inline constexpr std::string_view mode_argument = "--account-call";
// Whether the program was started in its call mode; a program that embeds the helper (its own
// main, a test's or a benchmark's) asks first thing in its main, and then returns serve().
bool asked(int argc, char** argv);
// The call mode: reads the terms and the request, acts, writes the reply; its exit status.
int serve();

}  // namespace account_call
}  // namespace dev_helper
