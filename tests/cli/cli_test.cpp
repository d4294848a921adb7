// End-to-end tests of the built `baton` binary: each test runs it as a
// person would, with files in a fresh temporary folder, and looks at its
// exit status, its output and the files it writes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "handoff/hob.h"
#include "host/imagefile/image_file.h"
#include "host/simulator/simulation.h"
#include "image/pe_format.h"
#include "tests/cli/baton_runner.h"
#include "tests/cli/fixtures/wrapped_behaviour.h"
#include "tests/image/synthetic_image.h"

extern char** environ;

namespace {

using namespace cli_test;

// The seven GUIDs in publication order, as their bytes are stored.
const uint8_t kGuids[7][16] = {
    {0xFC, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D},
    {0x02, 0x7D, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D},
    {0xFF, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D},
    {0xFE, 0x7C, 0x11, 0xD8, 0xA6, 0x94, 0xD4, 0x11, 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D},
    {0x9C, 0xF2, 0x4C, 0xE8, 0x1F, 0x19, 0xAE, 0x4E, 0x96, 0xE1, 0xF4, 0x6A, 0xEC, 0xEA, 0xEA, 0x0B},
    {0x8E, 0x19, 0x44, 0x9A, 0xA2, 0xA4, 0xE6, 0x44, 0x8A, 0x1F, 0x39, 0xBE, 0xFD, 0xAC, 0x89, 0x6F},
    {0x28, 0xB8, 0xB2, 0xD2, 0x26, 0x08, 0xA7, 0x48, 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0},
};
constexpr int kImageLoader = 2;

// A list dump as `baton run --dump-list` writes it, read without the
// simulator's help: "BATONHOB", address, byte count, then the list.
struct DumpedRecord {
  uint64_t offset;
  uint16_t type;
  uint16_t length;
  int item;  // which of the seven GUIDs, or -1
  uint64_t value;
};
struct Dump {
  uint64_t address = 0;
  std::vector<uint8_t> list;
  std::vector<DumpedRecord> records;  // after the PHIT, up to the end-of-list record (excluded)
  uint64_t Phit(uint64_t offset) const { return ReadLe64(list.data() + offset); }
  std::vector<int> Items() const {
    std::vector<int> items;
    for (const DumpedRecord& record : records) items.push_back(record.item);
    return items;
  }
};

Dump ReadDump(const std::string& path) {
  const std::vector<uint8_t> file = ReadBytes(path);
  Dump dump;
  EXPECT_GE(file.size(), 24u);
  if (file.size() < 24) return dump;
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "BATONHOB");
  dump.address = ReadLe64(file.data() + 8);
  dump.list.assign(file.begin() + 24, file.end());
  EXPECT_EQ(ReadLe64(file.data() + 16), dump.list.size());
  for (uint64_t at = 56; at + 8 <= dump.list.size() && dump.records.size() < 64;) {
    DumpedRecord record{at, ReadLe16(&dump.list[at]), ReadLe16(&dump.list[at + 2]), -1, 0};
    if (record.type == 0xFFFF) {
      EXPECT_EQ(dump.address + at, dump.Phit(48)) << "the end-of-list record is where EfiEndOfHobList says";
      break;
    }
    if (record.length < 8) {
      ADD_FAILURE() << "record at " << at << " is " << record.length << " bytes long";
      break;
    }
    if (record.type == 4 && record.length >= 32) {
      for (int k = 0; k < 7; ++k) {
        if (std::memcmp(&dump.list[at + 8], kGuids[k], 16) == 0) record.item = k;
      }
      record.value = ReadLe64(&dump.list[at + 24]);
    }
    dump.records.push_back(record);
    at += record.length;
  }
  return dump;
}

// The `--record` argument that makes the wrapped driver break `behaviour`'s
// promise: a record of that type, 8 bytes long, first in the list.
std::string BehaviourRecord(baton_test::Behaviour behaviour) {
  char record[16];
  std::snprintf(record, sizeof record, "0x%X:8", unsigned{baton_test::kBehaviourType} + behaviour);
  return record;
}

// ----- baton run -----

TEST_F(BatonTest, RunWithDefaultsWalksTheWholeRoadAndPasses) {
  const Result result = Run({"run"});
  EXPECT_EQ(result.exit, 0) << result.out << result.err;
  EXPECT_TRUE(Contains(result.out, "Verdict: PASS")) << result.out;
  EXPECT_FALSE(Contains(result.out, "FAIL")) << result.out;
  EXPECT_FALSE(Contains(result.out, "skipped")) << result.out;
  // The four serial writes, in order, as the default settings give them.
  EXPECT_TRUE(std::regex_search(result.out, std::regex("port writes   0x3FB <- 0x87 \\(RVA 0x[0-9A-F]+\\), "
                                                       "0x3F9 <- 0x00 \\(RVA 0x[0-9A-F]+\\), "
                                                       "0x3F8 <- 0x01 \\(RVA 0x[0-9A-F]+\\), "
                                                       "0x3FB <- 0x07 \\(RVA 0x[0-9A-F]+\\)\n")))
      << result.out;
  for (const char* step : {"GetInfo through EFI_DECOMPRESS_PROTOCOL", "Decompress through EFI_DECOMPRESS_PROTOCOL",
                           "GetInfo through ExtendedDecompressTable", "Decompress through ExtendedDecompressTable",
                           "InspectImage", "LoadImage", "RelocateImage", "entry point, at its load address",
                           "SaveContext / ResumeContext", "FlushCache", "UnloadImage", "ReportStatus",
                           "MachineRelocate"}) {
    EXPECT_TRUE(Contains(result.out, step)) << step;
  }
}

TEST_F(BatonTest, RunJsonCarriesTheVerdictAndTheSerialWrites) {
  const Result result = Run({"run", "--json"});
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_EQ(result.out.front(), '{');
  EXPECT_TRUE(Contains(result.out, "\"passed\": true"));
  EXPECT_TRUE(Contains(result.out, "\"failed\": 0"));
  EXPECT_FALSE(Contains(result.out, "\"held\": false"));
  // The writes the image made during the entry, in order.
  const size_t writes = result.out.find("\"serial_writes\"");
  ASSERT_NE(writes, std::string::npos);
  const std::string array = result.out.substr(writes, result.out.find(']', writes) - writes);
  const std::regex pair("\"port\": (\\d+),\\s*\"value\": (\\d+)");
  std::string seen;
  for (std::sregex_iterator match(array.begin(), array.end(), pair), end; match != end; ++match) {
    seen += (*match)[1].str() + "<-" + (*match)[2].str() + " ";
  }
  EXPECT_EQ(seen, "1019<-135 1017<-0 1016<-1 1019<-7 ");
}

TEST_F(BatonTest, FreeMemoryDecidesWhichRecordsArePublished) {
  for (uint64_t free_bytes : {0, 31, 32, 63, 64, 100, 128, 160, 192, 223, 224, 4096}) {
    SCOPED_TRACE(free_bytes);
    const std::string dump_path = Path("list.hob");
    const Result result = Run({"run", "--free-bytes", std::to_string(free_bytes), "--dump-list", dump_path});
    EXPECT_EQ(result.exit, 0) << result.out << result.err;
    const Dump dump = ReadDump(dump_path);
    const size_t fits = std::min<uint64_t>(7, free_bytes / 32);
    std::vector<int> expected;
    for (size_t k = 0; k < fits; ++k) expected.push_back(static_cast<int>(k));
    EXPECT_EQ(dump.Items(), expected);
    EXPECT_EQ(dump.Phit(48) - dump.address, 56 + 32 * fits) << "EfiEndOfHobList";
    EXPECT_EQ(dump.Phit(40) - dump.address, 64 + 32 * fits) << "EfiFreeMemoryBottom";
    EXPECT_EQ(dump.Phit(32) - dump.address, 64 + free_bytes) << "EfiFreeMemoryTop";
    EXPECT_EQ(Contains(result.out, "no room for"), fits < 7) << result.out;
    if (fits < 7) {
      EXPECT_TRUE(Contains(result.out, "no record with")) << result.out;
    }
  }
}

