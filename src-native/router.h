// The command router: one table of page commands (name, kind, arguments,
// body). Modules add their rows with TAVO_COMMAND at static-initialisation
// time; the router matches names exactly, decodes arguments in table order
// and answers every call exactly once.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jsonx.h"
#include "core/result.h"

namespace tavo {

// A command's answer: a JSON value, or an error text. The value keeps the
// order in which keys were added, so records answer in field order; generic
// objects converted from `json` come in byte order of their keys.
struct CmdResult {
  bool ok = true;
  ordered_json value;
  std::string error;

  static CmdResult of(ordered_json v) { return {true, std::move(v), {}}; }
  static CmdResult fail(std::string text) { return {false, ordered_json(), std::move(text)}; }
  static CmdResult null() { return {true, ordered_json(), {}}; }
};

// Answers the page's call; the router calls it exactly once per handled call.
using Reply = std::function<void(CmdResult)>;

enum class CmdKind { Inline, Task, PoolTask };

enum class ArgType { Text, Count, Flag, OptText, Record };

// Decodes a record argument; the error is the reason quoted in the
// "invalid args" text.
using RecordDecoder = std::function<Result<std::any>(const json&)>;

struct ArgSpec {
  std::string key;
  ArgType type = ArgType::Text;
  RecordDecoder decode;  // ArgType::Record only
};

// Decoded arguments, by position in the command's argument list.
class Args {
 public:
  const std::string& text(std::size_t i) const {
    return std::any_cast<const std::string&>(v_.at(i));
  }
  uint32_t count(std::size_t i) const { return std::any_cast<uint32_t>(v_.at(i)); }
  bool flag(std::size_t i) const { return std::any_cast<bool>(v_.at(i)); }
  const std::optional<std::string>& opt_text(std::size_t i) const {
    return std::any_cast<const std::optional<std::string>&>(v_.at(i));
  }
  template <class T>
  const T& record(std::size_t i) const {
    return std::any_cast<const T&>(v_.at(i));
  }

  std::vector<std::any> v_;
};

using Body = std::function<CmdResult(const Args&)>;

struct Command {
  std::string name;
  CmdKind kind = CmdKind::Task;
  std::vector<ArgSpec> args;
  Body body;
  // Pool tasks: the answer when the blocking job fails without an answer.
  std::string join_error;
};

class CommandTable {
 public:
  // The program's table, filled by TAVO_COMMAND rows.
  static CommandTable& global();

  void add(Command c);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

struct CommandRow {
  explicit CommandRow(Command c) { CommandTable::global().add(std::move(c)); }
};

#define TAVO_CAT2(a, b) a##b
#define TAVO_CAT(a, b) TAVO_CAT2(a, b)
// Adds a row to the global command table: TAVO_COMMAND({"name", CmdKind::Task, {...}, body});
#define TAVO_COMMAND(...)                                     \
  static const ::tavo::CommandRow TAVO_CAT(tavo_command_row_, \
                                           __COUNTER__){::tavo::Command __VA_ARGS__};

// Decodes `args` against the command's list: the error is the whole
// "invalid args `{}` for command `{}`: {}" text.
Result<Args> decode_args(const Command& cmd, const json& args);

// Routes one page call. Answers false, leaving `reply` uncalled, when the name
// is not in the table; otherwise the call is answered exactly once (an inline
// command before this returns, a task later from the runtime).
bool command_router(const CommandTable& table, const std::string& name, const json& args,
                    Reply reply);

// The shell's text for a name the router did not take.
std::string not_found_text(const std::string& name);

// Routes through the global table and answers an unknown name itself.
void route_call(const std::string& name, const json& args, Reply reply);

}  // namespace tavo
