// The bare-metal harness: QEMU boots it through its multiboot loader, and
// it acts as both the boot phase before the DXE core (it places the driver,
// lays down the hand-off list and calls the entry) and the DXE core (it
// uses what the driver published).  It writes its report over the serial
// line the driver programmed and leaves QEMU with the verdict.
//
// The kernel command line (QEMU's -append) may hold, separated by spaces:
//   record=TYPE:LENGTH   a record of another type first in the list (up to 8)
//   line=DIVISOR:CONTROL the divisor latch and line control values the
//                        driver must leave (default: the build's settings)
//   probe                run SSE code and leave at once with a pass: whether
//                        an accelerator can run the harness at all
// A multiboot module (QEMU's -initrd) replaces the built-in driver.
#include "common/bytes.h"
#include "serial_settings.h"
#include "tests/metal/bootstrap.h"
#include "tests/metal/driver_copy.h"
#include "tests/metal/machine.h"
#include "tests/metal/report.h"

extern "C" {
// data.S: the driver image this build made.
extern const uint8_t metal_driver[], metal_driver_end[];
// linker.ld: the harness's own memory.
extern const uint8_t metal_load_start[], metal_bss_end[];
}

namespace metal {

namespace {

constexpr uint32_t kBootMagic = 0x2BADB002;
constexpr uint32_t kInfoCommandLine = 1u << 2;
constexpr uint32_t kInfoModules = 1u << 3;
constexpr uint64_t kModulesEnd = kMemoryStart;  // modules must lie below the memory handed out
constexpr uint16_t kLineControl = 0x3FB;
constexpr uint16_t kDivisorLow = 0x3F8;
constexpr uint16_t kDivisorHigh = 0x3F9;
constexpr uint8_t kDivisorLatchAccess = 0x80;
constexpr uint32_t kMostRecords = 8;

struct Options {
  OtherRecord records[kMostRecords];
  uint32_t record_count = 0;
  uint16_t divisor;
  uint8_t line_control;
  const char* driver_name = "baton.efi";
  const uint8_t* driver = metal_driver;
  uint64_t driver_size = static_cast<uint64_t>(metal_driver_end - metal_driver);
  const char* problem = nullptr;
  const char* unknown_word = nullptr;  // the rest of the command line from it
  bool probe = false;
};

const uint8_t* At(uint64_t address) { return reinterpret_cast<const uint8_t*>(address); }
uint32_t Read32(uint64_t address) { return ReadLe32(At(address)); }

bool StartsWith(const char* text, const char* prefix) {
  while (*prefix != '\0') {
    if (*text++ != *prefix++) return false;
  }
  return true;
}

// A number in decimal or with 0x in hex, ended by `stop` or a space or the
// end; `*text` moves past it.
bool ParseNumber(const char** text, char stop, uint64_t limit, uint64_t* value) {
  const char* c = *text;
  const uint64_t base = c[0] == '0' && (c[1] == 'x' || c[1] == 'X') ? 16 : 10;
  if (base == 16) c += 2;
  uint64_t number = 0;
  const char* first = c;
  for (;; ++c) {
    uint64_t digit;
    if (*c >= '0' && *c <= '9') {
      digit = *c - '0';
    } else if (base == 16 && (*c | 0x20) >= 'a' && (*c | 0x20) <= 'f') {
      digit = (*c | 0x20) - 'a' + 10;
    } else {
      break;
    }
    number = number * base + digit;
    if (number > limit) return false;
  }
  if (c == first || !(*c == stop || *c == ' ' || *c == '\0')) return false;
  *text = c;
  *value = number;
  return true;
}

bool ParsePair(const char** text, uint64_t first_limit, uint64_t second_limit, uint64_t* first, uint64_t* second) {
  if (!ParseNumber(text, ':', first_limit, first) || **text != ':') return false;
  ++*text;
  return ParseNumber(text, ' ', second_limit, second) && (**text == ' ' || **text == '\0');
}

// The command line's first word is the kernel's own file name.
void ParseCommandLine(const char* line, Options& options) {
  while (*line != '\0' && *line != ' ') ++line;
  while (*line != '\0') {
    if (*line == ' ') {
      ++line;
      continue;
    }
    uint64_t first = 0;
    uint64_t second = 0;
    const char* word = line;
    if (StartsWith(line, "record=")) {
      line += 7;
      if (!ParsePair(&line, 0xFFFF, 0xFFFF, &first, &second) || second < 8 || options.record_count == kMostRecords) {
        options.problem = "record=TYPE:LENGTH needs a type and a length of 8 or more (at most 8 records)";
        return;
      }
      options.records[options.record_count++] = {static_cast<uint16_t>(first), static_cast<uint16_t>(second)};
    } else if (StartsWith(line, "probe") && (line[5] == ' ' || line[5] == '\0')) {
      line += 5;
      options.probe = true;
    } else if (StartsWith(line, "line=")) {
      line += 5;
      if (!ParsePair(&line, 0xFFFF, 0xFF, &first, &second)) {
        options.problem = "line=DIVISOR:CONTROL needs a 16-bit divisor and an 8-bit line control value";
        return;
      }
      options.divisor = static_cast<uint16_t>(first);
      options.line_control = static_cast<uint8_t>(second);
    } else {
      options.unknown_word = word;
      return;
    }
  }
}

// The last component of the module's file name (its command line's first word).
const char* ModuleName(uint64_t string) {
  if (string == 0) return "the module";
  const char* name = reinterpret_cast<const char*>(string);
  for (const char* c = name; *c != '\0' && *c != ' '; ++c) {
    if (*c == '/') name = c + 1;
  }
  return name;
}

// What the build asked of the line: divisor 115200 / SerialBaud and the
// line control byte of the 16550 layout, without the divisor latch bit.
void BuildsLine(Options& options) {
  const SerialSettings& s = kBuildSerialSettings;
  options.divisor = static_cast<uint16_t>(115200 / s.baud);
  options.line_control =
      static_cast<uint8_t>((s.data_bits - 5) | s.stop_bits << 2 | s.parity << 3 | s.break_bit << 6);
}

Options ReadBootInformation(uint32_t magic, uint64_t info) {
  Options options;
  BuildsLine(options);
  if (magic != kBootMagic) {
    options.problem = "the harness was not started by a multiboot loader";
    return options;
  }
  const uint32_t flags = Read32(info);
  if (flags & kInfoCommandLine) ParseCommandLine(reinterpret_cast<const char*>(uint64_t{Read32(info + 16)}), options);
  if ((flags & kInfoModules) && Read32(info + 20) != 0) {
    const uint64_t module = Read32(info + 24);
    const uint64_t start = Read32(module);
    const uint64_t end = Read32(module + 4);
    if (end < start || end > kModulesEnd) {
      options.problem = "the module does not lie below 32 MiB";
    } else {
      options.driver = At(start);
      options.driver_size = end - start;
      options.driver_name = ModuleName(Read32(module + 8));
    }
  }
  return options;
}

// The character format a line control byte selects (16550 layout).
Text LineFormat(uint8_t control) {
  const uint64_t data_bits = (control & 3) + 5;
  const char* const stop_bits = (control & 4) == 0 ? "1 stop bit" : data_bits == 5 ? "1.5 stop bits" : "2 stop bits";
  // Bit 3 enables parity; bit 4 makes it even, bit 5 sticks it at one value.
  static const char* const kParities[] = {"odd parity", "even parity", "mark parity", "space parity"};
  const char* const parity = (control & 8) == 0 ? "no parity" : kParities[control >> 4 & 3];
  Text text = Text() << data_bits << " data bits, " << stop_bits << ", " << parity;
  if (control & 0x40) text << ", break";
  return text;
}

// Reads the line's settings back: line control as it stands, and the
// divisor latch, for which the latch must be opened (line control with bit
// 7) and closed again with the value read.  These two writes restore the
// driver's value; they come after the rest of the report has gone out.
void CheckTheLine(const Options& options) {
  const uint8_t control = PortRead8(kLineControl);
  PortWrite8(kLineControl, control | kDivisorLatchAccess);
  const uint16_t divisor = static_cast<uint16_t>(PortRead8(kDivisorLow) | PortRead8(kDivisorHigh) << 8);
  PortWrite8(kLineControl, control);
  Say("");
  Say(Text("The serial line as read back: divisor latch ") << Hex{divisor, 4} << " ("
                                                           << uint64_t{divisor == 0 ? 0u : 115200u / divisor}
                                                           << " bit/s), line control " << Hex{control, 2} << " ("
                                                           << LineFormat(control) << ")");
  Check(divisor == options.divisor && control == options.line_control,
        Text("divisor latch ") << Hex{options.divisor, 4} << " and line control " << Hex{options.line_control, 2}
                               << ", as the driver's build asked");
}

[[noreturn]] void Stop(const Text& why) {
  LineIsReady();
  Say(Text("Verdict: FAIL: ") << why);
  LeaveMachine(false);
}

}  // namespace

}  // namespace metal