TEST_F(BatonTest, SecondEntryRunGrowsNothing) {
  const Result result = Run({"run", "--entry-runs", "2", "--dump-list", Path("list.hob")});
  EXPECT_EQ(result.exit, 0) << result.out;
  EXPECT_TRUE(Contains(result.out, "run 2 -> EFI_SUCCESS"));
  EXPECT_TRUE(Contains(result.out, "ok    the list is byte for byte as after the first run"));
  const Dump dump = ReadDump(Path("list.hob"));
  EXPECT_EQ(dump.Items(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(dump.Phit(48) - dump.address, 56u + 7 * 32);
}

TEST_F(BatonTest, PreexistingRecordIsUpdatedInPlace) {
  const Result result = Run({"run", "--record", "0x3:48", "--preexisting", "ImageLoaderTableGuid",
                             "--preexisting", "01234567-89AB-CDEF-0123-456789ABCDEF", "--dump-list", Path("l.hob"),
                             "--json"});
  EXPECT_EQ(result.exit, 0) << result.out;
  const Dump dump = ReadDump(Path("l.hob"));
  // The resource descriptor, the two records that were there, then the six
  // items that were not, in publication order.
  EXPECT_EQ(dump.Items(), (std::vector<int>{-1, kImageLoader, -1, 0, 1, 3, 4, 5, 6}));
  ASSERT_EQ(dump.records.size(), 9u);
  EXPECT_EQ(dump.records[0].type, 3);
  EXPECT_EQ(dump.records[0].length, 48);
  EXPECT_EQ(dump.records[1].offset, 56u + 48);
  EXPECT_NE(dump.records[1].value, 0u) << "the driver's value replaced the 0 that was there";
  EXPECT_EQ(dump.records[2].value, 0u) << "a foreign GUID keeps its value";
  EXPECT_EQ(dump.Phit(48) - dump.address, 56u + 48 + 64 + 6 * 32);
  EXPECT_TRUE(Contains(result.out, "ImageLoaderTableGuid, already in the list at offset 0x68, was updated in place"));
  // The value points into the driver, as the report shows it.
  EXPECT_TRUE(Contains(result.out, "\"value_note\": \"RVA 0x")) << result.out;
}

TEST_F(BatonTest, HobPrintsADumpedList) {
  ASSERT_EQ(Run({"run", "--dump-list", Path("l.hob")}).exit, 0);
  const Result text = Run({"hob", Path("l.hob")});
  EXPECT_EQ(text.exit, 0) << text.err;
  for (const char* name : {"CacheFlushTableGuid", "JumpContextTableGuid", "ImageLoaderTableGuid",
                           "EFI_DECOMPRESS_PROTOCOL_GUID", "ExtendedDecompressTableGuid", "MachineRelocateTableGuid",
                           "ReportStatusGuid", "end of list", "3872 bytes free"}) {
    EXPECT_TRUE(Contains(text.out, name)) << name << "\n" << text.out;
  }
  const Result json = Run({"hob", Path("l.hob"), "--json"});
  EXPECT_EQ(json.exit, 0);
  EXPECT_TRUE(Contains(json.out, "\"free_bytes\": 3872"));
}

// Each misbehaving driver ends the run with a message naming what it did
// and where; none of them hangs the simulator.
TEST_F(BatonTest, MisbehavingDriversEndTheRunWithTheFaultAndItsRva) {
  struct Case {
    const char* image;
    const char* what;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"cli_driver_port_read.efi", "a port read (in al, dx) from port 0x3FD at RVA 0x", {}},
      {"cli_driver_null_write.efi", "a write to 0x8 (not memory of the image", {}},
      {"cli_driver_list_overrun.efi", "a write to 0x", {}},
      {"cli_driver_trap.efi", "an invalid-opcode trap (ud2", {}},
      {"cli_driver_wide_out.efi", "a port write wider than a byte (out dx, eax) to port 0x3F8 at RVA 0x", {}},
      {"cli_driver_forever.efi", "still running after 1 s (abandoned) at RVA 0x", {"--time-limit", "1"}},
      // The trap cannot abandon it; the watching process ends the run.
      {"cli_driver_blocks_timer.efi", "it was still running after 6 s, where the time limit could not abandon it",
       {"--time-limit", "1"}},
      {"cli_driver_lost_register.efi", "a return with RSI changed (the UEFI x64 calling convention keeps them)", {}},
      {"cli_driver_frame_write.efi", "a write into its caller's stack frame, 16 bytes above its stack arguments", {}},
      {"cli_driver_deep_stack.efi", "(the inaccessible memory below the image's stack, offset 0x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    std::vector<std::string> args = {"run", "--driver", Image(c.image)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result result = Run(args);
    EXPECT_EQ(result.exit, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.err, "DriverEntry did not complete: ")) << result.err;
    EXPECT_TRUE(Contains(result.err, c.what)) << result.err;
    EXPECT_TRUE(Contains(result.out, "Verdict: FAIL: the run ended early")) << result.out;
  }
  const Result overrun = Run({"run", "--driver", Image("cli_driver_list_overrun.efi")});
  EXPECT_TRUE(Contains(overrun.err, "(the guard page behind the hand-off list's free memory, offset 0x0)"))
      << overrun.err;
}

TEST_F(BatonTest, ImmediatePortWriteIsEmulated) {
  const Result result = Run({"run", "--driver", Image("cli_driver_imm8_out.efi")});
  EXPECT_EQ(result.exit, 1) << "it publishes nothing and programs no UART";
  EXPECT_TRUE(std::regex_search(result.out, std::regex("port writes   0x80 <- 0x5A \\(RVA 0x[0-9A-F]+\\)\n")))
      << result.out;
  EXPECT_TRUE(Contains(result.out, "-> EFI_SUCCESS")) << result.out;
  EXPECT_FALSE(Contains(result.out, "ended early")) << result.out;
}

// A driver that completes but breaks one promise to its consumer fails the
// check that states that promise, and the run with it.  The wrapped image is
// the real driver with one change after its entry (see the fixture).
TEST_F(BatonTest, WrappedDriverAsItIsPasses) {
  const Result as_is = Run({"run", "--driver", Image("cli_driver_wrapped.efi"), "--record", "0xE000:8"});
  EXPECT_EQ(as_is.exit, 0) << as_is.out;
}

// A driver that returns at once never programs the serial line.
TEST_F(BatonTest, DriverThatReturnsAtOnceProgramsNoSerialLine) {
  const Result nothing = Run({"run", "--driver", Image("cli_driver_nothing.efi")});
  EXPECT_EQ(nothing.exit, 1);
  EXPECT_TRUE(Contains(nothing.out, "  FAIL  the serial line was programmed (no port write happened)")) << nothing.out;
}

struct BrokenPromise {
  const char* name;  // the case's name in ctest
  baton_test::Behaviour behaviour;
  // More arguments; "@x" is the file x of the case's folder:
  // "far.efi", "app.z" or "short" (see WriteRoadFixtures).
  std::vector<std::string> extra;
  std::vector<std::string> failed;  // the start of each check that must fail
};

void PrintTo(const BrokenPromise& c, std::ostream* out) { *out << BehaviourRecord(c.behaviour); }

// The files the cases give as --image.
void WriteRoadFixtures(const BatonTest& test, const BrokenPromise& c) {
  // An MS-DOS header whose e_lfanew lies past the end of the file: the
  // loader's read of the PE headers fails (EFI_END_OF_FILE).
  std::vector<uint8_t> far(kDosHeaderSize, 0);
  WriteLe16(far.data(), kDosSignature);
  WriteLe32(far.data() + kDosPeOffsetField, 0x1000);
  WriteBytes(test.Path("far.efi"), far);
  // A file too short for a stream header.
  WriteBytes(test.Path("short"), {1, 2, 3});
  // A 4-bit stream of a file that is not itself the consumer's image.
  if (std::find(c.extra.begin(), c.extra.end(), "@app.z") != c.extra.end()) {
    ASSERT_EQ(test.Run({"compress", "--variant", "4", Image("fixture_app.efi"), test.Path("app.z")}).exit, 0);
  }
}

using namespace baton_test;
const BrokenPromise kBrokenPromises[] = {
    {"AnswersUnsupported", kAnswersUnsupported, {}, {"DriverEntry answered EFI_SUCCESS"}},
    {"MovesTheEndOfList", kMovesTheEndOfList, {}, {"the list is well formed"}},
    {"ChangesAnOldRecord", kChangesAnOldRecord, {}, {"the 1 records already in the list keep their place and bytes"}},
    {"KeepsTheOldValue", kKeepsTheOldValue, {"--preexisting", "ImageLoaderTableGuid"},
     {"ImageLoaderTableGuid, already in the list at offset 0x40, was updated in place"}},
    {"SwapsTwoRecords", kSwapsTwoRecords, {}, {"appended 7 records of 32 bytes, in publication order"}},
    {"LowersFreeMemoryTop", kLowersFreeMemoryTop, {}, {"EfiEndOfHobList and EfiFreeMemoryBottom rose by 224"}},
    {"WritesFreeMemory", kWritesFreeMemory, {}, {"not a byte of the remaining free memory was written"}},
    {"WritesThePortAgain", kWritesThePortAgain, {}, {"the UART got exactly the four writes"}},
    {"RepublishesLate", kRepublishesLate, {"--entry-runs", "2"},
     {"the serial line was programmed after the first six records were in place",
      "the list is byte for byte as after the first run"}},
    {"ShortensTheLastRecord", kShortensTheLastRecord, {}, {"the record is long enough to hold a value (it is 24 bytes)"}},
    // Of two records with one GUID, only the first is the driver's.
    {"UpdatesEveryDuplicate", kUpdatesEveryDuplicate,
     {"--preexisting", "ImageLoaderTableGuid", "--preexisting", "ImageLoaderTableGuid"},
     {"the 3 records already in the list keep their place and bytes"}},
    {"SetsReserved", kSetsReserved, {}, {"appended 7 records of 32 bytes, in publication order"}},
    {"PublishesTheSeventhMidway", kPublishesTheSeventhMidway, {},
     {"the serial line was programmed after the first six records were in place and before the seventh"}},
    {"ReportStatusIsData", kReportStatusIsData, {}, {"the value is the address of code in the image"}},
    {"TableOutsideTheImage", kTableOutsideTheImage, {}, {"the value points at 8 bytes inside the image (0x"}},
    {"SlotIsData", kSlotIsData, {}, {"FlushCache (offset 0) is code of the image"}},
    {"WrongContextSize", kWrongContextSize, {}, {"ContextSize (offset 16) is 96; it reads 88"}},
    {"OwnGetInfo", kOwnGetInfo, {}, {"GetInfo is the same function as in EFI_DECOMPRESS_PROTOCOL"}},
    {"SameDecompress", kSameDecompress, {}, {"Decompress is not the 4-bit variant's function"}},
    {"TwoHooks", kTwoHooks, {}, {"both hooks are the same routine"}},
    {"FlushFails", kFlushFails, {}, {"FlushCache over the driver's own image answered EFI_SUCCESS"}},
    {"UnloadFails", kUnloadFails, {}, {"UnloadImage answered EFI_SUCCESS"}},
    {"UnloadChangesTheRecord", kUnloadChangesTheRecord, {}, {"the image's record is unchanged"}},
    {"ReportStatusFails", kReportStatusFails, {}, {"ReportStatus answered EFI_SUCCESS"}},
    {"ReportStatusWritesThePort", kReportStatusWritesThePort, {}, {"it sent nothing to the serial line"}},
    {"FlushWritesThePort", kFlushWritesThePort, {}, {"no service wrote to an I/O port after the entry"}},
    // The services come after the entry: what they leave is what the
    // consumer goes on with.
    {"FlushWritesTheList", kFlushWritesTheList, {}, {"the hand-off list is byte for byte as the entry left it"}},
    {"UnloadChangesATable", kUnloadChangesATable, {}, {"the published tables hold what they held after the entry"}},
    {"HooksAccept", kHooksAccept, {}, {"the first hook refused a type-5 relocation", "the second hook refused"}},
    // The log and its cursor were the simulator's own, and unchecked.
    {"HooksWriteTheLog", kHooksWriteTheLog, {}, {"the first hook refused a type-5 relocation", "the second hook refused"}},
    {"ReportStatusWritesTheCallerId", kReportStatusWritesTheCallerId, {}, {"it left the caller's GUID as given"}},
    {"GetInfoFails", kGetInfoFails, {}, {"GetInfo answered EFI_SUCCESS"}},
    {"WrongScratchSize", kWrongScratchSize, {}, {"the scratch size reported is 13376 bytes"}},
    {"WrongDestinationSize", kWrongDestinationSize, {},
     {"the size reported, 3071 bytes, is the header's decompressed_size"}},
    {"DecodesAWrongByte", kDecodesAWrongByte, {}, {"the 3072 bytes decoded are the original file's"}},
    // A stream with no original is held to the host build's decoder.
    {"DecodesAWrongByteOfANamedStream", kDecodesAWrongByte, {"--image", "@app.z", "--variant", "4"},
     {"the 3072 bytes decoded are the host build's decoder's"}},
    {"DecodesAWrongByteOfAGuessedStream", kDecodesAWrongByte, {"--image", "@app.z"},
     {"the stream decodes in this variant, to the host build's decoder's 3072 bytes"}},
    {"DecompressAccepts", kDecompressAccepts, {"--image", "@app.z"},
     {"Decompress refused the stream as the host build's decoder does, with EFI_INVALID_PARAMETER (it answered "
      "EFI_SUCCESS)"}},
    {"GetInfoFailsOnAShortFile", kGetInfoFails, {"--image", "@short"},
     {"GetInfo refused the stream as the host build's decoder does, with EFI_INVALID_PARAMETER (it answered "
      "EFI_UNSUPPORTED)"}},
    {"InspectFails", kInspectFails, {}, {"InspectImage answered EFI_SUCCESS"}},
    {"InspectFailsOtherwise", kInspectFails, {"--image", "@far.efi"},
     {"InspectImage refused the image as the host build of the loader does"}},
    {"InspectChangesAField", kInspectChangesAField, {}, {"the host build of the loader describes the image the same way"}},
    // The memory for the image is given by the driver's description; the
    // host build's, loading into it, ran past its end.
    {"InspectShrinksTheImage", kInspectShrinksTheImage, {},
     {"the host build of the loader describes the image the same way"}},
    {"LoadFails", kLoadFails, {}, {"LoadImage answered EFI_SUCCESS"}},
    {"LoadFailsOtherwise", kLoadFails, {"--image", "#fixture_runtime_fixed.efi"},
     {"LoadImage refused the image as the host build of the loader does"}},
    {"LoadMovesTheEntry", kLoadMovesTheEntry, {}, {"the entry point, RVA 0x0, is code of the image"}},
    {"LoadShiftsTheEntry", kLoadShiftsTheEntry, {},
     {"the entry point, RVA 0x1017, is code of the image (the host build of the loader gives RVA 0x1016)"}},
    // The fixup log is sized by the record LoadImage leaves; without a log
    // the relocation alone was compared, and this passed.
    {"LoadForgetsTheFixupLog", kLoadForgetsTheFixupLog, {},
     {"the host build of the loader leaves the record the same way, field for field"}},
    // The read callback and its handle are the consumer's fields too.
    {"LoadDropsTheReadHandle", kLoadDropsTheReadHandle, {},
     {"the host build of the loader leaves the record the same way, field for field"}},
    {"RelocateFails", kRelocateFails, {}, {"RelocateImage answered EFI_SUCCESS"}},
    {"RelocatesNothing", kRelocatesNothing, {},
     {"the loaded headers name the load address as their image base",
      "it ran and found every absolute address it holds pointing at its own code and data"}},
    {"RelocateChangesAByte", kRelocateChangesAByte, {},
     {"the host build of the loader, loading the same file for the same address"}},
    {"RelocateChangesTheRecord", kRelocateChangesTheRecord, {}, {"the image's record is unchanged but for error_code"}},
    {"SaveWritesPastTheContext", kSaveWritesPastTheContext, {},
     {"nothing before or past the 96 bytes of the context was written"}},
    {"SaveWritesBeforeTheContext", kSaveWritesBeforeTheContext, {},
     {"nothing before or past the 96 bytes of the context was written"}},
    {"SaveClobbersR9", kSaveClobbersR9, {}, {"SaveContext's first return left every register but RAX as it was"}},
    // Saved and resumed alike, R10 and R11 came back as the first return
    // left them; the context's layout and that return tell.
    {"SaveSwapsR10AndR11", kSaveSwapsR10AndR11, {},
     {"SaveContext's first return left every register but RAX as it was", "the context holds the twelve slots"}},
    {"ResumeLosesR10", kResumeLosesR10, {}, {"RBX, RBP, RDI, RSI and R10 to R15 came back as saved"}},
    {"SaveReturnsOne", kSaveReturnsOne, {},
     {"SaveContext returned 0 from its call", "ResumeContext, called twice from deeper down the stack, came back"}},
};

class BrokenPromiseTest : public BatonTest, public testing::WithParamInterface<BrokenPromise> {};

TEST_P(BrokenPromiseTest, FailsItsCheck) {
  const BrokenPromise& c = GetParam();
  WriteRoadFixtures(*this, c);
  std::vector<std::string> args = {"run", "--driver", Image("cli_driver_wrapped.efi"), "--record",
                                   BehaviourRecord(c.behaviour)};
  for (const std::string& arg : c.extra) {
    args.push_back(arg[0] == '@' ? Path(arg.substr(1)) : arg[0] == '#' ? Image(arg.substr(1)) : arg);
  }
  const Result result = Run(args);
  EXPECT_EQ(result.exit, 1) << result.out << result.err;
  for (const std::string& check : c.failed) EXPECT_TRUE(Contains(result.out, "  FAIL  " + check)) << result.out;
  const std::regex verdict("\nVerdict: FAIL: (\\d+ of \\d+ checks did not hold|the run ended early: )");
  EXPECT_TRUE(std::regex_search(result.out, verdict)) << result.out;
}

INSTANTIATE_TEST_SUITE_P(BrokenPromises, BrokenPromiseTest, testing::ValuesIn(kBrokenPromises),
                         [](const testing::TestParamInfo<BrokenPromise>& info) { return std::string(info.param.name); });

// A service that answers EFI_SUCCESS after reading or writing memory it was
// not given ends the run: what it wrote may be the consumer's.
TEST_F(BatonTest, StrayAccessesEndTheRun) {
  using namespace baton_test;
  const std::pair<Behaviour, std::string> stray_accesses[] = {
      {kFlushWritesItsCallersFrame,
       "FlushCache did not complete: a write into its caller's stack frame, 0 bytes above its stack arguments"},
      {kLoadWritesPastTheRecord, "(the image's record (or the guard page behind it), offset 0x80)"},
      {kGetInfoWritesWide, "(the destination size GetInfo writes (or the guard page behind it), offset 0x4)"},
      {kHooksWritePastTheField, "(the field given to MachineRelocate (or the guard page behind it), offset 0x8)"},
      {kDecompressReadsPastTheStream, "(the stream given to GetInfo and Decompress (or the guard page behind it), "
                                      "offset 0x"},
      // The stream is the consumer's, to be read only.
      {kDecompressWritesTheStream, "Decompress did not complete: a write to 0x"},
      // The read callback is the simulator's own code: its arguments are
      // checked before it touches memory for the image.
      {kInspectReadsWithAnotherHandle, "InspectImage did not complete: a read callback call with the handle 0x"},
      {kInspectReadsToAddress8, "InspectImage did not complete: a read callback call for 64 bytes into 0x8, outside "
                                "the memory the driver was given at a call of the read callback"},
      // Below the stack pointer at its call lie the callback's own frames.
      {kInspectReadsBelowItsStack, "InspectImage did not complete: a read callback call for 1024 bytes into 0x"},
      // What no check can catch ends the run's process, not the command.
      {kInspectCallsMisaligned, "InspectImage did not complete: the run's process ended with "},
  };
  for (const auto& [behaviour, said] : stray_accesses) {
    const std::string record = BehaviourRecord(behaviour);
    SCOPED_TRACE(record);
    const Result result = Run({"run", "--driver", Image("cli_driver_wrapped.efi"), "--record", record});
    EXPECT_EQ(result.exit, 1);
    EXPECT_TRUE(Contains(result.out, "Verdict: FAIL: the run ended early: ")) << result.out;
    EXPECT_TRUE(Contains(result.out, said)) << result.out;
  }
}

TEST_F(BatonTest, RunTakesAnotherImageAndVariant) {
  // A PE file is compressed for the consumer; a stream is decoded as it is.
  const Result pe = Run({"run", "--image", Image("fixture_driver.efi"), "--variant", "5"});
  EXPECT_EQ(pe.exit, 0) << pe.out;
  EXPECT_TRUE(Contains(pe.out, "5-bit stream")) << pe.out;
  EXPECT_FALSE(Contains(pe.out, "4-bit stream")) << pe.out;
  // A PE32 header holds the low 32 bits of the load address.
  const Result pe32 = Run({"run", "--image", Image("fixture_ia32.efi")});
  EXPECT_EQ(pe32.exit, 0) << pe32.out;
  EXPECT_TRUE(Contains(pe32.out, "ok    the loaded headers name the load address as their image base (its low 32 "
                                 "bits, in a PE32 header)")) << pe32.out;

  ASSERT_EQ(Run({"compress", "--variant", "4", Image("fixture_app.efi"), Path("app.z")}).exit, 0);
  const Result named = Run({"run", "--image", Path("app.z"), "--variant", "4"});
  EXPECT_EQ(named.exit, 0) << named.out;
  const Result guessed = Run({"run", "--image", Path("app.z")});
  EXPECT_EQ(guessed.exit, 0) << guessed.out;
  EXPECT_TRUE(Contains(guessed.out, "4-bit (the only one that decodes the stream)")) << guessed.out;
  // The driver is right to refuse a stream named with the wrong variant, as
  // the host build refuses it; the image is then not loaded.
  const Result wrong = Run({"run", "--image", Path("app.z"), "--variant", "5"});
  EXPECT_EQ(wrong.exit, 0) << wrong.out;
  EXPECT_TRUE(Contains(wrong.out, "ok    Decompress refused the stream as the host build's decoder does")) << wrong.out;
  EXPECT_TRUE(Contains(wrong.out, "; the image was not loaded: Decompress refused the 5-bit stream, as the host "
                                  "build's decoder does")) << wrong.out;
}

// ----- load, rebase, te -----

struct LoadCase {
  std::string path;
  uint64_t base;
  uint64_t relocate_to;  // 0: none given
};

std::vector<LoadCase> LoadCases() {
  std::vector<LoadCase> cases;
  for (const char* name : {"fixture_app.efi", "fixture_driver.efi", "fixture_runtime.efi", "fixture_ia32.efi"}) {
    cases.push_back({Image(name), 0x20000000, 0});
    cases.push_back({Image(name), 0x20000000, 0x123450000});
  }
  for (const char* path : {"/usr/lib/systemd/boot/efi/systemd-bootx64.efi", "/usr/lib/systemd/boot/efi/linuxx64.efi.stub",
                           "/usr/lib/shim/shimx64.efi", "/usr/lib/shim/mmx64.efi", "/usr/lib/shim/fbx64.efi"}) {
    if (Exists(path)) cases.push_back({path, 0x30000000, 0});
  }
  return cases;
}

TEST_F(BatonTest, LoadWritesWhatTheLibraryLoads) {
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.path + " relocated to " + std::to_string(c.relocate_to));
    std::vector<std::string> args = {"load", c.path, "--base", std::to_string(c.base), "--out", Path("image.bin"),
                                     "--fixup-log", Path("fixups.bin")};
    if (c.relocate_to != 0) args.insert(args.end(), {"--relocate-to", std::to_string(c.relocate_to)});
    const Result result = Run(args);
    ASSERT_EQ(result.exit, 0) << result.err;
    baton::LoadOptions options;
    options.relocate_to = c.relocate_to != 0 ? c.relocate_to : c.base;
    options.fixup_log = true;
    const baton::LoadedImage expected = baton::LoadFile(ReadBytes(c.path), options);
    ASSERT_EQ(expected.failed_step, baton::LoadStep::kDone);
    const std::vector<uint8_t> loaded = ReadBytes(Path("image.bin"));
    ASSERT_EQ(loaded.size(), expected.memory.size());
    EXPECT_EQ(std::memcmp(loaded.data(), expected.memory.data(), loaded.size()), 0);
    EXPECT_EQ(ReadBytes(Path("fixups.bin")), expected.fixup_log);
    // Addresses are shown as at the base.
    char entry[64];
    std::snprintf(entry, sizeof entry, "entry_point         0x%llX",
                  static_cast<unsigned long long>(expected.context.entry_point - expected.memory.address() + c.base));
    EXPECT_TRUE(Contains(result.out, entry)) << result.out;
    char relocated[64];
    std::snprintf(relocated, sizeof relocated, "relocate_to         0x%llX",
                  static_cast<unsigned long long>(options.relocate_to));
    EXPECT_TRUE(Contains(result.out, relocated)) << result.out;
  }
}

