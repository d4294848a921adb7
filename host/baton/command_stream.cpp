// `baton compress`, `baton decompress` and `baton info`: files in the EFI
// compression format, an 8-byte header (compressed_size, decompressed_size)
// followed by the bit stream.  The decoder is the host build of the
// driver's own; the compressor is the project's host compressor.
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "decompress/decompress.h"
#include "host/baton/commands.h"
#include "host/baton/files.h"
#include "host/baton/json.h"
#include "host/compressor/compressor.h"
#include "host/simulator/names.h"

namespace baton::cli {

namespace {

constexpr uint64_t kDefaultMaxSize = uint64_t{256} << 20;
constexpr uint64_t kLargestInput = (uint64_t{1} << 32) - 1;

std::string VariantName(int variant) { return std::to_string(variant) + "-bit"; }

struct Decoding {
  int variant;
  EFI_STATUS status;
  std::vector<uint8_t> output;
};

// The stream's header and what GetInfo reports for it.
struct Header {
  uint32_t compressed_size;
  uint32_t decompressed_size;
  uint32_t reported_size;  // the destination size GetInfo reports
  uint32_t scratch_size;   // the scratch size GetInfo reports
  EFI_STATUS status;       // of GetInfo
};

Header ReadHeader(const std::vector<uint8_t>& stream, const std::string& path) {
  Header header{0, 0, 0, 0, EFI_SUCCESS};
  header.status = GetInfo(nullptr, stream.data(), static_cast<uint32_t>(stream.size()), &header.reported_size,
                          &header.scratch_size);
  if (EfiError(header.status)) {
    throw InputError(path + ": not a compressed stream: GetInfo answered " + sim::StatusName(header.status) + " (" +
                     std::to_string(stream.size()) + " bytes, shorter than the 8-byte header)");
  }
  header.compressed_size = ReadLe32(stream.data());
  header.decompressed_size = ReadLe32(stream.data() + 4);
  return header;
}

Decoding Decode(const std::vector<uint8_t>& stream, const Header& header, int variant) {
  Decoding decoding{variant, EFI_SUCCESS, std::vector<uint8_t>(header.decompressed_size)};
  std::vector<uint8_t> scratch(kDecompressScratchSize);
  const auto decompress = variant == 4 ? &DecompressFourBit : &DecompressFiveBit;
  decoding.status = decompress(nullptr, stream.data(), static_cast<uint32_t>(stream.size()), decoding.output.data(),
                               header.decompressed_size, scratch.data(), kDecompressScratchSize);
  return decoding;
}

void RefuseOversize(const Header& header, uint64_t max_size, const std::string& path) {
  if (header.decompressed_size > max_size) {
    throw InputError(path + ": the header promises " + std::to_string(header.decompressed_size) +
                     " bytes, more than --max-size " + std::to_string(max_size) + "; nothing decoded");
  }
}

// ----- compress -----

CommandSyntax CompressSyntax() {
  return {"compress", "[--variant 4|5] [--level fast|best] IN OUT",
          "Compresses IN into a stream of the EFI compression format with its 8-byte header: the 4-bit variant\n"
          "(EFI_DECOMPRESS_PROTOCOL, the default) or the 5-bit variant (ExtendedDecompressTable).",
          {{"variant", "4|5", "the variant to write (default 4)"},
           {"level", "fast|best", "how hard to look for matches (default fast)"}},
          {"IN", "OUT"}};
}

int Compress(const ParsedCommand& command) {
  const int variant = ParseVariant(command.Value("variant").value_or("4"), false);
  const std::string level = command.Value("level").value_or("fast");
  if (level != "fast" && level != "best") throw UsageError("--level: \"" + level + "\" is not fast or best");
  const std::string& in = command.Positional(0);
  const std::vector<uint8_t> input = ReadFile(in, kLargestInput);
  compressor::Options options;
  options.variant = variant == 4 ? compressor::Variant::kFourBit : compressor::Variant::kFiveBit;
  options.level = level == "best" ? compressor::Level::kBest : compressor::Level::kFast;
  const std::vector<uint8_t> stream = compressor::Compress(input, options);
  WriteFileAtomically(command.Positional(1), stream);
  Print("compressed " + in + " (" + std::to_string(input.size()) + " bytes) to " + command.Positional(1) + " (" +
        std::to_string(stream.size()) + " bytes), " + VariantName(variant) + " variant\n");
  return 0;
}

// ----- decompress -----

CommandSyntax DecompressSyntax() {
  return {"decompress", "[--variant 4|5|auto] [--max-size N] IN OUT",
          "Decodes the stream IN with the host build of the driver's decoder.  A stream does not say which\n"
          "variant it is: with --variant auto (the default) both are tried and the one that decodes is taken;\n"
          "when both decode to different bytes, nothing is written unless a variant is named.  A header that\n"
          "promises more than --max-size bytes is refused before anything is allocated.",
          {{"variant", "4|5|auto", "the variant to decode with (default auto)"},
           {"max-size", "N", "the largest decompressed size accepted (default 268435456, 256 MiB)"}},
          {"IN", "OUT"}};
}

int Decompress(const ParsedCommand& command) {
  const int variant = ParseVariant(command.Value("variant").value_or("auto"), true);
  const uint64_t max_size = command.Number("max-size", kDefaultMaxSize);
  const std::string& in = command.Positional(0);
  const std::vector<uint8_t> stream = ReadFile(in, kLargestInput);
  const Header header = ReadHeader(stream, in);
  RefuseOversize(header, max_size, in);
  if (stream.size() - 8 < header.compressed_size && header.decompressed_size != 0) {
    throw InputError(in + ": not a whole stream: its header says " + std::to_string(header.compressed_size) +
                     " bytes follow it, the file holds " + std::to_string(stream.size() - 8));
  }
  std::optional<Decoding> chosen;
  std::string how;
  if (variant != 0) {
    Decoding decoding = Decode(stream, header, variant);
    if (EfiError(decoding.status)) {
      throw InputError(in + ": does not decode with the " + VariantName(variant) + " variant: Decompress answered " +
                       sim::StatusName(decoding.status));
    }
    chosen = std::move(decoding);
    how = VariantName(variant) + " variant";
  } else {
    Decoding four = Decode(stream, header, 4);
    Decoding five = Decode(stream, header, 5);
    const bool four_ok = !EfiError(four.status);
    const bool five_ok = !EfiError(five.status);
    if (!four_ok && !five_ok) {
      throw InputError(in + ": decodes with neither variant (4-bit: " + sim::StatusName(four.status) +
                       ", 5-bit: " + sim::StatusName(five.status) + ")");
    }
    if (four_ok && five_ok && four.output != five.output) {
      throw InputError(in + ": both variants decode it, to different bytes; name one with --variant 4 or --variant 5");
    }
    how = four_ok && five_ok ? "both variants decode it, to the same bytes"
          : four_ok          ? "the 4-bit variant (the 5-bit variant does not decode it)"
                             : "the 5-bit variant (the 4-bit variant does not decode it)";
    chosen = four_ok ? std::move(four) : std::move(five);
  }
  WriteFileAtomically(command.Positional(1), chosen->output);
  Print("decompressed " + in + " (" + std::to_string(stream.size()) + " bytes) to " + command.Positional(1) + " (" +
        std::to_string(chosen->output.size()) + " bytes): " + how + "\n");
  return 0;
}

// ----- info -----

CommandSyntax InfoSyntax() {
  return {"info", "FILE [--max-size N] [--json]",
          "Prints the stream header of FILE, the sizes that GetInfo reports, and which variants decode it.",
          {{"max-size", "N", "the largest decompressed size accepted (default 268435456, 256 MiB)"},
           {"json", "", "print as JSON"}},
          {"FILE"}};
}

int Info(const ParsedCommand& command) {
  const uint64_t max_size = command.Number("max-size", kDefaultMaxSize);
  const std::string& path = command.Positional(0);
  const std::vector<uint8_t> stream = ReadFile(path, kLargestInput);
  const Header header = ReadHeader(stream, path);
  RefuseOversize(header, max_size, path);
  const uint64_t held = stream.size() - 8;
  std::vector<Decoding> decodings;
  for (int variant : {4, 5}) decodings.push_back(Decode(stream, header, variant));

  Json json = Json::MakeObject();
  json.Set("file_size", static_cast<uint64_t>(stream.size()))
      .Set("compressed_size", header.compressed_size)
      .Set("decompressed_size", header.decompressed_size)
      .Set("get_info", Json::MakeObject()
                           .Set("status", sim::StatusName(header.status))
                           .Set("destination_size", header.reported_size)
                           .Set("scratch_size", header.scratch_size));
  std::string text = path + ": " + std::to_string(stream.size()) + " bytes\n";
  text += "  compressed_size     " + std::to_string(header.compressed_size) +
          (held >= header.compressed_size ? "" : "  (the file holds only " + std::to_string(held) + ")") + "\n";
  text += "  decompressed_size   " + std::to_string(header.decompressed_size) + "\n";
  text += "  GetInfo             " + sim::StatusName(header.status) + ": destination " +
          std::to_string(header.reported_size) + " bytes, scratch " + std::to_string(header.scratch_size) +
          " bytes\n";
  Json variants = Json::MakeObject();
  bool any = false;
  for (const Decoding& decoding : decodings) {
    const bool ok = !EfiError(decoding.status);
    any = any || ok;
    text += "  " + VariantName(decoding.variant) + " variant       " +
            (ok ? std::string("decodes") : "does not decode (" + sim::StatusName(decoding.status) + ")") + "\n";
    variants.Set(VariantName(decoding.variant), Json::MakeObject().Set("decodes", ok).Set(
                                                     "status", sim::StatusName(decoding.status)));
  }
  if (decodings[0].status == EFI_SUCCESS && decodings[1].status == EFI_SUCCESS) {
    const bool same = decodings[0].output == decodings[1].output;
    text += std::string("  both variants decode it, to ") + (same ? "the same bytes" : "different bytes") + "\n";
    json.Set("variants_agree", same);
  }
  json.Set("variants", std::move(variants));
  Print(command.Has("json") ? json.Render() + "\n" : text);
  if (!any) throw InputError(path + ": not a stream of either variant: neither decodes it");
  return 0;
}

}  // namespace

std::vector<Command> StreamCommands() {
  return {{CompressSyntax(), &Compress}, {DecompressSyntax(), &Decompress}, {InfoSyntax(), &Info}};
}

}  // namespace baton::cli
