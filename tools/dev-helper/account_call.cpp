// A call's process (dev_helper/account_call.hpp): the root part that starts it and reads its
// reply, and the call mode it runs in.
#include "dev_helper/account_call.hpp"

#include "dev_helper/call.hpp"
#include "dev_helper/wire.hpp"
#include "helper_client/client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>

namespace dev_helper::account_call {

namespace {

namespace json = boost::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// The longest reply a call's process writes: a file of the file manager's largest size in its
// encoding, and its envelope.
constexpr std::size_t max_reply = max_request_line;

std::string terms_line(const Terms& t) {
  json::object o;
  o["entries"] = t.bounds.entries;
  o["bytes"] = t.bounds.bytes;
  o["depth"] = t.bounds.depth;
  o["name_bytes"] = t.bounds.name_bytes;
  o["sources"] = t.bounds.sources;
  o["streamed"] = t.streamed;
  o["trial"] = t.trial;
  o["payload"] = t.payload;
  return json::serialize(o);
}

std::optional<Terms> parse_terms(std::string_view line) {
  boost::system::error_code ec;
  const json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  const auto number = [&](const char* k) -> std::uint64_t {
    const auto* n = o.if_contains(k);
    return n && n->is_uint64() ? n->as_uint64() : (n && n->is_int64() ? static_cast<std::uint64_t>(n->as_int64()) : 0);
  };
  const auto flag = [&](const char* k) {
    const auto* b = o.if_contains(k);
    return b && b->is_bool() && b->as_bool();
  };
  Terms t;
  t.bounds = {number("entries"), number("bytes"), number("depth"), number("name_bytes"), number("sources")};
  t.streamed = flag("streamed");
  t.trial = static_cast<int>(number("trial"));
  t.payload = number("payload");
  return t;
}

// "SIGSEGV" for 11.
std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// The last line of what the process wrote on its standard error, for a failure's text.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto nl = text.rfind('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(text.substr(0, 512));
}

// The environment of a call's process: nothing of the helper's but a sanitized build's settings,
// with a crash left to the kernel (so that it shows as the signal it is).
std::vector<std::string> call_env() {
  std::vector<std::string> env;
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  if (sanitized) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                  "handle_segv=0:handle_sigbus=0:handle_abort=0:detect_leaks=0");
  }
  return env;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Hands the open file `fd` over the socket `sock`.
bool send_fd(int sock, int fd) {
  char byte = 'f';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == 1;
}

// The open file handed over `sock`, if there is one (read without waiting: the process ended).
Fd receive_fd(int sock) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return Fd{};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
      return Fd{fd};
    }
  }
  return Fd{};
}

// The verbs a call's process does, by domain.
DevHelper::Answer act(int home, const hc::Request& request, const Terms& terms) {
  switch (request.verb()) {
    case hc::Verb::FsReadDir:
    case hc::Verb::FsReadFile:
    case hc::Verb::FsWriteFile:
    case hc::Verb::FsDelete:
    case hc::Verb::FsRename:
    case hc::Verb::FsChmod:
    case hc::Verb::FsMkdir:
    case hc::Verb::FsSearch:
    case hc::Verb::FsCopy:
    case hc::Verb::FsExtract:
    case hc::Verb::FsCompress: return verbs::files_in_home(home, request, terms);
    case hc::Verb::WpExtract:
    case hc::Verb::WpWriteConfig:
    case hc::Verb::WpRunInstall: return verbs::deploys_in_home(home, request, terms);
    default: return DevHelper::Answer{std::nullopt, method_not_found, "not a verb of a call's process", {}};
  }
}

}  // namespace