TEST_F(BatonTest, RebasedCopyLoadsAtItsBaseWithoutRelocation) {
  ASSERT_EQ(Run({"te", Image("fixture_driver.efi"), Path("driver.te")}).exit, 0);
  for (const std::string& path : {Image("fixture_app.efi"), Image("fixture_driver.efi"), Image("fixture_ia32.efi"),
                                  Path("driver.te"), std::string(BATON_EFI_PATH)}) {
    SCOPED_TRACE(path);
    const std::string base = "0x28000000";
    const Result rebased = Run({"rebase", path, "--base", base, "--out", Path("rebased")});
    ASSERT_EQ(rebased.exit, 0) << rebased.err;
    ASSERT_EQ(Run({"load", path, "--base", base, "--out", Path("original.bin")}).exit, 0);
    ASSERT_EQ(Run({"load", Path("rebased"), "--base", base, "--out", Path("rebased.bin"), "--fixup-log",
                   Path("log")}).exit, 0);
    EXPECT_EQ(ReadBytes(Path("rebased.bin")), ReadBytes(Path("original.bin")));
    // Linked at the base now: relocating there adds nothing.
    const Result inspected = Run({"inspect", Path("rebased")});
    EXPECT_TRUE(Contains(inspected.out, "base_address        " + base)) << inspected.out;
    EXPECT_EQ(ReadBytes(Path("rebased")).size(), ReadBytes(path).size()) << "the file keeps its layout";
  }
  const Result fixed = Run({"rebase", Image("fixture_runtime_fixed.efi"), "--base", "0x28000000", "--out", Path("x")});
  EXPECT_EQ(fixed.exit, 1);
  EXPECT_TRUE(Contains(fixed.err, "its relocations are stripped; it can only run at its linked base")) << fixed.err;
  EXPECT_FALSE(Exists(Path("x")));
}

