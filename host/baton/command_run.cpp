// `baton run`: the hand-off simulator on the real driver image.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/baton/builtin_image.h"
#include "host/baton/commands.h"
#include "host/baton/files.h"
#include "host/baton/json.h"
#include "host/baton/list_report.h"
#include "host/baton/watched_run.h"
#include "host/compressor/compressor.h"
#include "host/simulator/guid.h"
#include "host/simulator/names.h"
#include "host/simulator/simulation.h"

namespace baton::cli {

namespace {

using sim::Hex;

// 64 << 20 is 67108864 bytes, or 64 MiB. ParseOptions accepts exactly that many and refuses one
// more. Its message spells out "64 MiB" by hand, so a new limit has to change there too.
constexpr uint64_t kLargestFreeMemory = uint64_t{64} << 20;
// The records given for the list: few enough that the list, with the seven
// the driver appends and its end-of-list record, stays within the records
// a reader walks, and no more bytes than the free memory may have, as the
// run keeps several copies of the list.
constexpr uint64_t kMostGivenRecords = sim::kMostRecords - 8;
// Applied to the sum of the records, not to one of them. A --record can take up to 65528 bytes, so
// by bytes alone 1024 of the longest fit (67100672) and a 1025th would pass the limit.
constexpr uint64_t kLargestGivenRecords = kLargestFreeMemory;
// The refusal in ParseOptions says "1 to 16" in plain text, so the two have to change together.
constexpr uint64_t kMostEntryRuns = 16;
// In seconds, so one hour. The refusal in ParseOptions repeats the number as text.
constexpr uint64_t kLongestTimeLimit = 3600;

// The option names given here are the keys that ChooseImage, ParseOptions and Run look up as
// strings, so a name changed here has to change there. The trailing `true` goes with the two
// options that may be repeated, which ParseOptions reads through Values. The defaults in the help
// (4096, 1, 10) are copies of the fallbacks passed to Number. The empty braces at the end stand
// where other commands list their operands; this one has none.
CommandSyntax RunSyntax() {
  return {
      "run",
      "[--driver FILE] [--image FILE] [--variant 4|5] [--free-bytes N] [--preexisting GUID]... "
      "[--record TYPE:LENGTH]... [--entry-runs N] [--dump-list FILE] [--time-limit SECONDS] [--json]",
      "Loads the driver image with the host build of the image loader into memory of its own, builds a hand-off\n"
      "list, calls DriverEntry on it (emulating its port writes), then acts as the DXE core: finds the seven\n"
      "records by GUID, checks every table, and walks a typical use through the published tables only:\n"
      "GetInfo and Decompress of both variants on a compressed image, InspectImage, LoadImage at a second\n"
      "address, RelocateImage with a fixup log, a SaveContext/ResumeContext round trip, FlushCache,\n"
      "UnloadImage, ReportStatus and a refused MachineRelocate.  Prints what it saw and a verdict; the exit\n"
      "status is 0 only when every check held.",
      {
          {"driver", "FILE", "the driver image to run (default: the one installed beside this command, or the one "
                             "its build made)"},
          {"image", "FILE", "the image the consumer decompresses and loads: a PE or TE file (compressed here) or a compressed stream"},
          {"variant", "4|5", "only this variant: of the built-in streams, for compressing FILE, or FILE's own"},
          {"free-bytes", "N", "free memory behind the list's end (default 4096)"},
          {"preexisting", "GUID", "put a GUID record (value 0) in the list first; a registry-format GUID or one of "
                                  "the seven names, e.g. ImageLoaderTableGuid",
           true},
          {"record", "TYPE:LENGTH", "put a record of another type in the list first", true},
          {"entry-runs", "N", "call DriverEntry N times on the same list (default 1)"},
          {"dump-list", "FILE", "write the final list for `baton hob`"},
          {"time-limit", "SECONDS", "abandon a call into the image after this long (default 10)"},
          {"json", "", "print the report as JSON"},
      },
      {}};
}

// An installed `baton` (bin/baton) runs the driver installed beside it
// (share/baton/baton.efi); the one in a build folder runs that build's.
std::string DefaultDriver() {
  // readlink writes no terminating zero and cuts a long path without an error, so the buffer has a
  // fixed size and the returned length alone says how much of it is path.
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  // A length of -1 means the link could not be read. A length equal to the buffer's may be a path
  // that was cut, so it is rejected too, and both cases fall through to the build's driver.
  if (length > 0 && static_cast<size_t>(length) < self.size()) {
    self.resize(static_cast<size_t>(length));
    // The slash is kept: "/usr/bin/baton" gives "/usr/bin/" before the macro is appended, so the
    // macro has to be a path relative to the command's own folder.
    const std::string installed = self.substr(0, self.find_last_of('/') + 1) + BATON_INSTALLED_DRIVER;
    if (::access(installed.c_str(), R_OK) == 0) return installed;
  }
  // This path is not tested for existence here; ParseOptions goes on to read it like one given
  // with --driver.
  return BATON_DEFAULT_DRIVER;
}

// Decides by signature alone: "MZ" opens a PE file with its DOS header, "VZ" a TE file, and "PE"
// with two zero bytes a PE header with no DOS part. The size is tested before each index, so an
// empty or one-byte file gives false and ChooseImage then takes it for a compressed stream.
bool LooksLikeImage(const std::vector<uint8_t>& file) {
  if (file.size() >= 2 && ((file[0] == 'M' && file[1] == 'Z') || (file[0] == 'V' && file[1] == 'Z'))) return true;
  return file.size() >= 4 && file[0] == 'P' && file[1] == 'E' && file[2] == 0 && file[3] == 0;
}

// The size limit comes from the stream header, whose decompressed size is a 32-bit field. A
// variant other than 4 selects the 5-bit one, so callers must pass 4 or 5 and never the 0 that
// ChooseImage uses for "not named".
std::vector<uint8_t> Compressed(const std::vector<uint8_t>& file, int variant, const std::string& path) {
  if (file.size() >= (uint64_t{1} << 32)) throw InputError(path + ": too large to compress (4 GiB or more)");
  compressor::Options options;
  options.variant = variant == 4 ? compressor::Variant::kFourBit : compressor::Variant::kFiveBit;
  return compressor::Compress(file, options);
}

// Builds the consumer's image from one of three sources: the built-in application, an image file
// compressed here, or a file taken to be a stream already. The last case has no uncompressed
// bytes, so `original` stays unset there.
sim::ConsumerImage ChooseImage(const ParsedCommand& command) {
  const int variant = command.Has("variant") ? ParseVariant(*command.Value("variant"), false) : 0;
  // With --variant 5 the list is {5}; without the option it is {4, 5}, and one stream is made for
  // each.
  std::vector<int> variants = variant == 0 ? std::vector<int>{4, 5} : std::vector<int>{variant};
  sim::ConsumerImage image;
  if (!command.Has("image")) {
    const std::span<const uint8_t> builtin = BuiltinImage();
    image.origin = std::string("the built-in test application ") + kBuiltinImageName;
    image.original.emplace(builtin.begin(), builtin.end());
    // Set for the built-in application alone; an image from --image leaves this field at its
    // default.
    image.run_entry = true;
    // The built-in streams are ready made, so nothing is compressed on this path. The last member
    // of each entry is `required`, which the JSON report prints.
    for (int v : variants) {
      const std::span<const uint8_t> stream = BuiltinStream(v);
      image.streams.push_back({v, {stream.begin(), stream.end()}, true});
    }
    return image;
  }
  const std::string path = *command.Value("image");
  std::vector<uint8_t> file = ReadFile(path);
  image.origin = path;
  if (LooksLikeImage(file)) {
    // The streams have to be made before the next line moves `file` away; in the other order
    // Compressed would be handed a moved-from vector.
    for (int v : variants) image.streams.push_back({v, Compressed(file, v, path), true});
    image.original = std::move(file);
    return image;
  }
  if (file.size() >= (uint64_t{1} << 32)) throw InputError(path + ": too large for a stream (4 GiB or more)");
  // A stream does not record its variant, so the same bytes are offered to both decoders. With
  // --variant 4 the entries are 4 required and 5 not required: naming a variant states which one
  // has to work.
  if (variant != 0) {
    image.streams.push_back({variant, file, true});
    image.streams.push_back({variant == 4 ? 5 : 4, file, false});
  } else {
    // With no variant named there is no ground for requiring either one, so both entries are
    // marked as not required.
    image.streams.push_back({4, file, false});
    image.streams.push_back({5, file, false});
  }
  return image;
}

// Splits at the first colon and reads both halves as numbers: "3:24" becomes type 3 and length 24.
// Text without a colon is refused before either half is parsed.
sim::OtherRecord ParseRecord(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) throw UsageError("--record: \"" + text + "\" is not TYPE:LENGTH");
  const uint64_t type = ParseNumber(text.substr(0, colon), "--record TYPE");
  const uint64_t length = ParseNumber(text.substr(colon + 1), "--record LENGTH");
  // The hand-off and end-of-list records give the list its frame, and GUID records have an option
  // of their own, so none of these may come in here. The range is tested on the 64-bit value,
  // before the cast below could fold 0x10001 into 1.
  if (type > 0xFFFF || type == sim::kHobHandoff || type == sim::kHobEndOfList || type == sim::kHobGuidExtension) {
    throw UsageError("--record: type " + Hex(type) +
                     " is not a record of another type (not 0x1, 0x4 or 0xFFFF, below 0x10000; GUID records: "
                     "--preexisting)");
  }
  // Records in a hand-off list are 8-byte aligned and begin with an 8-byte header, which gives the
  // lower bound. 0xFFF8 is 65528, the largest multiple of 8 that 16 bits can hold. A length of 20
  // fails, as 20 % 8 is 4.
  if (length < 8 || length > 0xFFF8 || length % 8 != 0) {
    throw UsageError("--record: length " + std::to_string(length) + " is not a multiple of 8 from 8 to 65528");
  }
  return {static_cast<uint16_t>(type), static_cast<uint16_t>(length)};
}

// Turns the command line into the simulator's options and throws UsageError at the first value out
// of range. Numbers are checked as 64-bit values and narrowed afterwards, so a huge one cannot
// wrap into the accepted range.
sim::RunOptions ParseOptions(const ParsedCommand& command) {
  sim::RunOptions options;
  const std::string driver = command.Value("driver").value_or(DefaultDriver());
  // The second argument caps the driver file at 1 GiB.
  options.driver = ReadFile(driver, uint64_t{1} << 30);
  // A name without a slash is kept whole, because npos + 1 is 0; "out/baton.efi" becomes
  // "baton.efi".
  options.driver_name = driver.substr(driver.find_last_of('/') + 1);
  options.list.free_bytes = command.Number("free-bytes", 4096);
  // There is no lower bound: 0 passes, and asks for a list with no free memory behind it.
  if (options.list.free_bytes > kLargestFreeMemory) {
    throw UsageError("--free-bytes: " + std::to_string(options.list.free_bytes) + " is more than 64 MiB");
  }
  for (const std::string& text : command.Values("preexisting")) {
    std::optional<EFI_GUID> guid = sim::GuidFromText(text);
    if (!guid) {
      throw UsageError("--preexisting: \"" + text +
                       "\" is not a GUID (like D8117CFF-94A6-11D4-9A3A-0090273FC14D, or a name like "
                       "ImageLoaderTableGuid)");
    }
    // Order and duplicates are kept, so the same GUID given twice asks for two records.
    options.list.preexisting.push_back(*guid);
  }
  for (const std::string& text : command.Values("record")) options.list.others.push_back(ParseRecord(text));
  // Both kinds count against one limit, since they share the same list.
  const uint64_t given = options.list.others.size() + options.list.preexisting.size();
  if (given > kMostGivenRecords) {
    throw UsageError("--record and --preexisting: " + std::to_string(given) + " records are more than " +
                     std::to_string(kMostGivenRecords) + ", the most a list can hold beside the seven and its end");
  }
  // GUID records have one fixed size, while the others bring their own length. The sum cannot
  // overflow, because the number of records was bounded just above and a length is at most 65528.
  uint64_t given_bytes = sim::kGuidRecordSize * options.list.preexisting.size();
  for (const sim::OtherRecord& other : options.list.others) given_bytes += other.length;
  if (given_bytes > kLargestGivenRecords) {
    throw UsageError("--record and --preexisting: the records take " + std::to_string(given_bytes) +
                     " bytes, more than 64 MiB");
  }
  const uint64_t runs = command.Number("entry-runs", 1);
  // Zero is refused as well: without a call to the entry there would be nothing to judge.
  if (runs == 0 || runs > kMostEntryRuns) throw UsageError("--entry-runs: " + std::to_string(runs) + " is not 1 to 16");
  options.entry_runs = static_cast<unsigned>(runs);
  const uint64_t limit = command.Number("time-limit", 10);
  if (limit == 0 || limit > kLongestTimeLimit) {
    throw UsageError("--time-limit: " + std::to_string(limit) + " is not 1 to 3600 seconds");
  }
  options.time_limit_seconds = static_cast<unsigned>(limit);
  // Left to the end, so that a bad option is refused before the image is read and compressed,
  // which can take long for a large file.
  options.image = ChooseImage(command);
  return options;
}

// ----- the report as text -----

std::string Sections(const std::vector<sim::LoadedSection>& sections) {
  // Gives text such as ".text RX, .data RW". The R is written without looking at a flag; W and X
  // depend on the section's characteristics.
  std::string text;
  for (const sim::LoadedSection& section : sections) {
    std::string flags = "R";
    if (section.characteristics & sim::kSectionWrite) flags += "W";
    if (section.characteristics & sim::kSectionExecute) flags += "X";
    text += (text.empty() ? "" : ", ") + section.name + " " + flags;
  }
  return text;
}

// Lays out one step as a title line with its status, if it has one, then the reason it was
// skipped, its facts and its checks, each indented by two more columns. ReportText uses it for
// entry runs, services and consumer calls alike.
std::string StepText(const sim::Step& step, const std::string& indent) {
  std::string text = indent + step.title;
  if (step.status) text += " -> " + sim::StatusName(*step.status);
  text += "\n";
  if (!step.skipped.empty()) text += indent + "  skipped: " + step.skipped + "\n";
  for (const auto& [name, value] : step.facts) {
    std::string label = name;
    // Pads short labels to 14 columns so that the values line up. Without the test, resize would
    // cut a longer label.
    if (label.size() < 14) label.resize(14, ' ');
    text += indent + "  " + label + value + "\n";
  }
  for (const sim::Check& check : step.checks) text += indent + (check.held ? "  ok    " : "  FAIL  ") + check.text + "\n";
  return text;
}

// A callable that ListText and ListJson use to annotate values that point into the loaded driver.
// It holds a reference to the report, so the report has to outlive it; both report functions make
// one as a local.
class Notes {
 public:
  explicit Notes(const sim::RunReport& report) : report_(report) {}
  std::string operator()(uint64_t value) const {
    // The lower bound is tested first so that the subtraction cannot wrap, and comparing the
    // difference avoids forming base + size, which could overflow. With base 0x1000 and size
    // 0x200, 0x11FF gives RVA 0x1FF and 0x1200 gives an empty note. A size of 0 matches nothing.
    if (value < report_.driver_base || value - report_.driver_base >= report_.driver_size) return "";
    return "RVA " + Hex(value - report_.driver_base) + " of " + report_.driver_name;
  }

