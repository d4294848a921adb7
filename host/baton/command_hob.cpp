// `baton hob`: a hand-off list, from a dump that `baton run --dump-list`
// writes or from the list's own bytes.
#include <string>
#include <vector>

#include "host/baton/commands.h"
#include "host/baton/files.h"
#include "host/baton/list_report.h"
#include "host/simulator/handoff_list.h"

namespace baton::cli {

namespace {

CommandSyntax HobSyntax() {
  return {"hob", "FILE [--raw ADDRESS] [--json]",
          "Prints the hand-off list in FILE: the PHIT fields and every record, walked by HobLength from the PHIT\n"
          "and checked against the file's bounds.  FILE is a dump that `baton run --dump-list` writes, or with\n"
          "--raw the list's own bytes from the PHIT on, as they lay in memory at ADDRESS (the address the PHIT's\n"
          "pointers are relative to).  FILE may be - for standard input.  The exit status is 1 for a malformed\n"
          "list.",
          {{"raw", "ADDRESS", "FILE holds the list's bytes, which lay at ADDRESS"}, {"json", "", "print the list as JSON"}},
          {"FILE"}};
}

// Both input forms end up as a ListDump, an address plus bytes, so everything from ReadList on is
// shared. Positional(0) exists because HobSyntax declares FILE and ParseCommand enforces the
// count.
int Hob(const ParsedCommand& command) {
  const std::string path = InputName(command.Positional(0));
  // Converted before the file is read, so a malformed address fails without consuming standard
  // input.
  const std::optional<uint64_t> raw_address = command.OptionalNumber("raw");
  std::vector<uint8_t> file = ReadFile(command.Positional(0), uint64_t{1} << 30);
  std::optional<sim::ListDump> dump;
  if (raw_address) {
    // Raw bytes carry no address of their own, so the option supplies it.
    dump = sim::ListDump{*raw_address, std::move(file)};
  } else {
    std::string problem;
    dump = sim::ParseListDump(file, problem);
    if (!dump) throw InputError(path + ": " + problem + "; for a list's own bytes, give --raw ADDRESS");
  }
  const sim::ListView list = sim::ReadList(dump->address, dump->bytes);
  // Empty text stands for a well-formed list; otherwise the first problem found is quoted.
  const std::string malformed = list.problems.empty() ? "" : path + ": the list is malformed: " + list.problems.front();
  if (command.Has("json")) {
    // The list travels as the error's details instead of being printed here, which keeps the
    // output to one JSON document.
    if (!malformed.empty()) throw InputError(malformed, "", "", ListJson(list, {}));
    Print(SuccessJson(ListJson(list, {})));
    return 0;
  }
  // Text mode prints before it throws, so the records that were read are shown even for a
  // malformed list.
  Print("Hand-off list of " + path + "\n" + ListText(list, {}));
  if (!malformed.empty()) throw InputError(malformed);
  return 0;
}

}  // namespace

std::vector<Command> HobCommands() { return {{HobSyntax(), &Hob}}; }

}  // namespace baton::cli