// Rebasing loads the file one way at a time, so an image whose relocations
// are stripped can be rebased for its own base; a file whose bytes serve
// two places in the image is refused instead of giving a copy that does not
// load as the relocated image.
TEST_F(BatonTest, RebaseKeepsToCopiesThatLoadAsTheRelocatedImage) {
  image_test::PeFixture stripped;
  stripped.characteristics = 0x0023;  // relocations stripped
  stripped.image_base = 0x28000000;
  stripped.sections = {{0x1000, std::nullopt, std::vector<uint8_t>(0x200, 0xC3)}};
  WriteBytes(Path("stripped.efi"), image_test::BuildPe(stripped).bytes);
  const Result own_base = Run({"rebase", Path("stripped.efi"), "--base", "0x28000000", "--out", Path("out")});
  EXPECT_EQ(own_base.exit, 0) << own_base.err;
  EXPECT_TRUE(Contains(own_base.out, ": 0 bytes changed")) << own_base.out;
  EXPECT_EQ(ReadBytes(Path("out")), ReadBytes(Path("stripped.efi")));

  // Two sections on the same raw data; only the first one's field is relocated.
  std::vector<uint8_t> fields(0x200, 0);
  WriteLe64(fields.data(), 0x10001008);
  const std::vector<uint8_t> relocations = image_test::RelocationBlock(0x1000, {0xA000, 0});
  image_test::PeFixture shared;
  shared.sections = {{0x1000, std::nullopt, fields},
                     {0x2000, 0x200, {}, 0x200, 0x200},
                     {0x3000, std::nullopt, relocations}};
  shared.directories[5] = {0x3000, static_cast<uint32_t>(relocations.size())};
  WriteBytes(Path("shared.efi"), image_test::BuildPe(shared).bytes);
  const Result refused = Run({"rebase", Path("shared.efi"), "--base", "0x28000000", "--out", Path("o")});
  EXPECT_EQ(refused.exit, 1) << refused.out;
  EXPECT_TRUE(Contains(refused.err, "the file's bytes serve more than one place in the image")) << refused.err;
  EXPECT_FALSE(Exists(Path("o")));
}

// A name in an image may hold any byte.  JSON must be UTF-8: well-formed
// sequences pass, every other byte becomes U+FFFD (here a stray 0xFF and a
// surrogate's three bytes).  Neither output may pass control characters to
// the terminal: ESC, and the C1 control CSI both as U+009B and as the lone
// byte 0x9B, are escaped.
TEST_F(BatonTest, NamesFromAnImageAreShownSafely) {
  constexpr uint32_t kCodeView = 2;
  const char* name = "a\xFF" "b\xE2\x82\xAC\xED\xA0\x80\x1B[2J\xC2\x9B" "1m\x9B" "0m.pdb";
  const std::vector<uint8_t> record = image_test::CodeViewRecord("RSDS", name);
  image_test::PeFixture fixture;
  fixture.sections = {{0x1000, std::nullopt,
                       image_test::Concat(image_test::DebugEntry(kCodeView, static_cast<uint32_t>(record.size()),
                                                                 0x101C, 0),
                                          record)}};
  fixture.directories[6] = {0x1000, 28};
  WriteBytes(Path("named.efi"), image_test::BuildPe(fixture).bytes);
  std::vector<std::string> load = {"load", Path("named.efi"), "--base", "0x28000000", "--out", Path("o")};
  const Result text = Run(load);
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, "\\x1B[2J\\xC2\\x9B1m\\x9B0m.pdb\"")) << text.out;
  for (const char* control : {"\x1B", "\x9B"}) EXPECT_FALSE(Contains(text.out, control)) << text.out;
  load.push_back("--json");
  const Result json = Run(load);
  ASSERT_EQ(json.exit, 0) << json.err;
  EXPECT_TRUE(Contains(json.out, "\"pdb_name_text\": \"a\\uFFFDb\xE2\x82\xAC\\uFFFD\\uFFFD\\uFFFD\\u001B[2J\\u009B1m\\uFFFD0m.pdb\""))
      << json.out;
}

// The application's TE file is shorter than its header read, which reaches
// up to BaseOfCode.
TEST_F(BatonTest, TeConversionLoadsLikeItsPeOriginal) {
  for (const auto& [file, kind] : {std::pair{"fixture_driver.efi", "EFI boot service driver"},
                                   std::pair{"fixture_app.efi", "EFI application"}}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(Run({"te", Image(file), Path("app.te")}).exit, 0);
    const Result inspected = Run({"inspect", Path("app.te"), "--json"});
    EXPECT_EQ(inspected.exit, 0);
    EXPECT_TRUE(Contains(inspected.out, "\"is_te\": 1")) << inspected.out;
    const Result run = Run({"run", "--image", Path("app.te")});
    EXPECT_EQ(run.exit, 0) << run.out;
    EXPECT_TRUE(Contains(run.out, std::string("image         TE, x64, ") + kind)) << run.out;
  }
  // A machine this loader does not take is no reason to refuse the
  // conversion (Machine 0x1234).
  std::vector<uint8_t> machine = ReadBytes(Image("fixture_app.efi"));
  WriteLe16(machine.data() + PeOffset(machine) + offsetof(PeFileHeaders, Machine), 0x1234);
  WriteBytes(Path("machine.efi"), machine);
  const Result other = Run({"te", Path("machine.efi"), Path("machine.te")});
  EXPECT_EQ(other.exit, 0) << other.err;
  EXPECT_EQ(ReadLe16(ReadBytes(Path("machine.te")).data() + 2), 0x1234);
}

// ----- compress, decompress, info -----

std::vector<uint8_t> Sample(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  const std::string words[] = {"hand-off ", "block ", "list ", "record ", "GUID ", "driver ", "\n"};
  for (size_t k = 0; k < size;) {
    const std::string& word = words[random() % 7];
    for (char c : word) {
      if (k < size) bytes[k++] = static_cast<uint8_t>(c);
    }
    if (random() % 5 == 0 && k < size) bytes[k++] = static_cast<uint8_t>(random());
  }
  return bytes;
}

TEST_F(BatonTest, CompressAndDecompressRoundTrip) {
  std::vector<std::vector<uint8_t>> inputs = {{}, {0x41}, Sample(100000, 1), ReadBytes(BATON_EFI_PATH)};
  for (size_t k = 0; k < inputs.size(); ++k) {
    WriteBytes(Path("in"), inputs[k]);
    for (const char* variant : {"4", "5"}) {
      SCOPED_TRACE("input " + std::to_string(k) + ", variant " + variant);
      ASSERT_EQ(Run({"compress", "--variant", variant, "--level", k == 2 ? "best" : "fast", Path("in"), Path("z")})
                    .exit,
                0);
      const Result named = Run({"decompress", "--variant", variant, Path("z"), Path("out")});
      EXPECT_EQ(named.exit, 0) << named.err;
      EXPECT_EQ(ReadBytes(Path("out")), inputs[k]);
      const Result guessed = Run({"decompress", Path("z"), Path("out2")});
      EXPECT_EQ(guessed.exit, 0) << guessed.err;
      EXPECT_EQ(ReadBytes(Path("out2")), inputs[k]);
      if (inputs[k].size() > 1000) {
        // Streams of real data decode in their own variant only.
        EXPECT_TRUE(Contains(guessed.out, std::string("the ") + variant + "-bit variant (the ")) << guessed.out;
        const Result info = Run({"info", Path("z")});
        EXPECT_EQ(info.exit, 0);
        EXPECT_TRUE(Contains(info.out, std::string(variant) + "-bit variant       decodes")) << info.out;
        EXPECT_TRUE(Contains(info.out, "scratch 13376 bytes")) << info.out;
      }
    }
  }
}

