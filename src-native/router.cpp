/*
 * Keeps the command table and carries each page call through it: exact-name lookup, argument
 * decoding in the order of the command's list, then the body. The body runs inline or on the
 * runtime's pools according to the command's kind. Every handled call goes through one shared
 * OnceReply, so whichever path answers first wins, and a dropped task still answers.
 */
#include "src-native/router.h"

#include <atomic>
#include <exception>
#include <stdexcept>

#include "core/text.h"
#include "src-native/runtime.h"

namespace tavo {
namespace {

std::string invalid_args(const std::string& key, const std::string& cmd,
                         const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

Result<std::any> decode_one(const ArgSpec& spec, const json& v) {
  // Turns each typed reader's result into a Result<std::any>, so Args can hold mixed types by
  // position.
  auto wrap = [](auto r) -> Result<std::any> {
    if (!r) return Err{r.error()};
    return std::any(std::move(r.value()));
  };
  switch (spec.type) {
    case ArgType::Text:
      return wrap(read_string(v));
    case ArgType::Count:
      return wrap(read_u32(v));
    case ArgType::Flag:
      return wrap(read_bool(v));
    case ArgType::OptText:
      return wrap(read_opt_string(v));
    case ArgType::Record:
      // A Record spec without a decoder fails as an argument error instead of being called.
      if (!spec.decode) return Err{"no decoder for record"};
      return spec.decode(v);
  }
  return Err{"unknown argument type"};
}

// Runs the body; a throwing body still answers, with a text instead of a value.
CmdResult run_body(const Command& cmd, const Args& args) {
  try {
    return cmd.body(args);
  } catch (...) {
    auto what = exception_text(std::current_exception(), "unknown error");
    // When the command has a join_error, that text is the answer instead of the exception's text.
    if (!cmd.join_error.empty()) return CmdResult::fail(cmd.join_error);
    return CmdResult::fail("命令执行失败：" + what);
  }
}

// Guarantees one answer even if the reply is dropped unanswered.
class OnceReply {
 public:
  explicit OnceReply(Reply r) : reply_(std::move(r)) {}
  void operator()(CmdResult r) {
    // exchange makes the first call win even when two threads answer at once; later answers are
    // dropped.
    if (!done_.exchange(true)) reply_(std::move(r));
  }
  ~OnceReply() {
    // Runs when the last shared copy is released unanswered, for example a task the pool destroyed
    // without running it.
    if (!done_.exchange(true)) reply_(CmdResult::fail("命令执行失败：没有结果"));
  }

 private:
  Reply reply_;
  std::atomic<bool> done_{false};
};

}  // namespace

CommandTable& CommandTable::global() {
  // Never destroyed, so commands stay valid for tasks still running at exit; being a
  // function-local static, it exists before the first TAVO_COMMAND row in any file adds to it.
  static auto* t = new CommandTable();
  return *t;
}

void CommandTable::add(Command c) {
  auto name = c.name;
  // A duplicate name throws; from a TAVO_COMMAND row this happens during static initialisation,
  // where an uncaught exception ends the program.
  if (!commands_.emplace(name, std::move(c)).second)
    throw std::logic_error("command registered twice: " + name);
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  // Names come out sorted, in the map's key order.
  for (const auto& [k, _] : commands_) out.push_back(k);
  return out;
}

Result<Args> decode_args(const Command& cmd, const json& args) {
  static const json kNull;
  Args out;
  for (const auto& spec : cmd.args) {
    const json* v = nullptr;
    // Arguments that are not a JSON object count as having every key missing.
    if (args.is_object()) {
      auto it = args.find(spec.key);
      if (it != args.end()) v = &*it;
    }
    if (!v) {
      // Only OptText may be absent, and it is then decoded from a JSON null; a missing required
      // key gives, for command c and key k, "invalid args `k` for command `c`: command c missing
      // required key k".
      if (spec.type != ArgType::OptText)
        return Err{invalid_args(spec.key, cmd.name,
                                "command " + cmd.name + " missing required key " + spec.key)};
      v = &kNull;
    }
    auto r = decode_one(spec, *v);
    if (!r) return Err{invalid_args(spec.key, cmd.name, r.error())};
    out.v_.push_back(std::move(r.value()));
  }
  return out;
}

std::string not_found_text(const std::string& name) {
  return "Command " + clip_text(name) + " not found";
}

bool command_router(const CommandTable& table, const std::string& name, const json& args,
                    Reply reply) {
  const Command* cmd = table.find(name);
  if (!cmd) return false;
  auto once = std::make_shared<OnceReply>(std::move(reply));

  // Inline commands decode and run on the caller's thread, so the reply has been given before this
  // returns.
  if (cmd->kind == CmdKind::Inline) {
    auto decoded = decode_args(*cmd, args);
    if (!decoded)
      (*once)(CmdResult::fail(decoded.error()));
    else
      (*once)(run_body(*cmd, decoded.value()));
    return true;
  }

  // cmd is kept as a pointer, so the table must outlive the task; args is captured by value.
  bool started = runtime::spawn([cmd, args, once] {
    auto decoded = decode_args(*cmd, args);
    if (!decoded) return (*once)(CmdResult::fail(decoded.error()));
    if (cmd->kind == CmdKind::Task) return (*once)(run_body(*cmd, decoded.value()));
    // Pool task: the blocking part runs on the blocking pool; this task need
    // not wait for it, the reply travels with the job.
    auto a = std::make_shared<Args>(std::move(decoded.value()));
    if (!runtime::spawn_blocking([cmd, a, once] { (*once)(run_body(*cmd, *a)); }))
      (*once)(CmdResult::fail(runtime::kNoThreadText));
  });
  // The local once is still alive here, so the no-thread text is the answer rather than the
  // destructor's.
  if (!started) (*once)(CmdResult::fail(runtime::kNoThreadText));
  return true;
}

void route_call(const std::string& name, const json& args, Reply reply) {
  // command_router consumes its Reply even when it answers false, so the reply lives in a shared
  // holder that route_call can still use to report the unknown name.
  auto shared = std::make_shared<Reply>(std::move(reply));
  if (!command_router(CommandTable::global(), name, args,
                      [shared](CmdResult r) { (*shared)(std::move(r)); }))
    (*shared)(CmdResult::fail(not_found_text(name)));
}

}  // namespace tavo
