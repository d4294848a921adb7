// `baton hob`: a hand-off list dump, as `baton run --dump-list` writes it.
#include <string>
#include <vector>

#include "host/baton/commands.h"
#include "host/baton/files.h"
#include "host/baton/list_report.h"
#include "host/simulator/handoff_list.h"

namespace baton::cli {

namespace {

CommandSyntax HobSyntax() {
  return {"hob", "FILE [--json]",
          "Prints the hand-off list in the dump FILE: the PHIT fields and every record, walked by HobLength\n"
          "from the PHIT and checked against the dump's bounds.  The exit status is 1 for a malformed list.",
          {{"json", "", "print the list as JSON"}},
          {"FILE"}};
}

int Hob(const ParsedCommand& command) {
  const std::string path = InputName(command.Positional(0));
  const std::vector<uint8_t> file = ReadFile(command.Positional(0), uint64_t{1} << 30);
  std::string problem;
  const std::optional<sim::ListDump> dump = sim::ParseListDump(file, problem);
  if (!dump) throw InputError(path + ": " + problem);
  const sim::ListView list = sim::ReadList(dump->address, dump->bytes);
  const std::string malformed = list.problems.empty() ? "" : path + ": the list is malformed: " + list.problems.front();
  if (command.Has("json")) {
    if (!malformed.empty()) throw InputError(malformed, "", "", ListJson(list, {}));
    Print(SuccessJson(ListJson(list, {})));
    return 0;
  }
  Print("Hand-off list of " + path + "\n" + ListText(list, {}));
  if (!malformed.empty()) throw InputError(malformed);
  return 0;
}

}  // namespace

std::vector<Command> HobCommands() { return {{HobSyntax(), &Hob}}; }

}  // namespace baton::cli