TEST_F(BatonTest, AutoVariantSaysWhenBothDecode) {
  // An all-zero bit stream decodes to zeros in both variants.
  WriteBytes(Path("zeros.z"), {0, 0, 0, 0, 100, 0, 0, 0});
  const Result same = Run({"decompress", Path("zeros.z"), Path("out")});
  EXPECT_EQ(same.exit, 0) << same.err;
  EXPECT_TRUE(Contains(same.out, "both variants decode it, to the same bytes")) << same.out;
  EXPECT_EQ(ReadBytes(Path("out")), std::vector<uint8_t>(100, 0));

  // Two blocks of single-symbol codes: one 'A', then literals whose 9-bit
  // symbol the 5-bit variant reads two bits later than the 4-bit variant,
  // after its wider position-code fields: "A\x01\x01\x01" against
  // "A\x04\x04\x04".
  WriteBytes(Path("both.z"), {14, 0, 0, 0, 4, 0, 0, 0, 0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x01, 0x00, 0x00});
  const Result differ = Run({"decompress", Path("both.z"), Path("o")});
  EXPECT_EQ(differ.exit, 1);
  EXPECT_TRUE(Contains(differ.err, "both variants decode it, to different bytes; name one with --variant")) << differ.err;
  EXPECT_FALSE(Exists(Path("o")));
  for (const auto& [variant, expected] : {std::pair{"4", std::vector<uint8_t>{'A', 1, 1, 1}},
                                          std::pair{"5", std::vector<uint8_t>{'A', 4, 4, 4}}}) {
    EXPECT_EQ(Run({"decompress", "--variant", variant, Path("both.z"), Path("o")}).exit, 0);
    EXPECT_EQ(ReadBytes(Path("o")), expected) << variant;
  }
  const Result info = Run({"info", Path("both.z")});
  EXPECT_TRUE(Contains(info.out, "both variants decode it, to different bytes")) << info.out;
  // The run cannot choose either; that is the file's doing, not the driver's.
  const Result run = Run({"run", "--image", Path("both.z")});
  EXPECT_EQ(run.exit, 0) << run.out;
  EXPECT_TRUE(Contains(run.out, "; the image was not loaded: both variants decode " + Path("both.z") +
                                    ", to different bytes; name one with --variant"))
      << run.out;
}

// ----- bad input -----

// The test application (PE32+) with one u32 of its PE headers changed; the
// field's offset is counted from the PE signature.
std::vector<uint8_t> AppWith(uint64_t pe_field, uint32_t value) {
  std::vector<uint8_t> file = ReadBytes(Image("fixture_app.efi"));
  WriteLe32(file.data() + PeOffset(file) + pe_field, value);
  return file;
}
constexpr uint64_t kSectionAlignmentField = offsetof(PeHeaders64, SectionAlignment);
constexpr uint64_t kSizeOfImageField = offsetof(PeHeaders64, SizeOfImage);
constexpr uint64_t kRelocationSizeField = offsetof(PeHeaders64, DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size);

// Memory the simulator provides itself, it does not refuse in its check
// against the host loader.
TEST_F(BatonTest, RunTakesAnImageOfSeveralHundredMegabytes) {
  WriteBytes(Path("large.efi"), AppWith(kSizeOfImageField, 320u << 20));
  const Result result = Run({"run", "--image", Path("large.efi")});
  EXPECT_EQ(result.exit, 0) << result.out;
  EXPECT_TRUE(Contains(result.out, "ok    the host build of the loader, loading the same file for the same address, "
                                   "gives the same 335544320 bytes")) << result.out;
}

// An image that no loader may load at a second address, no image at all,
// or a file that is no stream, is refused by the driver as the host build
// refuses it: that refusal holds.  Neither it nor an image or stream too
// large for the simulator's memory ends the run: the services that need no
// image are still called, and the verdict says why the image was not loaded.
TEST_F(BatonTest, RunGoesOnWithoutAnImageItCannotLoad) {
  WriteBytes(Path("text"), std::vector<uint8_t>(3000, 'x'));
  ASSERT_EQ(Run({"compress", Path("text"), Path("text.z")}).exit, 0);
  WriteBytes(Path("huge.efi"), AppWith(kSizeOfImageField, 0x50000000));
  WriteBytes(Path("huge.z"), {0, 0, 0, 0, 0, 0, 0, 0x40});  // promises 1 GiB
  WriteBytes(Path("short"), {1, 2, 3});
  std::vector<uint8_t> garbage = {16, 0, 0, 0, 100, 0, 0, 0};  // 16 bytes of ones, no set either variant takes
  garbage.resize(24, 0xFF);
  WriteBytes(Path("garbage"), garbage);
  WriteLe32(garbage.data() + 4, 256u << 20);  // the largest size the simulator decodes
  WriteBytes(Path("garbage-256m"), garbage);
  const std::pair<std::string, std::string> cases[] = {
      {Image("fixture_runtime_fixed.efi"),
       "ok    LoadImage refused the image as the host build of the loader does, with EFI_LOAD_ERROR and error_code "
       "IMAGE_ERR_SUBSYSTEM"},
      {Path("text.z"),
       "ok    InspectImage refused the image as the host build of the loader does, with EFI_UNSUPPORTED and "
       "error_code IMAGE_ERR_HEADER"},
      {Path("huge.efi"), "; the image was not loaded: it needs 1342177280 bytes"},
      {Path("huge.z"), "; the image was not loaded: the 5-bit stream decodes to 1073741824 bytes"},
      {Path("short"), "ok    GetInfo refused the stream as the host build's decoder does, with EFI_INVALID_PARAMETER"},
      {Path("garbage"), "; the image was not loaded: neither variant decodes " + Path("garbage")},
      {Path("garbage-256m"), "; the image was not loaded: neither variant decodes " + Path("garbage-256m")},
  };
  for (const auto& [image, said] : cases) {
    SCOPED_TRACE(image);
    const Result result = Run({"run", "--image", image});
    EXPECT_EQ(result.exit, 0) << result.out;
    EXPECT_TRUE(Contains(result.out, said)) << result.out;
    EXPECT_FALSE(Contains(result.out, "FAIL")) << result.out;
    EXPECT_FALSE(Contains(result.out, "RelocateImage through")) << result.out;
    EXPECT_TRUE(Contains(result.out, "ok    the second hook refused a type-5 relocation")) << result.out;
    EXPECT_TRUE(Contains(result.out, "; the image was not loaded: ")) << result.out;
    // A refused stream costs the pages decoded before the refusal, not the
    // size its header promises (the run once took 800 MiB for 24 bytes).
    // Under memcheck, Valgrind's own memory is in the peak too.
    if (std::getenv("BATON_UNDER_MEMCHECK") == nullptr) {
      EXPECT_LT(result.peak_kib, 128 << 10);
    }
  }
}

// A stream compressed from a known original (the built-in one, or a PE/TE
// file compressed on the fly) must decode to it.  The host build's decoder
// is the driver's own code, so a refusal by both is a fault of that code,
// not a file to go on without.  No command line makes the host build
// refuse its own compressor's stream, so the consumer is given one directly.
TEST(RunSimulation, AStreamOfAKnownOriginalMustDecodeWhateverTheHostDecoderSays) {
  namespace sim = baton::sim;
  sim::RunOptions options;
  options.driver = ReadBytes(BATON_EFI_PATH);
  options.driver_name = "baton.efi";
  std::vector<uint8_t> refused = {16, 0, 0, 0, 100, 0, 0, 0};  // 16 bytes of ones, no set the 4-bit variant takes
  refused.resize(24, 0xFF);
  options.image.origin = "a stream said to be fixture_app.efi";
  options.image.streams.push_back({4, refused, true});
  options.image.original = ReadBytes(Image("fixture_app.efi"));
  const sim::RunReport report = sim::RunSimulation(options);
  EXPECT_FALSE(report.Passed()) << report.image_not_loaded;
  bool failed = false;
  for (const sim::Step& step : report.consumer_calls) {
    for (const sim::Check& check : step.checks) failed |= !check.held && check.text == "the stream decoded (EFI_SUCCESS)";
  }
  EXPECT_TRUE(failed);
}

// LoadImage and RelocateImage are held to the host build's answers: an
// entry point outside the image is loaded as 0 with IMAGE_ERR_ADDRESS
// noted, one in no code section is taken as it is, a relocation directory of Size 0 at RVA 0 is relocated with
// IMAGE_ERR_ADDRESS noted, and a block that ends outside the image is
// refused, after which the consumer goes on without the image.
TEST_F(BatonTest, RunHoldsLoadingToTheHostLoader) {
  // A driver whose first section, at its entry point, is code.
  auto write = [&](const std::string& name, const image_test::PeFixture& fixture) {
    image_test::BuiltImage built = image_test::BuildPe(fixture);
    constexpr uint64_t kFirstSectionCharacteristics =
        sizeof(PeHeaders64) + offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics);
    WriteLe32(built.bytes.data() + built.pe_offset + kFirstSectionCharacteristics, 0x60000020);
    WriteBytes(Path(name), built.bytes);
  };
  image_test::PeFixture empty;
  empty.subsystem = 11;
  empty.sections = {{.virtual_address = 0x1000, .data = std::vector<uint8_t>(16, 0xC3)}};
  write("empty-directory.efi", empty);
  image_test::PeFixture outside = empty;
  outside.sections.push_back({.virtual_address = 0x2000, .data = image_test::RelocationBlock(0x1000, {0xA000})});
  outside.directories[5] = {0x2000, 12};
  WriteLe32(outside.sections[1].data.data() + 4, 0x10000);  // Block Size: 64 KiB, past the image's end
  write("block-outside.efi", outside);
  constexpr uint64_t kEntryPointField = offsetof(PeHeaders64, AddressOfEntryPoint);
  WriteBytes(Path("entry-outside.efi"), AppWith(kEntryPointField, 0x7FFFF000));
  WriteBytes(Path("entry-in-headers.efi"), AppWith(kEntryPointField, 0x10));
  const std::pair<std::string, std::string> cases[] = {
      {"entry-outside.efi",
       "ok    LoadImage answered EFI_SUCCESS with error_code IMAGE_ERR_ADDRESS\n"
       "    ok    the entry point lies outside the image, and is 0 as the host build of the loader gives it"},
      {"entry-in-headers.efi",
       "ok    the entry point, RVA 0x10, is where the host build of the loader puts it, in no code section"},
      {"empty-directory.efi", "ok    RelocateImage answered EFI_SUCCESS with error_code IMAGE_ERR_ADDRESS"},
      {"block-outside.efi",
       "ok    RelocateImage refused the image as the host build of the loader does, with EFI_LOAD_ERROR and "
       "error_code IMAGE_ERR_RELOC"},
  };
  for (const auto& [name, said] : cases) {
    SCOPED_TRACE(name);
    const Result result = Run({"run", "--image", Path(name)});
    EXPECT_EQ(result.exit, 0) << result.out;
    EXPECT_TRUE(Contains(result.out, said)) << result.out;
    EXPECT_TRUE(Contains(result.out, "ok    the second hook refused a type-5 relocation")) << result.out;
  }
}

