// The subcommands of `baton`.  Each one parses nothing itself: `main`
// checks the command line against its `CommandSyntax` and hands over the
// result.  A command returns its exit status (0 only when everything it
// checked held) and throws UsageError or InputError for the one-line
// messages of bad input.
#pragma once

#include <string>
#include <vector>

#include "host/baton/cli.h"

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

// Writes `text` to standard output.
void Print(const std::string& text);

}  // namespace baton::cli
