// `baton inspect`, `baton load`, `baton rebase` and `baton te`: the host
// build of the image loader on files, the way a firmware engineer checks
// what the loader makes of an image.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "host/baton/commands.h"
#include "host/baton/files.h"
#include "host/baton/image_report.h"
#include "host/baton/json.h"
#include "host/baton/refusal.h"
#include "host/imagefile/image_file.h"
#include "host/imagefile/image_layout.h"
#include "host/simulator/names.h"
#include "host/simulator/page_memory.h"
#include "host/te/te_image.h"
#include "image/image_loader.h"
#include "image/pe_format.h"

namespace baton::cli {

namespace {

using sim::Hex;

constexpr uint64_t kLargestImage = uint64_t{1} << 30;

std::string Failure(const std::string& step, EFI_STATUS status, const ImageContext& context) {
  return step + " answered " + sim::StatusName(status) + ", error_code " + sim::ImageErrorName(context.error_code);
}

// What the file shows about a step's refusal, in words; empty for nothing.
// A TE file converted from `pe` names its sections as the PE file does: the
// long names of its string table are not in the TE form.
std::string FileWords(LoaderStep step, const ImageContext& context, const std::vector<uint8_t>& file,
                      const std::vector<uint8_t>* pe = nullptr) {
  std::string not_image;
  std::optional<ImageLayout> layout = ReadImageLayout(file, not_image);
  std::string unused;
  const std::optional<ImageLayout> original = pe != nullptr ? ReadImageLayout(*pe, unused) : std::nullopt;
  if (layout && original && original->sections.size() == layout->sections.size()) {
    for (size_t k = 0; k < layout->sections.size(); ++k) layout->sections[k].name = original->sections[k].name;
  }
  return RefusalWords(step, layout ? &*layout : nullptr, not_image, context, file.size());
}

// A step's answer, then those words.
std::string Explained(LoaderStep step, EFI_STATUS status, const ImageContext& context,
                      const std::vector<uint8_t>& file, const std::vector<uint8_t>* pe = nullptr) {
  static constexpr const char* kNames[] = {"InspectImage", "LoadImage", "RelocateImage"};
  const std::string words = FileWords(step, context, file, pe);
  return Failure(kNames[static_cast<int>(step)], status, context) + (words.empty() ? "" : ": " + words);
}

// A loader step's refusal, with its status and error_code by name.
[[noreturn]] void Refused(const std::string& message, EFI_STATUS status, const ImageContext& context,
                          Json found = Json()) {
  throw InputError(message, sim::StatusName(status), sim::ImageErrorName(context.error_code), std::move(found));
}

// ----- the record, field by field -----

// Where the loaded image really is, and the address it stands for.
struct Placement {
  uint64_t real = 0;
  uint64_t shown = 0;
  uint64_t size = 0;
  uint64_t Show(uint64_t address) const {
    return size != 0 && address >= real && address - real < size ? address - real + shown : address;
  }
};

struct Field {
  std::string name;
  std::string text;  // empty: only in the JSON
  Json json;
  std::string json_name;  // the number's name, a field "<name>_name" beside it; empty for none
};

std::string PdbNameText(const ImageContext& context, const Placement& placement) {
  const auto name = reinterpret_cast<uint64_t>(context.pdb_name);
  if (name == 0 || placement.size == 0 || name < placement.real || name - placement.real >= placement.size) return "";
  const uint64_t room = placement.size - (name - placement.real);
  return std::string(context.pdb_name, strnlen(context.pdb_name, room));
}

// The record's fields.  Before LoadImage (`placement` empty), the fields
// only LoadImage fills say so rather than showing a 0 that looks broken.
std::vector<Field> ContextFields(const ImageContext& context, const Placement& placement, uint64_t relocate_to) {
  const bool loaded = placement.size != 0;
  const auto address = [&](const char* name, uint64_t value, std::string note = "") {
    const uint64_t shown = placement.Show(value);
    return Field{name, Hex(shown) + (note.empty() ? "" : "  " + note), Json(shown), ""};
  };
  const auto by_load = [&](const char* name, uint64_t value, std::string note = "") {
    return loaded ? address(name, value, note) : address(name, value, "(LoadImage sets it)");
  };
  const auto number = [](const char* name, uint64_t value, std::string note = "") {
    return Field{name, std::to_string(value) + (note.empty() ? "" : "  (" + note + ")"), Json(value), note};
  };
  const std::string pdb = PdbNameText(context, placement);
  const std::string machine = sim::MachineName(context.machine);
  return {
      address("base_address", context.base_address, loaded ? "" : "(the linked image base)"),
      number("image_size", context.image_size),
      address("relocate_to", relocate_to),
      by_load("entry_point", context.entry_point),
      address("section_alignment", context.section_alignment),
      address("pe_header_offset", context.pe_header_offset),
      address("debug_dir_rva", context.debug_dir_rva),
      by_load("codeview_record", reinterpret_cast<uint64_t>(context.codeview_record)),
      by_load("pdb_name", reinterpret_cast<uint64_t>(context.pdb_name), pdb.empty() ? "" : "\"" + pdb + "\""),
      {"pdb_name_text", "", pdb.empty() ? Json() : Json(pdb), ""},
      number("header_size", context.header_size),
      number("code_memory_type", context.code_memory_type, sim::MemoryTypeName(context.code_memory_type)),
      number("data_memory_type", context.data_memory_type, sim::MemoryTypeName(context.data_memory_type)),
      {"error_code", sim::ImageErrorName(context.error_code), Json(sim::ImageErrorName(context.error_code)), ""},
      number("fixup_log_size", context.fixup_log_size),
      {"machine", Hex(context.machine) + "  (" + machine + ")", Json(context.machine), machine},
      number("subsystem", context.subsystem, sim::SubsystemName(context.subsystem)),
      number("relocs_stripped", context.relocs_stripped),
      number("is_te", context.is_te, context.is_te ? "TE" : "PE"),
  };
}

std::string FieldsText(const std::string& heading, EFI_STATUS status, const std::vector<Field>& fields) {
  std::string text = heading + ": " + sim::StatusName(status) + "\n";
  for (const Field& field : fields) {
    if (field.text.empty()) continue;
    std::string name = "  " + field.name;
    name.resize(22, ' ');
    text += name + field.text + "\n";
  }
  return text;
}

Json FieldsJson(EFI_STATUS status, const std::vector<Field>& fields) {
  Json context = Json::MakeObject();
  for (const Field& field : fields) {
    context.Set(field.name, field.json);
    if (!field.json_name.empty()) context.Set(field.name + "_name", field.json_name);
  }
  Json json = Json::MakeObject();
  json.Set("status", sim::StatusName(status)).Set("context", std::move(context));
  return json;
}

// ----- loading for an address -----

// The image loaded into memory that stands for memory at `base`: at that
// very address when it is free, elsewhere otherwise.  Loading elsewhere and
// relocating for `base` gives the same bytes, because relocation adds the
// difference to the linked base, wherever the bytes lie.
struct HostLoad {
  ImageContext context{};
  std::optional<sim::PageMemory> memory;
  Placement placement;
  std::vector<uint64_t> log;  // 8-byte words, so the log starts 8-aligned
};

HostLoad Inspected(const std::vector<uint8_t>& file, const std::string& path) {
  HostLoad load;
  load.context = ContextForFile(file);
  const EFI_STATUS status = InspectImage(nullptr, &load.context);
  if (EfiError(status)) {
    Refused(path + ": not an image the loader takes: " + Explained(LoaderStep::kInspect, status, load.context, file), status,
            load.context);
  }
  return load;
}

void CheckBase(const ImageContext& context, uint64_t base) {
  if (base == 0) throw UsageError("--base: 0 is no address to load an image at");
  const uint32_t mask = context.section_alignment - 1;
  if (context.is_te == 0 && (base & mask) != 0) {
    throw UsageError("--base: " + Hex(base) + " is not a multiple of the image's section alignment " +
                     Hex(context.section_alignment));
  }
}

// Inspects and loads `file` for `base`; with `target`, relocates it for
// that address too.  Throws InputError for a step that fails.
HostLoad LoadFor(const std::vector<uint8_t>& file, const std::string& path, uint64_t base, uint64_t size,
                 std::optional<uint64_t> target, bool want_log) {
  HostLoad load = Inspected(file, path);
  ImageContext& context = load.context;
  CheckBase(context, base);
  if (size == 0) size = context.image_size;
  if (size == 0 || size > kLargestImage) throw InputError(path + ": an image size of " + std::to_string(size) + " bytes is not one to provide");
  if (base > UINT64_MAX - size) throw UsageError("--base: " + Hex(base) + " leaves no room for " + std::to_string(size) + " bytes below the top of memory");
  if (std::optional<sim::PageMemory> there = sim::PageMemory::AtAddress(base, size)) {
    load.memory.emplace(std::move(*there));
  } else {
    // Inspection took the alignment, so it is a power of two; above 2 MiB
    // the host gives a page and LoadImage judges the address.
    const uint64_t alignment = context.section_alignment;
    const bool usable = alignment <= (uint64_t{1} << 21);
    if (context.relocs_stripped != 0) {
      throw InputError(path + ": its relocations are stripped, so it must be loaded at " + Hex(base) +
                       " itself, and this machine has no free memory there");
    }
    load.memory.emplace(size, usable ? alignment : sim::PageSize());
  }
  load.placement = {load.memory->address(), base, size};
  context.base_address = load.memory->address();
  context.image_size = size;
  EFI_STATUS status = LoadImage(nullptr, &context);
  if (EfiError(status)) Refused(path + ": " + Explained(LoaderStep::kLoad, status, context, file), status, context);
  if (!target) return load;
  context.relocate_to = *target;
  if (want_log) {
    if (context.fixup_log_size > kLargestImage) {
      throw InputError(path + ": a fixup log of " + std::to_string(context.fixup_log_size) +
                       " bytes is not one to provide (its relocation directory's Size asks for it)");
    }
    load.log.resize((context.fixup_log_size + 7) / 8);
    context.fixup_log = reinterpret_cast<uint8_t*>(load.log.data());
  }
  status = RelocateImage(nullptr, &context);
  if (EfiError(status)) {
    Refused(path + ": " + Explained(LoaderStep::kRelocate, status, context, file), status, context);
  }
  return load;
}

// ----- inspect -----

CommandSyntax InspectSyntax() {
  return {"inspect", "FILE [--json]",
          "Shows the image file FILE as its headers describe it: format, machine, subsystem, linked image base,\n"
          "entry point, section table, base relocation directory (blocks and entries by type) and debug\n"
          "directory with the CodeView PDB path.  Beside it, runs InspectImage of the host build of the image\n"
          "loader and prints the ImageContext it fills, field by field, with the status and error_code by name.\n"
          "FILE may be - for standard input.",
          {{"json", "", "print both as one JSON document"}},
          {"FILE"}};
}

int Inspect(const ParsedCommand& command) {
  const std::string path = InputName(command.Positional(0));
  const std::vector<uint8_t> file = ReadFile(command.Positional(0));
  std::string not_image;
  const std::optional<ImageLayout> layout = ReadImageLayout(file, not_image);
  ImageContext context = ContextForFile(file);
  const EFI_STATUS status = InspectImage(nullptr, &context);
  const std::vector<Field> fields = ContextFields(context, {}, context.relocate_to);
  const std::string refusal =
      path + ": not an image the loader takes: " +
      Failure("InspectImage", status, context) + ": " +
      RefusalWords(LoaderStep::kInspect, layout ? &*layout : nullptr, not_image, context, file.size());
  if (command.Has("json")) {
    Json json = Json::MakeObject();
    json.Set("file", layout ? LayoutJson(*layout) : Json());
    const Json loader = FieldsJson(status, fields);
    for (const auto& [key, value] : *loader.AsObject()) json.Set(key, value);
    if (EfiError(status)) Refused(refusal, status, context, json);
    Print(SuccessJson(json));
    return 0;
  }
  std::string text;
  if (layout) text = path + ", as its headers say\n" + LayoutText(*layout) + "\n";
  Print(text + FieldsText("InspectImage " + path, status, fields));
  if (EfiError(status)) Refused(refusal, status, context);
  return 0;
}

// ----- load -----

CommandSyntax LoadSyntax() {
  return {"load", "FILE --base ADDR [--relocate-to ADDR] [--image-size N] --out FILE [--fixup-log FILE] [--json]",
          "Inspects FILE, loads it into memory that stands for memory at ADDR and relocates it for ADDR (or for\n"
          "--relocate-to), with the host build of the image loader.  Writes the loaded bytes to --out and the\n"
          "fixup log to --fixup-log, and prints the ImageContext, with its addresses as at ADDR.",
          {{"base", "ADDR", "the load address (a multiple of the section alignment for PE)"},
           {"relocate-to", "ADDR", "the run-time address (default: ADDR)"},
           {"image-size", "N", "the size of the memory provided (default: what the image needs)"},
           {"out", "FILE", "where the loaded image goes"},
           {"fixup-log", "FILE", "where the fixup log goes (fixup_log_size bytes, from an 8-aligned start)"},
           {"json", "", "print the record as JSON"}},
          {"FILE"}};
}

int Load(const ParsedCommand& command) {
  const std::string path = InputName(command.Positional(0));
  const std::optional<uint64_t> base = command.OptionalNumber("base");
  if (!base) throw UsageError("--base ADDR is required");
  if (!command.Has("out")) throw UsageError("--out FILE is required");
  const uint64_t size = command.Number("image-size", 0);
  if (command.Has("image-size") && size == 0) throw UsageError("--image-size: 0 bytes is no memory to load into");
  const std::optional<uint64_t> relocate_to = command.OptionalNumber("relocate-to");
  // To RelocateImage a relocate_to of 0 means "where the bytes are", which
  // is this process's memory, not an address the image is to run at.
  if (relocate_to == 0) throw UsageError("--relocate-to: 0 is no address to run an image at");
  KeepWordsApartFrom({*command.Value("out"), command.Value("fixup-log").value_or("")});
  const std::vector<uint8_t> file = ReadFile(command.Positional(0));
  HostLoad load = LoadFor(file, path, *base, size, relocate_to.value_or(*base), command.Has("fixup-log"));
  std::vector<Output> outputs = {{*command.Value("out"), {load.memory->data(), load.context.image_size}}};
  if (command.Has("fixup-log")) {
    const auto* log = reinterpret_cast<const uint8_t*>(load.log.data());
    outputs.push_back({*command.Value("fixup-log"), {log, load.context.fixup_log_size}});
  }
  WriteFilesAtomically(outputs);
  ImageContext shown = load.context;
  shown.fixup_log = nullptr;
  const std::vector<Field> fields = ContextFields(shown, load.placement, relocate_to.value_or(*base));
  Print(command.Has("json") ? SuccessJson(FieldsJson(EFI_SUCCESS, fields))
                            : FieldsText("LoadImage and RelocateImage of " + path + " at " + Hex(*base), EFI_SUCCESS, fields));
  return 0;
}

// ----- rebase -----

CommandSyntax RebaseSyntax() {
  return {"rebase", "FILE --base ADDR --out FILE",
          "Writes a copy of the PE or TE file FILE whose image base and relocated fields are fixed for ADDR, in\n"
          "the file's own layout, for images that execute in place at a fixed address: loading the copy at ADDR\n"
          "needs no relocation.",
          {{"base", "ADDR", "the address the copy is to run at"}, {"out", "FILE", "where the copy goes"}},
          {"FILE"}};
}

// Where each byte of the loaded image came from in the file: the headers
// and every section's raw data, as LoadImage copies them.
struct FileSpan {
  uint64_t loaded;  // offset in the loaded image
  uint64_t file;    // offset in the file
  uint64_t size;
};

std::vector<FileSpan> LoadedFromFile(const ImageContext& context, const uint8_t* memory, uint64_t file_size) {
  const ByteRange image{0, context.image_size};
  const ByteRange file{0, file_size};
  std::vector<FileSpan> spans;
  const uint64_t headers = std::min(context.header_size, std::min(context.image_size, file_size));
  spans.push_back({0, 0, headers});
  uint64_t table = 0;
  uint64_t count = 0;
  int64_t shift = 0;
  if (context.is_te != 0) {
    if (!image.Fits(0, kTeHeaderSize)) return spans;
    const auto* te = reinterpret_cast<const EFI_TE_IMAGE_HEADER*>(memory);
    table = kTeHeaderSize;
    count = te->NumberOfSections;
    shift = int64_t{kTeHeaderSize} - te->StrippedSize.get();
  } else {
    if (!image.Fits(context.pe_header_offset, sizeof(PeFileHeaders))) return spans;
    const auto* pe = reinterpret_cast<const PeFileHeaders*>(memory + context.pe_header_offset);
    table = uint64_t{context.pe_header_offset} + sizeof(PeFileHeaders) + pe->SizeOfOptionalHeader.get();
    count = pe->NumberOfSections.get();
  }
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t at = table + k * sizeof(EFI_IMAGE_SECTION_HEADER);
    if (!image.Fits(at, sizeof(EFI_IMAGE_SECTION_HEADER))) break;
    const auto* section = reinterpret_cast<const EFI_IMAGE_SECTION_HEADER*>(memory + at);
    const uint64_t raw = section->SizeOfRawData.get();
    const uint64_t virtual_size = section->VirtualSize.get();
    const uint64_t read = virtual_size == 0 || virtual_size > raw ? raw : virtual_size;
    const int64_t loaded = int64_t{section->VirtualAddress.get()} + shift;
    const int64_t from = int64_t{section->PointerToRawData.get()} + shift;
    if (read == 0 || loaded < 0 || from < 0) continue;
    if (!image.Fits(static_cast<uint64_t>(loaded), read) || !file.Fits(static_cast<uint64_t>(from), read)) continue;
    spans.push_back({static_cast<uint64_t>(loaded), static_cast<uint64_t>(from), read});
  }
  return spans;
}

// An image loaded for `base` (and relocated for `target`), as bytes; its
// memory is given back before the next load.
struct LoadedBytes {
  ImageContext context;
  std::vector<uint8_t> bytes;
};

LoadedBytes LoadedFor(const std::vector<uint8_t>& file, const std::string& path, uint64_t base,
                      std::optional<uint64_t> target) {
  const HostLoad load = LoadFor(file, path, base, 0, target, false);
  const uint8_t* memory = load.memory->data();
  return {load.context, {memory, memory + load.context.image_size}};
}

int Rebase(const ParsedCommand& command) {
  const std::string path = InputName(command.Positional(0));
  const std::optional<uint64_t> base = command.OptionalNumber("base");
  if (!base) throw UsageError("--base ADDR is required");
  if (!command.Has("out")) throw UsageError("--out FILE is required");
  KeepWordsApartFrom({*command.Value("out")});
  const std::vector<uint8_t> file = ReadFile(command.Positional(0));
  HostLoad probe = Inspected(file, path);
  CheckBase(probe.context, *base);
  if (probe.context.relocs_stripped != 0 && probe.context.base_address != *base) {
    throw InputError(path + ": its relocations are stripped; it can only run at its linked base " +
                     Hex(probe.context.base_address));
  }
  // The same file loaded as it is and relocated for `base`: the bytes that
  // differ are the image base and the relocated fields.  One load at a
  // time: an image whose relocations are stripped has only `base` to go to.
  const LoadedBytes plain = LoadedFor(file, path, *base, std::nullopt);
  const LoadedBytes moved = LoadedFor(file, path, *base, *base);
  std::vector<uint8_t> copy = file;
  std::vector<bool> placed(plain.bytes.size(), false);
  for (const FileSpan& span : LoadedFromFile(plain.context, plain.bytes.data(), file.size())) {
    for (uint64_t k = 0; k < span.size; ++k) {
      placed[span.loaded + k] = true;
      copy[span.file + k] = moved.bytes[span.loaded + k];
    }
  }
  uint64_t changed = 0;
  for (uint64_t k = 0; k < plain.bytes.size(); ++k) {
    if (plain.bytes[k] == moved.bytes[k]) continue;
    if (!placed[k]) {
      throw InputError(path + ": relocation for " + Hex(*base) + " changes the byte at offset " + Hex(k) +
                       " of the loaded image, which no byte of the file holds");
    }
    ++changed;
  }
  // A byte of the file can end up in more than one place of the image (two
  // sections on the same raw data, a later section's zeros over an earlier
  // one's bytes); then the copy does not load as the relocated image.
  const LoadedBytes check = LoadedFor(copy, "the copy of " + path + " rebased for " + Hex(*base), *base, std::nullopt);
  if (check.bytes != moved.bytes) {
    const auto at = std::mismatch(check.bytes.begin(), check.bytes.end(), moved.bytes.begin(), moved.bytes.end()).first;
    throw InputError(path + ": no copy in the file's own layout loads as the image relocated for " + Hex(*base) +
                     ": the file's bytes serve more than one place in the image, and the byte at offset " +
                     Hex(static_cast<uint64_t>(at - check.bytes.begin())) + " of the loaded image comes out wrong");
  }
  WriteFileAtomically(*command.Value("out"), copy);
  Print("rebased " + path + " from " + Hex(probe.context.base_address) + " to " + Hex(*base) + ": " +
        std::to_string(changed) + " bytes changed, written to " + OutputName(*command.Value("out")) + "\n");
  return 0;
}

// ----- te -----

CommandSyntax TeSyntax() {
  return {"te", "IN OUT",
          "Converts the PE32 or PE32+ file IN to a TE image: the bytes before the section table are replaced by\n"
          "the 40-byte TE header, and every RVA keeps its value.  The TE image base is the PE image base +\n"
          "StrippedSize - 40: the address of the TE header when the RVAs lie where the PE image was linked.\n"
          "A TE image's memory ends where its base relocation directory ends, so a file that the image loader\n"
          "takes in either form but without that directory, or with a section behind it, is refused: its TE form\n"
          "would not load.",
          {},
          {"IN", "OUT"}};
}

// A TE header carries no SizeOfImage: the image's memory ends where its base
// relocation directory ends.  A PE file without that directory, or with a
// section behind it, converts to a TE file that does not load in the memory
// its header asks for, so the result is loaded once before it is written.
// Only that rule is judged: a file that the loader takes in neither form
// (another machine, say) is converted as it is, and the TE form is given no
// more memory than the PE form asks for, so a hostile relocation directory
// costs no more than the file's own SizeOfImage.  The loader reads the PE
// headers by Machine and the TE header has no optional header, so a PE form
// the loader refuses can still have a TE form it takes: that one is held to
// the rule too, in the largest memory provided.
void CheckTeFormLoads(const std::vector<uint8_t>& pe, const std::vector<uint8_t>& te, const std::string& in) {
  ImageContext pe_context = ContextForFile(pe);
  const bool pe_taken = !EfiError(InspectImage(nullptr, &pe_context));
  const bool pe_bound = pe_taken && pe_context.image_size < kLargestImage;
  LoadOptions options;
  options.size_limit = pe_bound ? pe_context.image_size : kLargestImage;
  const LoadedImage load = LoadFile(te, options);
  const ImageContext& context = load.context;
  std::string why;
  switch (load.failed_step) {
    case LoadStep::kDone: return;
    // InspectImage refused the header before it knew the memory's end, so
    // that end has nothing to do with the refusal.
    case LoadStep::kInspect:
      if (!pe_taken) return;
      throw InputError(in + ": its TE form would not load: " +
                       Explained(LoaderStep::kInspect, load.status, context, te, &pe));
    case LoadStep::kProvideMemory:
      why = pe_bound ? "it asks for more memory than the " + std::to_string(options.size_limit) +
                           " bytes its PE form needs"
                     : "its memory is more than " + std::to_string(kLargestImage) + " bytes";
      break;
    case LoadStep::kLoad: why = Explained(LoaderStep::kLoad, load.status, context, te, &pe); break;
    case LoadStep::kRelocate: why = Explained(LoaderStep::kRelocate, load.status, context, te, &pe); break;
  }
  // Where the file says nothing more, the rule that the converted image meets.
  const bool said = load.failed_step != LoadStep::kProvideMemory &&
                    !FileWords(load.failed_step == LoadStep::kLoad ? LoaderStep::kLoad : LoaderStep::kRelocate,
                               context, te, &pe).empty();
  if (!said) {
    why += " (a TE image's memory ends where its base relocation directory ends, here after " +
           std::to_string(context.image_size) + " bytes)";
  }
  throw InputError(in + ": its TE form would not load: " + why);
}

int Te(const ParsedCommand& command) {
  const std::string in = InputName(command.Positional(0));
  KeepWordsApartFrom({command.Positional(1)});
  const std::vector<uint8_t> pe = ReadFile(command.Positional(0));
  const TeConversion conversion = ConvertPeToTe(pe);
  if (!conversion.error.empty()) throw InputError(in + ": " + conversion.error);
  const std::vector<uint8_t>& te = conversion.image;
  CheckTeFormLoads(pe, te, in);
  WriteFileAtomically(command.Positional(1), te);
  Print("converted " + in + " (" + std::to_string(pe.size()) + " bytes) to TE: " + OutputName(command.Positional(1)) + " (" +
        std::to_string(te.size()) + " bytes, StrippedSize " + std::to_string(ReadLe16(te.data() + 6)) + ")\n");
  return 0;
}

}  // namespace

std::vector<Command> ImageCommands() {
  return {{InspectSyntax(), &Inspect}, {LoadSyntax(), &Load}, {RebaseSyntax(), &Rebase}, {TeSyntax(), &Te}};
}

}  // namespace baton::cli