 private:
  const sim::RunReport& report_;
};

// Chooses the wording from the fault and the failed count, whereas the exit status and the JSON
// outcome come from report.Passed(). A change to what counts as a failure has to reach both.
std::string Verdict(const sim::RunReport& report) {
  const std::string counted = std::to_string(report.CheckCount()) + " checks";
  // Tested before the failed checks: a run that ended early may have no failed check at all, and
  // would otherwise read as a pass.
  if (report.fault) return "FAIL: the run ended early: " + report.fault->Message();
  if (report.FailedCount() != 0) {
    return "FAIL: " + std::to_string(report.FailedCount()) + " of " + counted + " did not hold";
  }
  size_t missing = 0;
  // A service without a record does not turn the verdict into a failure by itself; it is counted
  // here and mentioned in the passing text.
  for (const sim::PublishedItem& item : report.items) missing += item.record ? 0 : 1;
  std::string text = "PASS: all " + counted + " held";
  if (missing != 0) {
    text += "; " + std::to_string(missing) + " of the seven services had no room in the list, their steps skipped";
  }
  if (!report.image_not_loaded.empty()) text += "; the image was not loaded: " + report.image_not_loaded;
  return text;
}

std::string ReportText(const sim::RunReport& report, const sim::RunOptions& options) {
  std::string text = "Baton hand-off simulator\n\n";
  // A size of 0 means there is no loaded driver to describe, so the line is left out.
  if (report.driver_size != 0) {
    text += "driver  " + report.driver_name + ": loaded by the host loader at " + Hex(report.driver_base) + ", " +
            std::to_string(report.driver_size) + " bytes (" + Sections(report.driver_sections) +
            "), DriverEntry at RVA " + Hex(report.entry_rva) + "\n";
  }
  text += "image   " + options.image.origin;
  for (const sim::CompressedStream& stream : options.image.streams) {
    text += ", " + std::to_string(stream.variant) + "-bit stream " + std::to_string(stream.bytes.size()) + " bytes";
  }
  text += "\n";
  const Notes notes(report);
  // The list is also shown after a fault with no finished run, when it is the state the entry
  // started from.
  if (!report.runs.empty() || report.fault) {
    text += "\nHand-off list before the entry\n" + ListText(report.before, notes);
  }
  for (size_t k = 0; k < report.runs.size(); ++k) {
    const sim::EntryRun& run = report.runs[k];
    text += "\n" + StepText(run.step, "");
    // A single run is headed "after the entry"; with --entry-runs 2 the headings are "after run 1"
    // and "after run 2".
    text += "\nHand-off list after " + std::string(report.runs.size() > 1 ? "run " + std::to_string(k + 1) : "the entry") +
            "\n" + ListText(run.after, notes);
  }
  if (!report.items.empty()) {
    text += "\nPublished services, found by GUID\n";
    for (const sim::PublishedItem& item : report.items) text += StepText(item.step, "  ");
  }
  if (!report.consumer_calls.empty()) {
    text += "\nThe consumer's calls, through the published tables only\n";
    for (const sim::Step& step : report.consumer_calls) text += StepText(step, "  ");
  }
  text += "\nVerdict: " + Verdict(report) + "\n";
  return text;
}

// ----- the report as JSON -----

Json StepJson(const sim::Step& step) {
  // The "status" key is present in each step, with an empty value when the step has none, while
  // "skipped" appears only for a step that was skipped.
  Json json = Json::MakeObject();
  json.Set("title", step.title);
  json.Set("status", step.status ? Json(sim::StatusName(*step.status)) : Json());
  if (!step.skipped.empty()) json.Set("skipped", step.skipped);
  Json facts = Json::MakeObject();
  for (const auto& [name, value] : step.facts) facts.Set(name, value);
  json.Set("facts", std::move(facts));
  Json checks = Json::MakeArray();
  for (const sim::Check& check : step.checks) {
    Json entry = Json::MakeObject();
    entry.Set("held", check.held).Set("text", check.text);
    checks.Push(std::move(entry));
  }
  json.Set("checks", std::move(checks));
  return json;
}

// `with_rva`: the writes the image made, each with the RVA of its `out`.
Json WritesJson(const std::vector<sim::PortWrite>& writes, bool with_rva) {
  Json json = Json::MakeArray();
  for (const sim::PortWrite& write : writes) {
    Json entry = Json::MakeObject();
    entry.Set("port", Json(write.port)).Set("value", write.value);
    if (with_rva) entry.Set("rva", Json(write.rva));
    json.Push(std::move(entry));
  }
  return json;
}

// The one document of a run: "ok" and, for a failing verdict, the exit
// status and the message, before the report.
std::string ReportJson(const sim::RunReport& report, const sim::RunOptions& options) {
  const Notes notes(report);
  Json driver = Json::MakeObject();
  driver.Set("name", report.driver_name)
      .Set("base", Json(report.driver_base))
      .Set("size", report.driver_size)
      .Set("entry_rva", Json(report.entry_rva));
  Json image = Json::MakeObject();
  image.Set("origin", options.image.origin);
  Json streams = Json::MakeArray();
  for (const sim::CompressedStream& stream : options.image.streams) {
    Json entry = Json::MakeObject();
    entry.Set("variant", stream.variant).Set("bytes", static_cast<uint64_t>(stream.bytes.size()));
    entry.Set("required", stream.required);
    streams.Push(std::move(entry));
  }
  image.Set("streams", std::move(streams));
  Json runs = Json::MakeArray();
  // Each entry is a StepJson object with further keys added to it, so those keys must not repeat
  // one that StepJson sets. The services below are built the same way.
  for (const sim::EntryRun& run : report.runs) {
    Json entry = StepJson(run.step);
    entry.Set("serial_writes", WritesJson(run.port_writes, true));
    entry.Set("list_after", ListJson(run.after, notes));
    runs.Push(std::move(entry));
  }
  Json services = Json::MakeArray();
  for (const sim::PublishedItem& item : report.items) {
    Json entry = StepJson(item.step);
    entry.Set("guid_name", std::string(item.info.guid_name));
    entry.Set("published", item.record.has_value());
    // A record may be present without a value, so "value" can be missing while "published" is
    // true. Readers should test "published" to learn whether the record exists.
    if (item.record && item.record->value) entry.Set("value", Json(*item.record->value));
    services.Push(std::move(entry));
  }
  Json consumer_calls = Json::MakeArray();
  for (const sim::Step& step : report.consumer_calls) consumer_calls.Push(StepJson(step));
  Json verdict = Json::MakeObject();
  verdict.Set("passed", report.Passed())
      .Set("checks", static_cast<uint64_t>(report.CheckCount()))
      .Set("failed", static_cast<uint64_t>(report.FailedCount()))
      .Set("text", Verdict(report));
  Json json = Json::MakeObject();
  // The parts are moved into the document, so each must be complete by this point.
  json.Set("driver", std::move(driver)).Set("image", std::move(image));
  json.Set("expected_serial_writes", WritesJson(report.expected_serial, false));
  json.Set("list_before", ListJson(report.before, notes));
  json.Set("entry_runs", std::move(runs)).Set("services", std::move(services)).Set("consumer_calls", std::move(consumer_calls));
  if (report.fault) {
    Json fault = Json::MakeObject();
    fault.Set("call", report.fault->call).Set("what", report.fault->what).Set("where", report.fault->where);
    json.Set("fault", std::move(fault));
  }
  json.Set("verdict", std::move(verdict));
  // The message of a failing document is the same Verdict text that stands under "verdict".
  return report.Passed() ? SuccessJson(json) : FailureJson(kExitFailure, Verdict(report), json);
}

// Parses the options first and then runs the simulation and its reporting inside RunWatched, which
// enforces the time limit. Errors in the options are therefore thrown before the watched part
// begins.
int Run(const ParsedCommand& command) {
  KeepWordsApartFrom({command.Value("dump-list").value_or("")});
  sim::RunOptions options = ParseOptions(command);
  return RunWatched(
      [&](RunProgress& progress) {
        // Set here and not in ParseOptions, because `progress` exists only inside the watched
        // call.
        options.call_note = &progress.note;
        // The inner function limits the life of `simulating` to the simulation itself: it is
        // destroyed when RunSimulation returns, before files are written or anything is printed.
        const sim::RunReport report = [&] {
          const Simulating simulating(progress);
          return sim::RunSimulation(options);
        }();
        // A driver that cannot be loaded is bad input, not a verdict.
        if (!report.stopped.empty()) throw InputError(report.stopped);
        // Written before the verdict is looked at, so a failing run leaves its list for study too.
        // A run that produced no list bytes writes no file.
        if (command.Has("dump-list") && !report.list_bytes.empty()) {
          WriteFileAtomically(*command.Value("dump-list"), sim::MakeListDump(report.list_address, report.list_bytes));
        }
        Print(command.Has("json") ? ReportJson(report, options) : ReportText(report, options));
        // A fault goes to the error output in addition to the report, which already holds it in
        // its verdict.
        if (report.fault) PrintError("baton run: " + report.fault->Message());
        return report.Passed() ? 0 : kExitFailure;
      },
      options.time_limit_seconds, command.Has("json"));
}

}  // namespace

std::vector<Command> RunCommands() { return {{RunSyntax(), &Run}}; }

}  // namespace baton::cli
