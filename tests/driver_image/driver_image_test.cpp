// Reads the built baton.efi with LLVM's own tools, not with the project's
// loader: the image's headers, its import and relocation directories, its
// debug record and the code behind the processor-level routines (found by
// the addresses in the linker's map, since the image has no symbol table).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

std::string ReadObj(const std::string& flags) {
  return RunCommand(std::string(LLVM_READOBJ) + " " + flags + " " + BATON_EFI_PATH + " 2>&1");
}

// The first capture of `pattern` in `text`, or "" when absent.
std::string Field(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// The address the linker's map gives for `symbol`, or 0.
unsigned long SymbolAddress(const std::string& symbol) {
  std::ifstream map(BATON_EFI_MAP);
  std::string line;
  while (std::getline(map, line)) {
    std::istringstream fields(line);
    std::string section, name, address;
    if (fields >> section >> name >> address && name == symbol) return std::stoul(address, nullptr, 16);
  }
  return 0;
}

// Intel-syntax disassembly of the function at `symbol` (up to 64 bytes).
std::string Disassemble(const std::string& symbol) {
  const unsigned long start = SymbolAddress(symbol);
  if (start == 0) return "";
  return RunCommand(std::string(LLVM_OBJDUMP) + " -d --x86-asm-syntax=intel --start-address=" +
                    std::to_string(start) + " --stop-address=" + std::to_string(start + 64) + " " +
                    BATON_EFI_PATH);
}

// The instructions of a disassembly up to and including the first `ret`.
std::string UpToReturn(const std::string& disassembly) {
  const size_t ret = disassembly.find("\tret");
  return ret == std::string::npos ? disassembly : disassembly.substr(0, ret + 4);
}

TEST(DriverImageTest, IsAPe32PlusBootServiceDriver) {
  const std::string headers = ReadObj("--file-headers");
  EXPECT_EQ(Field(headers, R"(Machine: (IMAGE_FILE_MACHINE_\w+))"), "IMAGE_FILE_MACHINE_AMD64");
  EXPECT_EQ(Field(headers, R"(Magic: (0x20B))"), "0x20B");
  EXPECT_EQ(Field(headers, R"(Subsystem: \w+ \((0x[0-9A-F]+)\))"), "0xB");
  EXPECT_EQ(headers.find("IMAGE_FILE_RELOCS_STRIPPED"), std::string::npos);
  EXPECT_EQ(Field(headers, R"(ImportTableRVA: (0x[0-9A-F]+))"), "0x0");
  EXPECT_NE(Field(headers, R"(BaseRelocationTableSize: (0x[0-9A-F]+))"), "0x0");
}

TEST(DriverImageTest, EntryPointIsDriverEntry) {
  const std::string headers = ReadObj("--file-headers");
  const unsigned long base = std::stoul(Field(headers, R"(ImageBase: (0x[0-9A-F]+))"), nullptr, 16);
  const unsigned long entry = std::stoul(Field(headers, R"(AddressOfEntryPoint: (0x[0-9A-F]+))"), nullptr, 16);
  EXPECT_NE(entry, 0u);
  EXPECT_EQ(base + entry, SymbolAddress("DriverEntry"));
}

TEST(DriverImageTest, ImportsNothingAndCarriesRelocations) {
  EXPECT_EQ(ReadObj("--coff-imports").find("Import {"), std::string::npos);
  const std::string relocations = ReadObj("--coff-basereloc");
  EXPECT_NE(relocations.find("Type: DIR64"), std::string::npos)
      << "the tables' function slots need DIR64 fixups";
}

TEST(DriverImageTest, HasACodeViewRecord) {
  const std::string debug = ReadObj("--coff-debug-directory");
  EXPECT_NE(debug.find("Type: CodeView (0x2)"), std::string::npos);
  EXPECT_EQ(Field(debug, R"(PDBSignature: (0x[0-9A-F]+))"), "0x53445352");  // "RSDS"
  EXPECT_EQ(Field(debug, R"(PDBFileName: (\S+))"), "baton_efi.pdb");
}

TEST(DriverImageTest, PortOutputIsAByteWideOut) {
  const std::string body = UpToReturn(Disassemble("PortWrite8"));
  ASSERT_FALSE(body.empty());
  EXPECT_NE(body.find("out\tdx, al"), std::string::npos) << body;
  EXPECT_EQ(body.find("\tin\t"), std::string::npos) << "no port is ever read";
}

// The compiler may turn a routine's own loop into a call of a memory
// routine, or into a jump to one in tail position: either would recurse
// without end.  A jump back inside the routine's body is a loop.
TEST(DriverImageTest, MemoryIntrinsicsDoNotCallThemselves) {
  const char* const kIntrinsics[] = {"memset", "memcpy", "memmove"};
  std::vector<unsigned long> starts;
  for (const char* name : kIntrinsics) starts.push_back(SymbolAddress(name));
  for (size_t i = 0; i < std::size(kIntrinsics); ++i) {
    if (starts[i] == 0) continue;  // not needed by this build
    const std::string body = UpToReturn(Disassemble(kIntrinsics[i]));
    EXPECT_EQ(body.find("call"), std::string::npos) << kIntrinsics[i] << ":\n" << body;
    std::smatch jump;
    const std::regex kJump(R"(\tj[a-z]+\t0x([0-9a-f]+))");
    for (auto it = body.cbegin(); std::regex_search(it, body.cend(), jump, kJump); it = jump.suffix().first) {
      const unsigned long target = std::stoul(jump[1].str(), nullptr, 16);
      EXPECT_EQ(std::count(starts.begin(), starts.end(), target), 0)
          << kIntrinsics[i] << " jumps to the start of a memory routine:\n" << body;
    }
  }
}

}  // namespace
