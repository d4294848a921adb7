// Command-line plumbing shared by every subcommand of `baton`.
//
// A subcommand declares its options and positional arguments in a
// `CommandSyntax`; `ParseCommand` checks argv against it.  Every mistake a
// person can make becomes a `UsageError` (exit status 2) or an `InputError`
// (exit status 1) carrying one line of text; `main` prints it as
// "baton <command>: <text>" on standard error.  Nothing here prints.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/baton/json.h"

namespace baton::cli {

// A malformed command line: unknown option, missing value, bad number.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line was well formed but its input is not usable: a missing
// file, a file that is not an image, a check that did not hold.  Where a
// service's answer explains the refusal, `status` and `error_code` name it,
// and `details` holds what the command found before (a JSON object), so
// that a --json command can still give one whole document.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
  InputError(const std::string& message, std::string status_name, std::string error_code_name = "",
             Json found = Json())
      : std::runtime_error(message),
        status(std::move(status_name)),
        error_code(std::move(error_code_name)),
        details(std::move(found)) {}
  std::string status;
  std::string error_code;
  Json details;
};

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct OptionSyntax {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag; N, ADDR, SECONDS and TYPE:LENGTH are numbers
  std::string_view help;
  bool repeatable = false;
};

struct CommandSyntax {
  std::string_view name;
  std::string_view synopsis;     // the arguments after "baton <name>"
  std::string_view description;  // one paragraph
  std::vector<OptionSyntax> options;
  std::vector<std::string_view> positionals;  // names, all required
};

class ParsedCommand {
 public:
  bool Has(std::string_view option) const { return values_.count(std::string(option)) != 0; }
  // The value of an option given once (the last one when repeated).
  std::optional<std::string> Value(std::string_view option) const;
  std::vector<std::string> Values(std::string_view option) const;
  const std::string& Positional(size_t index) const { return positionals_.at(index); }
  size_t PositionalCount() const { return positionals_.size(); }

  // The option's value as a number, or `fallback` when it is absent.
  uint64_t Number(std::string_view option, uint64_t fallback) const;
  std::optional<uint64_t> OptionalNumber(std::string_view option) const;

 private:
  friend std::optional<ParsedCommand> ParseCommand(const CommandSyntax&, const std::vector<std::string>&);
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::vector<std::string> positionals_;
};

// Parses the arguments that follow the subcommand's name.  Returns nothing
// when -h or --help was asked for (the caller prints `Usage`).  "-" alone
// is an argument (standard input or output), "--" ends the options.
std::optional<ParsedCommand> ParseCommand(const CommandSyntax& syntax, const std::vector<std::string>& args);

// The help text of one subcommand, and its first line alone.
std::string Usage(const CommandSyntax& syntax);
std::string Synopsis(const CommandSyntax& syntax);

// Decimal or 0x-hexadecimal, without sign, the whole text, no overflow.
// `what` names the value in the error message.
uint64_t ParseNumber(std::string_view text, std::string_view what);

}  // namespace baton::cli