// A section alignment that is no power of two is refused at inspection, by
// the image's loader as by the host build, before any memory is provided.
TEST_F(BatonTest, RunReportsAnAlignmentThatIsNoPowerOfTwoAsRefused) {
  WriteBytes(Path("odd.efi"), AppWith(kSectionAlignmentField, 0x1001));
  const Result result = Run({"run", "--image", Path("odd.efi")});
  ASSERT_EQ(result.exit, 0) << result.out;
  EXPECT_TRUE(Contains(result.out,
                       "ok    InspectImage refused the image as the host build of the loader does, "
                       "with EFI_UNSUPPORTED and error_code IMAGE_ERR_HEADER"))
      << result.out;
}

// ----- bad input: one line, one exit status -----

// The files the bad-input cases read, in the case's own folder.
void WriteBadInputFixtures(const BatonTest& test) {
  const auto path = [&](const char* name) { return test.Path(name); };
  WriteBytes(path("text"), std::vector<uint8_t>(300, 'x'));
  // A relocation directory Size that asks for a fixup log of 1 GiB + 8 bytes.
  WriteBytes(path("huge-log.efi"), AppWith(kRelocationSizeField, 0x10000002));
  // A relocation directory (one empty block) with a section behind it: the
  // TE form's memory would end before that section.
  image_test::PeFixture behind;
  behind.sections = {{.virtual_address = 0x1000, .data = {0x00, 0x10, 0, 0, 8, 0, 0, 0}},
                     {.virtual_address = 0x2000, .data = std::vector<uint8_t>(16, 0xC3)}};
  behind.directories[5] = {0x1000, 8};
  WriteBytes(path("reloc-first.efi"), image_test::BuildPe(behind).bytes);
  // A relocation directory that ends near 1 GiB: its TE form is given no
  // more memory than the PE form's 20 KiB.
  WriteBytes(path("far-reloc.efi"), AppWith(kRelocationSizeField, 0x3FFF0000));
  // A PE form of 1.25 GiB: its TE form is refused on the largest memory
  // provided, not on what the PE form needs.
  std::vector<uint8_t> big = AppWith(kSizeOfImageField, 0x50000000);
  WriteLe32(big.data() + PeOffset(big) + kRelocationSizeField, 0x48000000);
  WriteBytes(path("big.efi"), big);
  // Machine i386 on PE32+ headers: the loader reads them as PE32, where a
  // debug directory in .text, whose raw data lies beyond the file, fails its
  // read; the TE header carries the PE32+ directories, which the loader
  // takes, and without a relocation directory its memory ends at 0.
  std::vector<uint8_t> i386 = ReadBytes(Image("fixture_app.efi"));
  uint8_t* const headers = i386.data() + PeOffset(i386);
  const EFI_IMAGE_DATA_DIRECTORY& pe32_debug = reinterpret_cast<PeHeaders32*>(headers)->DataDirectory[6];
  const uint64_t pe32_debug_at = reinterpret_cast<const uint8_t*>(&pe32_debug) - headers;
  WriteLe16(headers + offsetof(PeFileHeaders, Machine), IMAGE_FILE_MACHINE_I386);
  WriteLe32(headers + offsetof(PeHeaders32, NumberOfRvaAndSizes), 7);
  WriteLe32(headers + pe32_debug_at + offsetof(EFI_IMAGE_DATA_DIRECTORY, VirtualAddress), 0x1000);  // in .text
  WriteLe32(headers + pe32_debug_at + offsetof(EFI_IMAGE_DATA_DIRECTORY, Size), 0x1C);
  WriteLe32(headers + offsetof(PeHeaders64, DataDirectory[5].VirtualAddress), 0);  // no base relocation directory
  WriteLe32(headers + offsetof(PeHeaders64, DataDirectory[5].Size), 0);
  WriteLe32(headers + sizeof(PeHeaders64) + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData), 0x10000000);
  WriteBytes(path("i386-on-pe32plus.efi"), i386);
  // The test application cut short inside its headers' reach: its .data
  // section's raw data, at 0x800, lies past the end.
  std::vector<uint8_t> cut_image = ReadBytes(Image("fixture_app.efi"));
  cut_image.resize(0x7D0);
  WriteBytes(path("cut.efi"), cut_image);
  std::vector<uint8_t> arm64 = ReadBytes(Image("fixture_app.efi"));
  WriteLe16(arm64.data() + PeOffset(arm64) + offsetof(PeFileHeaders, Machine), 0xAA64);
  WriteBytes(path("arm64.efi"), arm64);
  std::vector<uint8_t> console = ReadBytes(Image("fixture_app.efi"));
  WriteLe16(console.data() + PeOffset(console) + offsetof(PeHeaders64, Subsystem), 3);
  WriteBytes(path("console.efi"), console);
  WriteBytes(path("odd-alignment.efi"), AppWith(kSectionAlignmentField, 0x1001));
  WriteBytes(path("short"), {1, 2, 3, 4, 5});
  WriteBytes(path("promise"), {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  WriteBytes(path("cut"), {0x40, 0, 0, 0, 0x10, 0, 0, 0, 1, 2, 3});
  WriteBytes(path("not-a-dump"), std::vector<uint8_t>(40, 0));
  std::vector<uint8_t> cut_dump = {'B', 'A', 'T', 'O', 'N', 'H', 'O', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 99};
  cut_dump.resize(40);
  WriteBytes(path("cut-dump"), cut_dump);
  // A well-formed list of more 8-byte records than any list holds: walked
  // whole, it would take many times its size in memory.
  constexpr uint64_t kRecords = (uint64_t{1} << 16) + 1;
  std::vector<uint8_t> many(24 + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 8 * kRecords + 8, 0);
  std::memcpy(many.data(), "BATONHOB", 8);
  WriteLe64(many.data() + 16, many.size() - 24);
  uint8_t* list = many.data() + 24;
  const uint64_t end_of_list = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 8 * kRecords;  // the list standing at address 0
  WriteLe16(list + offsetof(EFI_HOB_GENERIC_HEADER, HobType), 1);
  WriteLe16(list + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  WriteLe64(list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), end_of_list);
  WriteLe64(list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom), end_of_list + 8);
  WriteLe64(list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop), end_of_list + 8);
  for (uint64_t at = sizeof(EFI_HOB_HANDOFF_INFO_TABLE); at <= end_of_list; at += 8) {
    WriteLe16(list + at + offsetof(EFI_HOB_GENERIC_HEADER, HobType), at == end_of_list ? 0xFFFF : 3);
    WriteLe16(list + at + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), 8);
  }
  WriteBytes(path("many.hob"), many);
  ::mkdir(path("folder").c_str(), 0755);
  ::symlink("o", path("to-o").c_str());  // leads nowhere yet
  ::symlink("loop", path("loop").c_str());
}

struct BadInput {
  const char* name;  // the case's name in ctest
  // "@x" is the file x of the case's folder, "#x" the built image x;
  // "@many-records" and "@large-records" stand for many --record options.
  std::vector<std::string> args;
  int exit;
  std::string message;
};

// Records for the list beyond what one can hold beside the seven and its
// end-of-list record (the driver, rightly appending, failed the list's
// check), and records of more than 64 MiB in all.
std::vector<std::string> ManyRecords(uint64_t count, const char* record) {
  std::vector<std::string> args;
  for (uint64_t k = 0; k < count; ++k) args.insert(args.end(), {"--record", record});
  return args;
}

std::vector<std::string> Expanded(const BatonTest& test, const std::vector<std::string>& args) {
  std::vector<std::string> expanded;
  for (const std::string& arg : args) {
    if (arg == "@many-records") {
      const std::vector<std::string> more = ManyRecords((uint64_t{1} << 16) - 7, "2:8");
      expanded.insert(expanded.end(), more.begin(), more.end());
    } else if (arg == "@large-records") {
      const std::vector<std::string> more = ManyRecords(1025, "2:65528");
      expanded.insert(expanded.end(), more.begin(), more.end());
    } else if (arg.size() > 1 && arg[0] == '@') {
      expanded.push_back(test.Path(arg.substr(1)));
    } else if (arg.size() > 1 && arg[0] == '#') {
      expanded.push_back(Image(arg.substr(1)));
    } else {
      expanded.push_back(arg);
    }
  }
  return expanded;
}

