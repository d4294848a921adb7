// `baton`: the hand-off simulator and the command-line tools around the
// driver's image loader and decompressor.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host/baton/commands.h"
#include "host/baton/files.h"
#include "host/baton/json.h"
#include "host/baton/version.h"

namespace baton::cli {

namespace {

// The order of the groups here is the order of the help text. Main keeps the returned vector for
// its whole run, because the command it picks is a pointer into it.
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
    // Pads the name to a fixed column: "run" becomes two spaces, the name and nine more spaces.
    // resize also cuts, so a name needs to be at most 11 characters long to keep a gap before the
    // synopsis.
    line.resize(14, ' ');
    text += line + std::string(command.syntax.synopsis) + "\n";
  }
  text += "\n`baton <command> -h` describes each one; `baton --version` names this build.\n";
  return text;
}

}  // namespace

// The result 0 stands for auto and is possible only with allow_auto. The match is on the exact
// text, so "04" throws; a UsageError that reaches Main becomes the usage exit status.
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
      // Newline and tab pass, since the reports are laid out with them; the other ASCII controls
      // appear as text, so ESC is shown as \x1B.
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
      // Both bytes are shown, so U+009B appears as \xC2\x9B; the increment on the next line
      // consumes the second one.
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

namespace {

// Where the command's own words go: see `KeepWordsApartFrom`.
FILE* words = stdout;

// Print and PrintError both end here, so the escaping happens in one place. No result is returned:
// a failed write to stdout is noticed at the end of main, through ferror.
void Write(FILE* stream, const std::string& text) {
  const std::string shown = Shown(text);
  std::fwrite(shown.data(), 1, shown.size(), stream);
}

// Looks at the raw arguments because the answer is needed before ParseCommand runs: if that
// throws, the failure still has to go out as JSON. What follows "--" is no option, and a command
// without a json option answers false even when given one.
bool AsksForJson(const CommandSyntax& syntax, const std::vector<std::string>& args) {
  bool has_json = false;
  for (const OptionSyntax& option : syntax.options) has_json = has_json || option.name == "json";
  if (!has_json) return false;
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

// The members of `found` behind those of `json`; a key `json` has already
// keeps its value, so that the document holds each key once.
void AppendMembers(Json& json, const Json& found) {
  // A Json that holds null has no members, so a failure without details adds nothing. The target
  // itself must be an object, since its members are dereferenced in the loop.
  const Json::Object* members = found.AsObject();
  if (members == nullptr) return;
  for (const auto& [key, value] : *members) {
    bool taken = false;
    for (const auto& [own, unused] : *json.AsObject()) taken = taken || own == key;
    if (!taken) json.Set(key, value);
  }
}

}  // namespace

std::string FailureJson(int exit_status, const std::string& message, const Json& found, const std::string& status,
                        const std::string& error_code) {
  Json json = Json::MakeObject();
  // These go in before the found members, so a "message" or "ok" among those cannot replace them.
  json.Set("ok", false).Set("exit_status", exit_status).Set("message", message);
  if (!status.empty()) json.Set("status", status);
  if (!error_code.empty()) json.Set("error_code", error_code);
  AppendMembers(json, found);
  return json.Render() + "\n";
}

std::string SuccessJson(const Json& found) {
  Json json = Json::MakeObject();
  json.Set("ok", true);
  AppendMembers(json, found);
  return json.Render() + "\n";
}

// Belongs before the command's first Print, as text already written is not moved. Once one output
// is standard output, the words go to stderr for the rest of the process, which keeps them out of
// the data; a later call does not set them back.
void KeepWordsApartFrom(const std::vector<std::string>& outputs) {
  for (const std::string& output : outputs) {
    if (!output.empty() && IsStandardOutput(output)) words = stderr;
  }
}

void Print(const std::string& text) { Write(words, text); }

void PrintError(const std::string& line) { Write(stderr, line + "\n"); }

int Main(const std::vector<std::string>& args) {
  const std::vector<Command> commands = AllCommands();
  if (args.empty()) {
    Write(stderr, Overview(commands));
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    Print(Overview(commands));
    return 0;
  }
  if (args[0] == "--version" || args[0] == "-V") {
    Print("baton " + std::string(BuildVersion()) + "\n");
    return 0;
  }
  const Command* chosen = nullptr;
  for (const Command& command : commands) {
    if (command.syntax.name == args[0]) chosen = &command;
  }
  if (chosen == nullptr) {
    PrintError("baton: unknown command \"" + args[0] + "\" (see baton --help)");
    return kExitUsage;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const bool json = AsksForJson(chosen->syntax, rest);
  try {
    std::optional<ParsedCommand> parsed = ParseCommand(chosen->syntax, rest);
    // An empty result is a request for help, not an error: the usage goes out as ordinary words
    // and the status is 0.
    if (!parsed) {
      Print(Usage(chosen->syntax));
      return 0;
    }
    return chosen->run(*parsed);
  } catch (const UsageError& error) {
    // With JSON asked for, the failure goes out twice: as a document through Print, and as a plain
    // line on stderr.
    if (json) Print(FailureJson(kExitUsage, error.what()));
    PrintError("baton " + args[0] + ": " + error.what());
    PrintError(Synopsis(chosen->syntax));
    return kExitUsage;
  } catch (const InputError& error) {
    if (json) Print(FailureJson(kExitFailure, error.what(), error.details, error.status, error.error_code));
    PrintError("baton " + args[0] + ": " + error.what());
    return kExitFailure;
  } catch (const std::exception& error) {
    if (json) Print(FailureJson(kExitFailure, error.what()));
    PrintError("baton " + args[0] + ": " + error.what());
    return kExitFailure;
  }
}

}  // namespace baton::cli

int main(int argc, char** argv) {
  // Leaves out the program name, so that args[0] in Main is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = baton::cli::Main(args);
  // The report is the command's result: when any of it could not be written
  // (a full disk), the command has failed, whatever it found.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    baton::cli::PrintError("baton: cannot write standard output");
    // A status that already tells of a failure is kept; only 0 is replaced.
    return status != 0 ? status : baton::cli::kExitFailure;
  }
  return status;
}
