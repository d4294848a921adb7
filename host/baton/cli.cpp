/*
 * Turns a subcommand's arguments into options and positionals, and renders its help from the same
 * CommandSyntax table. ParseCommand walks the arguments once, storing option values as text;
 * numbers are converted later, when a handler calls Number or OptionalNumber, so a bad number
 * surfaces as a UsageError from the handler, not from parsing. ParseNumber does that conversion
 * for both.
 */
#include "host/baton/cli.h"

#include <charconv>

namespace baton::cli {

namespace {

const OptionSyntax* FindOption(const CommandSyntax& syntax, std::string_view name) {
  for (const OptionSyntax& option : syntax.options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The answer affects just the closing note in Usage; ParseCommand accepts any text as a value.
bool TakesNumbers(const OptionSyntax& option) {
  for (std::string_view numeric : {"N", "ADDR", "SECONDS", "TYPE:LENGTH"}) {
    if (option.value_name == numeric) return true;
  }
  return false;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::optional<std::string> ParsedCommand::Value(std::string_view option) const {
  // The map's std::less<> lets find take a string_view without building a std::string.
  auto found = values_.find(option);
  if (found == values_.end()) return std::nullopt;
  // back() needs a non-empty vector, which holds because ParseCommand pushes a value into each
  // slot it creates.
  return found->second.back();
}

std::vector<std::string> ParsedCommand::Values(std::string_view option) const {
  auto found = values_.find(option);
  if (found == values_.end()) return {};
  return found->second;
}

uint64_t ParsedCommand::Number(std::string_view option, uint64_t fallback) const {
  return OptionalNumber(option).value_or(fallback);
}

std::optional<uint64_t> ParsedCommand::OptionalNumber(std::string_view option) const {
  std::optional<std::string> text = Value(option);
  if (!text) return std::nullopt;
  return ParseNumber(*text, "--" + std::string(option));
}

std::optional<ParsedCommand> ParseCommand(const CommandSyntax& syntax, const std::vector<std::string>& args) {
  ParsedCommand parsed;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // "-" alone is a file: standard input or output.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      parsed.positionals_.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Help wins over anything after it, including missing positionals, but a mistake earlier on
    // the line has already thrown.
    if (arg == "--help" || arg == "-h") return std::nullopt;
    if (arg[1] != '-') throw UsageError("unknown option " + std::string(arg) + " (see -h)");
    std::string_view name = arg.substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first '=', so --out=a=b stores "a=b" under "out".
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      inline_value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    const OptionSyntax* option = FindOption(syntax, name);
    if (option == nullptr) throw UsageError("unknown option --" + std::string(name) + " (see -h)");
    std::string value;
    if (option->value_name.empty()) {
      if (inline_value) throw UsageError("--" + std::string(name) + " takes no value");
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like: after an option that needs a value, even
      // "--" or "--help" is that value.
      value = args[++i];
    } else {
      throw UsageError("--" + std::string(name) + " needs a value (" + std::string(option->value_name) + ")");
    }
    // An empty slot means first occurrence. A flag stores an empty string, which is what makes Has
    // true and a second use an error.
    auto& slot = parsed.values_[std::string(name)];
    if (!slot.empty() && !option->repeatable) {
      throw UsageError("--" + std::string(name) + " given more than once");
    }
    slot.push_back(value);
  }
  if (parsed.positionals_.size() < syntax.positionals.size()) {
    // The count of given arguments indexes the first missing name: with {"IN", "OUT"} and one
    // argument, index 1 names OUT.
    throw UsageError("missing " + std::string(syntax.positionals[parsed.positionals_.size()]));
  }
  if (parsed.positionals_.size() > syntax.positionals.size()) {
    throw UsageError("unexpected argument " + Quoted(parsed.positionals_[syntax.positionals.size()]));
  }
  return parsed;
}

std::string Synopsis(const CommandSyntax& syntax) {
  return "usage: baton " + std::string(syntax.name) + " " + std::string(syntax.synopsis);
}

std::string Usage(const CommandSyntax& syntax) {
  std::string text = Synopsis(syntax) + "\n\n" + std::string(syntax.description) + "\n";
  text += "\noptions:\n";
  bool numbers = false;
  for (const OptionSyntax& option : syntax.options) {
    std::string left = "  --" + std::string(option.name);
    if (!option.value_name.empty()) left += " " + std::string(option.value_name);
    // Help starts at column 26: "  --raw ADDRESS" is 15 characters and gets 11 spaces. Longer
    // entries get two spaces instead.
    if (left.size() < 26) left.resize(26, ' ');
    else left += "  ";
    text += left + std::string(option.help) + "\n";
    numbers = numbers || TakesNumbers(option);
  }
  text += "  -h, --help              this text\n";
  if (numbers) text += "\nNumbers are decimal or 0x-hexadecimal.\n";
  return text;
}

uint64_t ParseNumber(std::string_view text, std::string_view what) {
  std::string_view digits = text;
  int base = 10;
  // A bare "0x" stays in base 10, stops at the x and is rejected below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
    base = 16;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars stops at the first character it can't use, so the end check rejects "12k". It runs
  // before the overflow check, so an overlong number with trailing junk is reported as not a
  // number.
  if (digits.empty() || error == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    throw UsageError(std::string(what) + ": " + Quoted(text) + " is not a number (decimal or 0x-hex)");
  }
  if (error == std::errc::result_out_of_range) {
    throw UsageError(std::string(what) + ": " + Quoted(text) + " does not fit in 64 bits");
  }
  return value;
}

}  // namespace baton::cli