const BadInput kBadInputs[] = {
    {"UnknownCommand", {"frobnicate"}, 2, "baton: unknown command \"frobnicate\""},
    {"UnknownOption", {"run", "--bogus"}, 2, "baton run: unknown option --bogus"},
    {"UnknownShortOption", {"inspect", "-x", "#fixture_app.efi"}, 2, "baton inspect: unknown option -x"},
    {"MissingDriver", {"run", "--driver", "@missing.efi"}, 1, "missing.efi: cannot open: No such file or directory"},
    {"DriverNotAnImage", {"run", "--driver", "@text"}, 1,
     "cannot load text with the host loader: InspectImage answered EFI_UNSUPPORTED (error_code IMAGE_ERR_HEADER)"},
    {"NumberWithLetters", {"run", "--free-bytes", "12x"}, 2, "--free-bytes: \"12x\" is not a number"},
    {"HexPrefixAlone", {"run", "--free-bytes", "0x"}, 2, "is not a number"},
    {"NegativeNumber", {"run", "--free-bytes", "-1"}, 2, "is not a number"},
    {"NumberBeyond64Bits", {"run", "--free-bytes", "99999999999999999999"}, 2, "does not fit in 64 bits"},
    {"RunVariant", {"run", "--variant", "6"}, 2, "--variant: \"6\" is not a variant (4 or 5)"},
    {"NotAGuid", {"run", "--preexisting", "nonsense"}, 2, "--preexisting: \"nonsense\" is not a GUID"},
    {"RecordOfAListType", {"run", "--record", "1:56"}, 2, "is not a record of another type"},
    {"RecordLength", {"run", "--record", "3:12"}, 2, "is not a multiple of 8"},
    {"TooManyRecords", {"run", "@many-records"}, 2, "--record and --preexisting: 65529 records are more than 65528"},
    {"RecordsTooLarge", {"run", "--preexisting", "ImageLoaderTableGuid", "@large-records"}, 2,
     "--record and --preexisting: the records take 67166232 bytes, more than 64 MiB"},
    {"NoEntryRuns", {"run", "--entry-runs", "0"}, 2, "--entry-runs: 0 is not 1 to 16"},
    {"ImageIsAFolder", {"run", "--image", "@folder"}, 1, "folder: is a directory"},
    {"InspectNotAnImage", {"inspect", "@text"}, 1,
     "not an image the loader takes: InspectImage answered EFI_UNSUPPORTED, error_code IMAGE_ERR_HEADER: neither a PE "
     "signature nor a TE header at byte 0"},
    {"InspectNothingOnStandardInput", {"inspect", "-"}, 1, "standard input: not an image the loader takes"},
    {"InspectOtherMachine", {"inspect", "@arm64.efi"}, 1,
     "InspectImage answered EFI_UNSUPPORTED, error_code IMAGE_ERR_NONE: machine 0xAA64 (ARM64) is not one this "
     "loader takes: i386 (0x14C), x64 (0x8664) or EBC (0xEBC)"},
    {"InspectOtherSubsystem", {"inspect", "@console.efi"}, 1,
     "error_code IMAGE_ERR_SUBSYSTEM: subsystem 3 (Windows console) is not one of the EFI subsystems, 10 to 13"},
    {"InspectAlignmentNoPowerOfTwo", {"inspect", "@odd-alignment.efi"}, 1,
     "error_code IMAGE_ERR_HEADER: the section alignment 0x1001 is not a power of two"},
    // A real binary whose sections go on behind its relocation directory;
    // its sections' names come from the PE file's string table.
    {"TeOfARealImageWithSectionsBehind", {"te", "/usr/lib/shim/shimx64.efi", "@o"}, 1,
     "its TE form would not load: LoadImage answered EFI_LOAD_ERROR, error_code IMAGE_ERR_SECTION: section ."},
    {"LoadFileCutShort", {"load", "@cut.efi", "--base", "0x20000000", "--out", "@o"}, 1,
     "LoadImage answered EFI_END_OF_FILE, error_code IMAGE_ERR_READ: the file ends at byte 2000, but section .data "
     "needs 48 bytes at 0x800"},
    {"InspectWithoutFile", {"inspect"}, 2, "missing FILE"},
    {"InspectTwoFiles", {"inspect", "#fixture_app.efi", "#fixture_app.efi"}, 2, "unexpected argument"},
    {"LoadMisaligned", {"load", "#fixture_app.efi", "--base", "0x20000800", "--out", "@o"}, 2,
     "--base: 0x20000800 is not a multiple of the image's section alignment 0x1000"},
    {"LoadBaseInWords", {"load", "#fixture_app.efi", "--base", "twenty", "--out", "@o"}, 2,
     "--base: \"twenty\" is not a number"},
    {"LoadWithoutBase", {"load", "#fixture_app.efi", "--out", "@o"}, 2, "--base ADDR is required"},
    {"LoadRelocatedToZero", {"load", "#fixture_app.efi", "--base", "0x20000000", "--relocate-to", "0", "--out", "@o"},
     2, "--relocate-to: 0 is no address to run an image at"},
    {"LoadWithoutOut", {"load", "#fixture_app.efi", "--base", "0x20000000"}, 2, "--out FILE is required"},
    {"LoadIntoTooLittle", {"load", "#fixture_app.efi", "--base", "0x20000000", "--image-size", "16", "--out", "@o"}, 1,
     "LoadImage answered EFI_BUFFER_TOO_SMALL, error_code IMAGE_ERR_SIZE: the memory given is 16 bytes"},
    {"LoadIntoNoFolder", {"load", "#fixture_app.efi", "--base", "0x20000000", "--out", "@nowhere/o"}, 1,
     "cannot create a file beside it"},
    {"LoadHugeFixupLog", {"load", "@huge-log.efi", "--base", "0x20000000", "--out", "@o", "--fixup-log", "@log"}, 1,
     "a fixup log of 1073741832 bytes is not one to provide"},
    // One output that cannot be written leaves the other unwritten too.
    {"LoadLogIntoNoFolder",
     {"load", "#fixture_app.efi", "--base", "0x20000000", "--out", "@o", "--fixup-log", "@nowhere/log"}, 1,
     "nowhere/log: cannot create a file beside it"},
    {"LoadLogOverAFolder", {"load", "#fixture_app.efi", "--base", "0x20000000", "--out", "@o", "--fixup-log", "@folder"},
     1, "folder: cannot replace: Is a directory"},
    {"LoadOutputsSpelledTwice",
     {"load", "#fixture_app.efi", "--base", "0x20000000", "--out", "@o", "--fixup-log", "@./o"}, 2, "are the same file"},
    {"LoadOutputsThroughALink",
     {"load", "#fixture_app.efi", "--base", "0x20000000", "--out", "@o", "--fixup-log", "@to-o"}, 2,
     "are the same file"},
    {"LoadBothOutputsToStandardOutput",
     {"load", "#fixture_app.efi", "--base", "0x20000000", "--out", "-", "--fixup-log", "/dev/stdout"}, 2,
     "- and /dev/stdout are the same file"},
    {"CompressIntoALoop", {"compress", "#fixture_app.efi", "@loop"}, 1,
     "loop: cannot follow its links: Too many levels of symbolic links"},
    {"RebaseNotAnImage", {"rebase", "@text", "--base", "0x20000000", "--out", "@o"}, 1, "IMAGE_ERR_HEADER"},
    {"TeNotAnImage", {"te", "@text", "@o"}, 1, "text: "},
    {"TeSectionBehindRelocations", {"te", "@reloc-first.efi", "@o"}, 1,
     "its TE form would not load: LoadImage answered EFI_LOAD_ERROR, error_code IMAGE_ERR_SECTION: section .sect (RVA "
     "0x2000) lies behind the end of the base relocation directory at 0x1008, where a TE image's memory ends"},
    {"TeRelocationsStripped", {"te", "#fixture_runtime_fixed.efi", "@o"}, 1, "its TE form would not load: "},
    {"TeFarRelocations", {"te", "@far-reloc.efi", "@o"}, 1,
     "its TE form would not load: it asks for more memory than the 20480 bytes its PE form needs"},
    {"TeTooLarge", {"te", "@big.efi", "@o"}, 1, "its TE form would not load: its memory is more than 1073741824 bytes"},
    {"TeWithoutRelocations", {"te", "@i386-on-pe32plus.efi", "@o"}, 1,
     "its TE form would not load: LoadImage answered EFI_LOAD_ERROR, error_code IMAGE_ERR_SECTION: the headers take "
     "3752 bytes, but a TE image's memory ends where its base relocation directory ends, here after 0 bytes"},
    {"CompressAutoVariant", {"compress", "--variant", "auto", "#fixture_app.efi", "@o"}, 2, "is not a variant (4 or 5)"},
    {"CompressLevel", {"compress", "--level", "slow", "#fixture_app.efi", "@o"}, 2,
     "--level: \"slow\" is not fast or best"},
    {"DecompressVariant", {"decompress", "--variant", "3", "@short", "@o"}, 2, "is not a variant (4 or 5, or auto)"},
    {"DecompressShort", {"decompress", "@short", "@o"}, 1,
     "not a compressed stream: GetInfo answered EFI_INVALID_PARAMETER"},
    {"DecompressNothingOnStandardInput", {"decompress", "-", "@o"}, 1, "standard input: not a compressed stream"},
    {"DecompressPromisesTooMuch", {"decompress", "@promise", "@o"}, 1,
     "the header promises 4294967295 bytes, more than --max-size"},
    {"DecompressCut", {"decompress", "@cut", "@o"}, 1, "not a whole stream"},
    {"DecompressText", {"decompress", "--variant", "4", "@text", "@o"}, 1, "the header promises"},
    {"InfoShort", {"info", "@short"}, 1, "not a compressed stream"},
    {"HobNotADump", {"hob", "@not-a-dump"}, 1, "not a hand-off list dump"},
    {"HobRawAddressInWords", {"hob", "--raw", "here", "@not-a-dump"}, 2, "--raw: \"here\" is not a number"},
    {"HobCutDump", {"hob", "@cut-dump"}, 1, "the dump's header promises 99 bytes of list, the file holds 16"},
    {"HobTooManyRecords", {"hob", "@many.hob"}, 1, "the list is malformed: more than 65536 records"},
};

// How ctest shows a case: its command line.
void PrintTo(const BadInput& c, std::ostream* out) {
  for (const std::string& arg : c.args) *out << (arg == c.args.front() ? "" : " ") << arg;
}

class BadInputTest : public BatonTest, public testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, GetsOneLineAndAnExitStatus) {
  const BadInput& c = GetParam();
  WriteBadInputFixtures(*this);
  const Result result = Run(Expanded(*this, c.args));
  EXPECT_EQ(result.exit, c.exit) << result.err << result.out;
  EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
  // A malformed command line of a known command is followed by its usage.
  const bool usage = c.exit == 2 && c.args[0] != "frobnicate";
  const std::vector<std::string> lines = Lines(result.err);
  ASSERT_EQ(lines.size(), usage ? 2u : 1u) << result.err;
  if (usage) {
    EXPECT_EQ(lines[1].rfind("usage: baton " + c.args[0] + " ", 0), 0u) << result.err;
  }
  EXPECT_FALSE(Exists(Path("o"))) << "nothing is written on failure";
}

