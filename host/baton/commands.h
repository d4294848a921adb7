// The subcommands of `baton`.  Each one parses nothing itself: `main`
// checks the command line against its `CommandSyntax` and hands over the
// result.  A command returns its exit status (0 only when everything it
// checked held) and throws UsageError or InputError for the one-line
// messages of bad input.
#pragma once

#include <string>
#include <vector>

#include "host/baton/cli.h"
#include "host/baton/json.h"

namespace baton::cli {

struct Command {
  CommandSyntax syntax;
  int (*run)(const ParsedCommand& command);
};

std::vector<Command> RunCommands();     // run
std::vector<Command> ImageCommands();   // inspect, load, rebase, te
std::vector<Command> StreamCommands();  // compress, decompress, info
std::vector<Command> HobCommands();     // hob

// 4 or 5 from "4" or "5"; 0 for "auto" when `allow_auto`.
int ParseVariant(const std::string& text, bool allow_auto);

// The command's own words (reports, summaries, JSON) go to standard
// output, unless one of `outputs` leads there: then they go to standard
// error, so that data and words never share a stream.  A command that
// writes files names them here before it prints anything; an empty name
// (an option not given) is passed over.
void KeepWordsApartFrom(const std::vector<std::string>& outputs);

// The document of a --json command that succeeded: "ok": true, then the
// members of `found`.  One that fails throws an InputError carrying what
// it found; `main` then writes `FailureJson`: "ok": false, the exit
// status, the message, the status and error_code when a service gave
// them, and the members of `found`.
std::string SuccessJson(const Json& found);
std::string FailureJson(int exit_status, const std::string& message, const Json& found = Json(),
                        const std::string& status = "", const std::string& error_code = "");

// Write `text` where the command's words go, and an error line to standard
// error.
// Names and paths in them come from files and may hold any byte: control
// characters other than newline and tab, C1 controls (U+0080 to U+009F, and
// the lone bytes 0x80 to 0x9F) included, are shown as \xNN, so that an
// image's name cannot send escape sequences to the terminal.
void Print(const std::string& text);
void PrintError(const std::string& line);

}  // namespace baton::cli