DevHelper::Answer run(Call& call, int home, std::uint32_t uid, const hc::Request& request, Terms terms) {
  // A file to write goes as its bytes after the request (not encoded, nor decoded again).
  std::string_view payload;
  hc::RpcRequest sent{1, hc::Request{}};
  if (const auto* w = request.get_if<hc::req::FsWriteFile>()) {
    sent.request = hc::req::FsWriteFile{w->account_uid, w->account_home, w->rel_path, {}, w->mode};
    payload = std::string_view(reinterpret_cast<const char*>(w->bytes.data()), w->bytes.size());
    terms.payload = payload.size();
  } else {
    sent.request = request;
  }
  auto line = hc::encode_request(sent);
  if (!line) return bad_params(line.error());
  sent.request = hc::Request{};
  // The request goes in as a file of memory: the process reads it whatever its size, and no
  // thread of the helper waits to write it.
  Fd input(::memfd_create("account-call", MFD_CLOEXEC));
  if (input.get() < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
  if (!write_all(input.get(), terms_line(terms) + "\n") || !write_all(input.get(), *line + "\n") ||
      !write_all(input.get(), payload) || ::lseek(input.get(), 0, SEEK_SET) != 0)
    return fail(std::string("the call's request: ") + std::strerror(errno));
  line->clear();
  line->shrink_to_fit();
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fail(std::string("socketpair: ") + std::strerror(errno));
  Fd handed(pair[0]), handing(pair[1]);

  const auto deadline = hc::call_deadline(request);
  const auto& l = call.st.options.limits;
  runner::Program p;
  p.path = call.st.options.call_program;
  p.argv = {"halvenord-dev-helper", std::string(mode_argument)};
  p.env = call_env();
  p.stdin_fd = input.get();
  p.fds = {home, handing.get()};
  if (::geteuid() == 0) p.as = runner::Identity{uid, uid};
  // It starts nothing: the process group it leads is enough, and it is cheaper than a PID
  // namespace (whose first process would also be spared the signals of its own faults).
  p.own_pid_namespace = false;
  std::vector<runner::Program::Limit> limits{
      {RLIMIT_STACK, l.call_stack_bytes},
      {RLIMIT_NOFILE, l.call_open_files},
      {RLIMIT_FSIZE, std::max<std::uint64_t>(terms.bounds.bytes, std::uint64_t{64} << 20)},
      {RLIMIT_CPU, static_cast<std::uint64_t>(deadline.count()) + 1},
      {RLIMIT_CORE, 0},
  };
  // A sanitized build maps its shadow memory first: its address space is not bounded.
  if (!sanitized) limits.push_back({RLIMIT_AS, l.call_memory_bytes});
  p.confined = std::move(limits);
  runner::Bounds b;
  b.deadline = deadline;
  b.max_output = max_reply;
  auto outcome = call.st.runner.run(p, b);
  handing = Fd{};
  if (!outcome) return fail("the call's process could not start: " + outcome.error());
  if (outcome->timed_out) return fail("the call's process " + runner::timed_out_text(deadline));
  if (outcome->exit_code > 128) return fail("the call's process ended by signal " + signal_name(outcome->exit_code - 128));
  if (outcome->exit_code != 0)
    return fail("the call's process failed (exit code " + std::to_string(outcome->exit_code) +
                "): " + last_line(outcome->err));
  auto reply = hc::decode_response(outcome->out);
  outcome->out.clear();
  if (!reply) return fail("the call's process answered no reply: " + reply.error());
  if (auto* e = std::get_if<hc::RpcError>(&reply->outcome)) return DevHelper::Answer{std::nullopt, e->code, e->message, {}};
  auto& response = std::get<hc::Response>(reply->outcome);
  if (terms.streamed && response.get_if<hc::resp::FsFileRead>() != nullptr) {
    Fd file = receive_fd(handed.get());
    if (file.get() < 0) return fail("the call's process handed no file");
    return DevHelper::Answer{std::nullopt, 0, {}, std::move(file)};
  }
  return ok(std::move(response));
}

DevHelper::Answer hand_over(Call& call, const InHome& where, const hc::Request& request) {
  auto h = DH_TRY(call.open_home(where.home, where.uid));
  Turns::Held turn;
  if (where.changes) {
    home::AsAccount as(h.as);
    turn = DH_TURN(call.turns_in(h.fd, where.entries));
  }
  Terms terms{call.archive_bounds(where.uid), call.streamed};
  {
    auto held = call.records();
    if (auto trial = call.st.calls_to_try.find(where.uid); trial != call.st.calls_to_try.end()) {
      terms.trial = static_cast<int>(trial->second);
      call.st.calls_to_try.erase(trial);
    }
  }
  return run(call, h.fd.get(), where.uid, request, terms);
}

bool asked(int argc, char** argv) { return argc == 2 && argv[1] == mode_argument; }

int serve() {
  // A write past the file size limit fails with its error rather than ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  std::string input;
  std::array<char, 65536> buf{};
  for (;;) {
    const auto n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    input.append(buf.data(), static_cast<std::size_t>(n));
    if (input.size() > 2 * max_request_line) return 1;
  }
  const auto nl = input.find('\n');
  if (nl == std::string::npos) return 1;
  const auto terms = parse_terms(std::string_view(input).substr(0, nl));
  if (!terms) return 1;
  const auto end = input.find('\n', nl + 1);
  if (end == std::string::npos || input.size() - (end + 1) != terms->payload) return 1;
  auto decoded = decode_request(std::string_view(input).substr(nl + 1, end - (nl + 1)));
  if (decoded && terms->payload > 0) {
    if (auto* w = std::get_if<hc::req::FsWriteFile>(&decoded->request.variant()))
      w->bytes.assign(input.begin() + static_cast<std::ptrdiff_t>(end + 1), input.end());
  }
  std::string reply;
  if (!decoded) {
    reply = encode_error(0, decoded.error().code, decoded.error().message);
  } else {
    input.clear();
    input.shrink_to_fit();
    if (terms->trial == static_cast<int>(DevHelper::CallTrial::Crash)) ::raise(SIGSEGV);
    if (terms->trial == static_cast<int>(DevHelper::CallTrial::Stop)) ::raise(SIGSTOP);
    auto answer = act(3, decoded->request, *terms);
    if (auto* file = std::get_if<Fd>(&answer.streamed)) {
      if (!send_fd(4, file->get())) return 1;
      reply = encode_result(decoded->id, hc::resp::FsFileRead{{}, 0});
    } else if (answer.response) {
      reply = encode_result(decoded->id, *answer.response);
    } else {
      reply = encode_error(decoded->id, answer.code, answer.message);
    }
  }
  reply += '\n';
  if (!write_all(STDOUT_FILENO, reply)) return 1;
  // Nothing else to do: no destructor of the program runs.
  ::_exit(0);
}

}  // namespace dev_helper::account_call