INSTANTIATE_TEST_SUITE_P(EveryBadInput, BadInputTest, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// An output that is a device stays one, and one reached through a link
// replaces the file the link leads to, not the link, also when that file
// is not there yet.  Standard output redirected to a file is written where
// it stands, after what the command printed before, and keeps what the
// command prints after.
TEST_F(BatonTest, OutputsThroughLinksKeepTheLinkAndTheDevice) {
  WriteBytes(Path("in"), Sample(1000, 3));
  ASSERT_EQ(Run({"compress", Path("in"), Path("direct")}).exit, 0);
  const std::vector<uint8_t> direct = ReadBytes(Path("direct"));
  WriteBytes(Path("real"), {1});
  ASSERT_EQ(::chmod(Path("real").c_str(), 06750), 0);
  ASSERT_EQ(::symlink("real", Path("to-real").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", Path("to-null").c_str()), 0);
  ASSERT_EQ(::symlink("new", Path("to-new").c_str()), 0);
  for (const char* out : {"to-real", "to-null", "to-new"}) {
    SCOPED_TRACE(out);
    const Result result = Run({"compress", Path("in"), Path(out)});
    EXPECT_EQ(result.exit, 0) << result.err;
    struct stat status {};
    ASSERT_EQ(::lstat(Path(out).c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link was replaced by a plain file";
  }
  EXPECT_EQ(ReadBytes(Path("real")), direct);
  EXPECT_EQ(ReadBytes(Path("new")), direct);
  // The file replaced keeps its permissions but not its set-user-ID and
  // set-group-ID bits, as a write in place would; a new one gets a new
  // file's.
  const auto mode = [&](const char* name) {
    struct stat status {};
    EXPECT_EQ(::stat(Path(name).c_str(), &status), 0);
    return status.st_mode & 07777;
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode("real"), 0750u);
  EXPECT_EQ(mode("new"), 0666u & ~mask);
  for (const char* out : {"/dev/stdout", "/proc/self/fd/1"}) {
    SCOPED_TRACE(out);
    const Result result = Run({"compress", Path("in"), out});
    EXPECT_EQ(result.exit, 0) << result.err;
    // The data alone on standard output; the command's words beside it.
    EXPECT_EQ(result.out, std::string(direct.begin(), direct.end()));
    EXPECT_EQ(result.err, "compressed " + Path("in") + " (1000 bytes) to " + out + " (" +
                              std::to_string(direct.size()) + " bytes), 4-bit variant\n");
  }
}

TEST_F(BatonTest, FailedCommandLeavesAnExistingOutputAlone) {
  WriteBytes(Path("out"), {7, 7, 7});
  WriteBytes(Path("short"), {1, 2, 3});
  EXPECT_EQ(Run({"decompress", Path("short"), Path("out")}).exit, 1);
  EXPECT_EQ(ReadBytes(Path("out")), (std::vector<uint8_t>{7, 7, 7}));
  EXPECT_EQ(Run({"load", Image("fixture_app.efi"), "--base", "0x20000000", "--out", Path("out")}).exit, 0);
  EXPECT_NE(ReadBytes(Path("out")).size(), 3u);
  std::vector<std::string> names;
  DIR* folder = ::opendir(dir_.c_str());
  while (const dirent* entry = ::readdir(folder)) names.emplace_back(entry->d_name);
  ::closedir(folder);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".stderr", ".stdout", "out", "short"}))
      << "no temporary file is left behind";
}

// The report is what a command hands over: one that cannot be written
// (standard output on a full disk) fails the command instead of passing.
TEST_F(BatonTest, ReportThatCannotBeWrittenFailsTheCommand) {
  // `run` writes its report in the process that simulates, not in the one
  // whose exit status the command has.
  const std::vector<std::vector<std::string>> commands = {{"inspect", Image("fixture_app.efi")},
                                                          {"inspect", Image("fixture_app.efi"), "--json"},
                                                          {"--help"},
                                                          {"run"},
                                                          {"run", "--json"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const Result result = Run(args, "/dev/full");
    EXPECT_EQ(result.exit, 1);
    EXPECT_TRUE(Contains(result.err, "cannot write standard output")) << result.err;
  }
}

// `run` simulates in a process of its own and waits for it: a SIGCHLD it
// inherits as ignored, with which the system reaps that process unasked,
// must not cost the command its exit status.
TEST_F(BatonTest, RunKeepsItsExitStatusWithChildSignalsIgnored) {
  using namespace baton_test;
  WriteBytes(Path("junk.efi"), std::vector<uint8_t>(1000, 0x5A));
  const std::string fails = BehaviourRecord(kLoadFails);
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"run"}, 0},
      {{"run", "--driver", Path("junk.efi")}, 1},
      {{"run", "--driver", Image("cli_driver_wrapped.efi"), "--record", fails}, 1},
  };
  for (const auto& [args, status] : cases) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> all = {BATON_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::signal(SIGCHLD, SIG_IGN);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(BATON_BINARY, argv.data());
      ::_exit(127);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), status);
  }
}

// A `run` that is killed while it waits for the process that simulates
// takes that process with it, instead of leaving it to run image code
// alone for as long as the time limit allows.
TEST_F(BatonTest, KilledRunLeavesNoSimulationBehind) {
  const std::string out = Path(".stdout");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all = {BATON_BINARY, "run", "--driver", Image("cli_driver_forever.efi"), "--time-limit",
                                  "600"};
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t parent = 0;
  ASSERT_EQ(posix_spawn(&parent, BATON_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The child, once it is there.
  const std::string children = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  pid_t child = 0;
  for (int wait = 0; wait < 1000 && child == 0; ++wait) {
    std::ifstream(children) >> child;
    if (child == 0) ::usleep(10000);
  }
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  ASSERT_NE(child, 0) << "no process simulates";
  // Gone, or a zombie that whoever reaps orphans has not reaped yet.
  auto running = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
  };
  for (int wait = 0; wait < 500 && running(); ++wait) ::usleep(10000);
  EXPECT_FALSE(running());
  if (running()) ::kill(child, SIGKILL);
}

// Runs the build step that embeds the built-in image, with its files held
// to `limit` bytes (a write past it fails as on a full disk); its exit
// status, or -1.
int EmbedPayload(const std::string& image, const std::string& out, rlim_t limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit size_limit{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size_limit);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(BATON_EMBED_PAYLOAD, BATON_EMBED_PAYLOAD, image.c_str(), out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A generated source that the file system cuts short in its last bytes is
// a failed step, not a truncated file put in place as if whole.
TEST_F(BatonTest, EmbeddingIntoAFileCutShortFails) {
  ASSERT_EQ(EmbedPayload(Image("fixture_app.efi"), Path("whole.cpp"), RLIM_INFINITY), 0);
  const uint64_t size = ReadBytes(Path("whole.cpp")).size();
  EXPECT_EQ(EmbedPayload(Image("fixture_app.efi"), Path("cut.cpp"), size - 1), 1);
  EXPECT_FALSE(Exists(Path("cut.cpp")));
}

TEST_F(BatonTest, HelpOnEverySubcommand) {
  for (const char* command : {"run", "inspect", "load", "compress", "decompress", "info", "rebase", "te", "hob"}) {
    const Result result = Run({command, "--help"});
    EXPECT_EQ(result.exit, 0) << command;
    EXPECT_TRUE(Contains(result.out, std::string("usage: baton ") + command)) << result.out;
    // Every option of the synopsis is described under "options:".
    const size_t options = result.out.find("\noptions:\n");
    ASSERT_NE(options, std::string::npos) << result.out;
    const std::string synopsis = result.out.substr(0, result.out.find('\n'));
    const std::regex option("--[a-z-]+");
    for (std::sregex_iterator match(synopsis.begin(), synopsis.end(), option), end; match != end; ++match) {
      EXPECT_TRUE(Contains(result.out.substr(options), "\n  " + match->str() + " ")) << match->str() << "\n" << result.out;
    }
  }
  const Result overview = Run({"--help"});
  EXPECT_EQ(overview.exit, 0);
  EXPECT_TRUE(Contains(overview.out, "rebase")) << overview.out;
}

// Hostile files: cut and flipped copies of real images and streams never
// crash a command; each one answers 0 or 1.
TEST_F(BatonTest, HostileFilesNeverCrashACommand) {
  const std::vector<uint8_t> image = ReadBytes(Image("fixture_app.efi"));
  ASSERT_EQ(Run({"compress", Image("fixture_app.efi"), Path("app.z")}).exit, 0);
  const std::vector<uint8_t> stream = ReadBytes(Path("app.z"));
  ASSERT_EQ(Run({"run", "--record", "3:48", "--dump-list", Path("l.hob")}).exit, 0);
  const std::vector<uint8_t> dump = ReadBytes(Path("l.hob"));
  ASSERT_EQ(Run({"te", Image("fixture_app.efi"), Path("app.te")}).exit, 0);
  const std::vector<uint8_t> te = ReadBytes(Path("app.te"));
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> bad_image = image;
    std::vector<uint8_t> bad_stream = stream;
    if (round % 3 == 0) {
      bad_image.resize(random() % image.size());
      bad_stream.resize(8 + random() % (stream.size() - 8));
    }
    for (int flips = 0; flips < 1 + round; ++flips) {
      if (!bad_image.empty()) bad_image[random() % std::min<size_t>(bad_image.size(), 1024)] ^= 1u << (random() % 8);
      bad_stream[8 + random() % (bad_stream.size() - 8)] ^= 1u << (random() % 8);
    }
    std::vector<uint8_t> bad_te = te;
    for (int flips = 0; flips < 1 + round; ++flips) bad_te[random() % std::min<size_t>(te.size(), 512)] ^= 1u << (random() % 8);
    WriteBytes(Path("te"), bad_te);
    std::vector<uint8_t> bad_dump = dump;
    for (int flips = 0; flips < 1 + round; ++flips) bad_dump[24 + random() % 400] ^= 1u << (random() % 8);
    WriteBytes(Path("image"), bad_image);
    WriteBytes(Path("stream"), bad_stream);
    WriteBytes(Path("dump"), bad_dump);
    const std::vector<std::vector<std::string>> commands = {
        {"inspect", Path("image")},
        {"load", Path("image"), "--base", "0x20000000", "--out", Path("o"), "--fixup-log", Path("l")},
        {"rebase", Path("image"), "--base", "0x28000000", "--out", Path("o")},
        {"te", Path("image"), Path("o")},
        {"info", Path("stream")},
        {"decompress", Path("stream"), Path("o")},
        {"run", "--image", Path(round % 2 == 0 ? "image" : "stream")},
        {"hob", Path("dump")},
        {"hob", "--raw", "0x7000", Path("dump")},
        {"inspect", "--json", Path("te")},
        {"load", Path("te"), "--base", "0x20000000", "--out", Path("o")},
    };
    for (const std::vector<std::string>& command : commands) {
      const Result result = Run(command);
      EXPECT_EQ(result.signal, 0) << command[0] << " died: " << result.err;
      EXPECT_TRUE(result.exit == 0 || result.exit == 1) << command[0] << ": " << result.exit << "\n" << result.err;
      EXPECT_FALSE(Contains(result.err, "AddressSanitizer") || Contains(result.err, "runtime error"))
          << command[0] << ": " << result.err;
    }
  }
}

}  // namespace