extern "C" [[noreturn]] void MetalMain(uint32_t magic, uint32_t info) {
  using namespace metal;
  PrepareMachine();
  KnowImage("the harness", reinterpret_cast<uint64_t>(metal_load_start),
            static_cast<uint64_t>(metal_bss_end - metal_load_start));
  const Options options = ReadBootInformation(magic, info);
  if (options.probe) {
    asm volatile("xorps %%xmm0, %%xmm0\n\tmovaps %%xmm0, %%xmm1" : : : "xmm0", "xmm1");
    LeaveMachine(true);
  }
  Say("Baton on bare metal: long mode, identity-mapped pages, SSE on, no operating system, no firmware services");
  if (options.problem != nullptr) Stop(Text("cannot start: ") << options.problem);
  if (options.unknown_word != nullptr) {
    Stop(Text("cannot start: an unknown option at \"") << options.unknown_word << "\"");
  }
  Say(Text("driver  ") << options.driver_name << ", " << options.driver_size << " bytes");

  const PeHeaders headers = ReadHeaders(options.driver, options.driver_size);
  if (headers.refusal != nullptr) Stop(Text("the driver cannot be placed: ") << headers.refusal);
  uint8_t* memory = AllocateAligned(headers.image_size, headers.section_alignment, "the first copy");
  if (memory == nullptr) Stop("no memory for the driver");
  const uint64_t base = reinterpret_cast<uint64_t>(memory);
  const Placement placement = PlaceImage(options.driver, options.driver_size, headers, memory, base);
  if (placement.refusal != nullptr) Stop(Text("the driver cannot be placed: ") << placement.refusal);
  Say(Text("first copy placed by the harness at ") << Hex{base} << " (linked at " << Hex{headers.linked_base}
                                                    << ", " << placement.fixups << " fields relocated), "
                                                    << headers.image_size << " bytes, DriverEntry at RVA "
                                                    << Hex{headers.entry_rva});

  DriverCopy first;
  first.name = options.driver_name;
  first.base = base;
  first.size = headers.image_size;
  KnowImage(first.name, first.base, first.size);
  RunEntry(first, base + headers.entry_rva, options.records, options.record_count);
  if (first.list == nullptr) Stop("no hand-off list");
  CheckTables(first);
  LoadSecondCopy(first, options.driver, options.driver_size, options.driver_name);
  WalkTheRoad(first);
  CheckTheLine(options);

  Say("");
  if (ChecksFailed() == 0) {
    Say(Text("Verdict: PASS: all ") << ChecksMade() << " checks held");
  } else {
    Say(Text("Verdict: FAIL: ") << ChecksFailed() << " of " << ChecksMade() << " checks did not hold");
  }
  LeaveMachine(ChecksFailed() == 0);
}
