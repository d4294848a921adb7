// `baton`: the hand-off simulator and the command-line tools around the
// driver's image loader and decompressor.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host/baton/commands.h"
#include "host/baton/json.h"

namespace baton::cli {

namespace {

std::vector<Command> AllCommands() {
  std::vector<Command> all;
  for (auto group : {RunCommands, ImageCommands, StreamCommands, HobCommands}) {
    for (Command& command : group()) all.push_back(std::move(command));
  }
  return all;
}

std::string Overview(const std::vector<Command>& commands) {
  std::string text =
      "usage: baton <command> [arguments]\n\n"
      "Runs the driver image as the DXE core would, and looks into images and compressed streams.\n\n"
      "commands:\n";
  for (const Command& command : commands) {
    std::string line = "  " + std::string(command.syntax.name);
    line.resize(14, ' ');
    text += line + std::string(command.syntax.synopsis) + "\n";
  }
  text += "\n`baton <command> --help` describes each one.\n";
  return text;
}

}  // namespace

int ParseVariant(const std::string& text, bool allow_auto) {
  if (text == "4") return 4;
  if (text == "5") return 5;
  if (allow_auto && text == "auto") return 0;
  throw UsageError("--variant: \"" + text + "\" is not a variant (4 or 5" + (allow_auto ? ", or auto)" : ")"));
}

namespace {

void AppendByteEscape(std::string& shown, unsigned char c) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
  shown += escaped;
}

// C1 controls count as control characters too: a terminal obeys U+009B
// (two bytes in UTF-8) and, in an 8-bit character set, the lone byte 0x9B
// as it obeys ESC [.
std::string Shown(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
        AppendByteEscape(shown, c);
      } else {
        shown += static_cast<char>(c);
      }
      continue;
    }
    const size_t length = Utf8SequenceAt(text, at);
    if (length == 0) {
      // A byte that starts no sequence: a control in an 8-bit character set below 0xA0.
      if (c < 0xA0) AppendByteEscape(shown, c);
      else shown += static_cast<char>(c);
    } else if (IsC1Control(text, at)) {
      AppendByteEscape(shown, c);
      AppendByteEscape(shown, static_cast<unsigned char>(text[++at]));
    } else {
      shown.append(text, at, length);
      at += length - 1;
    }
  }
  return shown;
}

}  // namespace

void Print(const std::string& text) {
  const std::string shown = Shown(text);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
}

void PrintError(const std::string& line) {
  const std::string shown = Shown(line) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stderr);
}

int Main(const std::vector<std::string>& args) {
  const std::vector<Command> commands = AllCommands();
  if (args.empty() || args[0] == "--help" || args[0] == "help") {
    Print(Overview(commands));
    return args.empty() ? kExitUsage : 0;
  }
  const Command* chosen = nullptr;
  for (const Command& command : commands) {
    if (command.syntax.name == args[0]) chosen = &command;
  }
  if (chosen == nullptr) {
    PrintError("baton: unknown command \"" + args[0] + "\" (see baton --help)");
    return kExitUsage;
  }
  try {
    std::optional<ParsedCommand> parsed = ParseCommand(chosen->syntax, {args.begin() + 1, args.end()});
    if (!parsed) {
      Print(Usage(chosen->syntax));
      return 0;
    }
    return chosen->run(*parsed);
  } catch (const UsageError& error) {
    PrintError("baton " + args[0] + ": " + error.what());
    return kExitUsage;
  } catch (const std::exception& error) {
    PrintError("baton " + args[0] + ": " + error.what());
    return kExitFailure;
  }
}

}  // namespace baton::cli

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = baton::cli::Main(args);
  // The report is the command's result: when any of it could not be written
  // (a full disk), the command has failed, whatever it found.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    baton::cli::PrintError("baton: cannot write standard output");
    return status != 0 ? status : baton::cli::kExitFailure;
  }
  return status;
}
