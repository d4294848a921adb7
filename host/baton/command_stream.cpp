// `baton compress`, `baton decompress` and `baton info`: files in the EFI
// compression format, an 8-byte header (compressed_size, decompressed_size)
// followed by the bit stream.  The decoder is the host build of the
// driver's own; the compressor is the project's host compressor.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "decompress/decompress.h"
#include "host/baton/commands.h"
#include "host/baton/files.h"
#include "host/baton/json.h"
#include "host/baton/progress.h"
#include "host/compressor/compressor.h"
#include "host/simulator/names.h"
#include "lib/stream.h"

namespace baton::cli {

namespace {

// The value is set by the build. The help of `decompress` and `info` states 268435456 in plain
// text, so a build with another value needs those texts changed.
constexpr uint64_t kDefaultMaxSize = BATON_DEFAULT_MAX_SIZE;
// 4294967295, the largest size a 32-bit header field can hold. Inputs read under this limit can
// have their size cast to uint32_t without loss.
constexpr uint64_t kLargestInput = (uint64_t{1} << 32) - 1;

// Gives "4-bit" or "5-bit". Info also uses these as JSON keys, so a change of wording here changes
// that output format.
std::string VariantName(int variant) { return std::to_string(variant) + "-bit"; }

// One variant's attempt at a stream, and what it decoded.
struct Decoding {
  int variant;
  EFI_STATUS status;
  // Owns the decoded bytes, which makes a Decoding movable but not copyable. The span from bytes()
  // points into these pages and is good only as long as they live.
  std::unique_ptr<DestinationPages> output;
  std::span<const uint8_t> bytes() const { return output->bytes(); }
  // Compares the whole destination. Callers ask this only after both attempts have succeeded, as a
  // failed decoder may leave its pages partly written.
  bool SameBytes(const Decoding& other) const {
    return std::ranges::equal(bytes(), other.bytes());
  }
};

// The stream's header and what GetInfo reports for it.
struct Header {
  uint32_t compressed_size;
  uint32_t decompressed_size;
  uint32_t reported_size;  // the destination size GetInfo reports
  uint32_t scratch_size;   // the scratch size GetInfo reports
  EFI_STATUS status;       // of GetInfo
};

// GetInfo runs first and acts as the length check: its error becomes an InputError that carries
// the status name. A Header that is returned therefore has a status that is not an error.
Header ReadHeader(const std::vector<uint8_t>& stream, const std::string& path) {
  Header header{0, 0, 0, 0, EFI_SUCCESS};
  header.status = GetInfo(nullptr, stream.data(), static_cast<uint32_t>(stream.size()), &header.reported_size,
                          &header.scratch_size);
  if (EfiError(header.status)) {
    throw InputError(path + ": not a compressed stream: GetInfo answered " + sim::StatusName(header.status) + " (" +
                         std::to_string(stream.size()) + " bytes, shorter than the 8-byte header)",
                     sim::StatusName(header.status));
  }
  // Both fields are little-endian, so bytes 10 00 00 00 read as 16. These reads must stay below
  // the status check, since a stream shorter than 8 bytes does not have them.
  header.compressed_size = ReadLe32(stream.data());
  header.decompressed_size = ReadLe32(stream.data() + 4);
  return header;
}

// The destination is untouched page memory, so that progress can be read
// from the pages the decoder has written.
Decoding Decode(const std::vector<uint8_t>& stream, const Header& header, int variant, bool quiet) {
  // The allocation takes its size straight from the header, so a caller must have run RefuseHeader
  // first, which holds that size to the limit.
  Decoding decoding{variant, EFI_SUCCESS, std::make_unique<DestinationPages>(header.decompressed_size)};
  // New for each call, so a second variant never starts with tables left behind by the first.
  std::vector<uint8_t> scratch(kDecompressScratchSize);
  // A variant other than 4 selects the 5-bit decoder; the automatic value 0 must have been
  // resolved by the caller.
  const auto decompress = variant == 4 ? &DecompressFourBit : &DecompressFiveBit;
  std::optional<Progress> progress;
  // The display stays off for small outputs and quiet commands. When it is on, it asks the
  // destination pages how much has been written, so the decoder needs no hook for progress.
  if (ShowsProgress(header.decompressed_size, quiet)) {
    progress.emplace("decoding, " + VariantName(variant) + " variant", header.decompressed_size,
                     [&] { return decoding.output->WrittenBytes(); });
  }
  // A failing status is returned and not thrown, because the callers differ: Decompress may still
  // succeed with the other variant, and Info reports the failure as a result.
  decoding.status = decompress(nullptr, stream.data(), static_cast<uint32_t>(stream.size()), decoding.output->data(),
                               header.decompressed_size, scratch.data(), kDecompressScratchSize);
  return decoding;
}

// The refusals of a header that libbaton makes, in the command's words;
// `info` reports a stream that is not whole instead of refusing it.
void RefuseHeader(const std::vector<uint8_t>& stream, uint64_t max_size, const std::string& path, bool whole) {
  // Must come after ReadHeader, which refuses streams shorter than 8 bytes; otherwise the
  // subtraction in the message below could wrap.
  library::StreamHeader header;
  switch (library::CheckStream(stream.data(), stream.size(), max_size, &header)) {
    case BATON_ERR_TOO_LARGE:
      throw InputError(path + ": the header promises " + std::to_string(header.decompressed_size) +
                       " bytes, more than --max-size " + std::to_string(max_size) + "; nothing decoded");
    case BATON_ERR_TRUNCATED:
      // With `whole` false a short stream is let through, so Info can go on to show what is there.
      // As an example, a header that says 100 in a file of 58 bytes has 50 bytes behind it.
      if (!whole) return;
      throw InputError(path + ": not a whole stream: its header says " + std::to_string(header.compressed_size) +
                       " bytes follow it, the file holds " + std::to_string(stream.size() - 8));
    // Other answers are not refused here; what the decoders say settles those streams.
    default: return;
  }
}

// ----- the options of the stream commands, parsed in one place -----

// What `compress`, `decompress` and `info` were asked; each one reads the
// fields its syntax has.
struct StreamArguments {
  std::string in;
  std::string out;    // empty for `info`
  int variant = 0;    // 4 or 5; 0 for auto
  compressor::Level level = compressor::Level::kFast;
  uint64_t max_size = kDefaultMaxSize;
  bool json = false;
  bool quiet = false;  // no progress
};

// `default_variant` has two uses: it is the value when --variant is absent, and "auto" there also
// tells ParseVariant that auto is an acceptable answer. Options that a command does not declare
// simply take their defaults, as --level does for `info`.
StreamArguments ParseStreamArguments(const ParsedCommand& command, std::string_view default_variant) {
  StreamArguments arguments;
  arguments.in = command.Positional(0);
  // `info` has one operand, so its `out` stays empty, and the test near the end of this function
  // relies on that.
  if (command.PositionalCount() > 1) arguments.out = command.Positional(1);
  arguments.variant = ParseVariant(command.Value("variant").value_or(std::string(default_variant)),
                                   default_variant == "auto");
  const std::string level = command.Value("level").value_or("fast");
  // Checked before the next line, which would otherwise turn any unknown word into the fast level.
  if (level != "fast" && level != "best") throw UsageError("--level: \"" + level + "\" is not fast or best");
  arguments.level = level == "best" ? compressor::Level::kBest : compressor::Level::kFast;
  arguments.max_size = command.Number("max-size", kDefaultMaxSize);
  arguments.json = command.Has("json");
  arguments.quiet = command.Has("quiet");
  if (!arguments.out.empty()) KeepWordsApartFrom({arguments.out});
  return arguments;
}

// A stream from a file is read whole, as GetInfo is given all of it.  From
// a pipe or a device, whose end may never come, no more is read than the
// header says follows it, and nothing past the header when it promises more
// than `max_size` bytes: standard input cannot cost more than a stream of
// that size.
std::vector<uint8_t> ReadStream(const std::string& path, uint64_t max_size) {
  InputFile input(path);
  std::vector<uint8_t> stream;
  // `max_size` plays no part for a regular file, whose end is known; the header is judged later by
  // RefuseHeader.
  if (input.regular()) {
    input.ReadToEnd(stream, kLargestInput);
    return stream;
  }
  input.ReadUpTo(stream, 8);
  // A pipe that ends within the header is returned as it is, and ReadHeader then refuses it.
  if (stream.size() == 8) {
    const uint64_t decompressed_size = ReadLe32(stream.data() + 4);
    // The limit given to ReadUpTo is the total size with the header: a compressed size of 100
    // gives 108. The sum is made in 64 bits because a field of 0xFFFFFFFF plus 8 would wrap in 32.
    // If the promise is above `max_size`, just the header is returned for RefuseHeader to judge.
    if (decompressed_size <= max_size) input.ReadUpTo(stream, 8 + uint64_t{ReadLe32(stream.data())});
  }
  return stream;
}

// ----- compress -----

CommandSyntax CompressSyntax() {
  // The operand names at the end set the order in which ParseStreamArguments takes them: IN is
  // position 0 and OUT is position 1.
  return {"compress", "[--variant 4|5] [--level fast|best] [--threads N] [--quiet] IN OUT",
          "Compresses IN into a stream of the EFI compression format with its 8-byte header: the 4-bit variant\n"
          "(EFI_DECOMPRESS_PROTOCOL, the default) or the 5-bit variant (ExtendedDecompressTable).  IN or OUT\n"
          "may be - for standard input or output.  Inputs of 4 MiB or more show progress on a terminal.  The\n"
          "stream is the same whatever the number of threads.",
          {{"variant", "4|5", "the variant to write (default 4)"},
           {"level", "fast|best", "how hard to look for matches (default fast)"},
           {"threads", "N", "threads for the best level, one per 256 KiB of input at most (default: one per processor)"},
           {"quiet", "", "no progress on a terminal"}},
          {"IN", "OUT"}};
}

// Reads the whole input, compresses it and writes the result in one step. A compressor that throws
// leaves OUT unwritten, since the file is written only once the stream is complete.
int Compress(const ParsedCommand& command) {
  const StreamArguments arguments = ParseStreamArguments(command, "4");
  std::vector<uint8_t> input = ReadFile(arguments.in, kLargestInput);
  // Kept apart because `input` may be emptied below, and the closing message still needs the size.
  const uint64_t size = input.size();
  compressor::Options options;
  options.variant = arguments.variant == 4 ? compressor::Variant::kFourBit : compressor::Variant::kFiveBit;
  options.level = arguments.level;
  const uint64_t threads = command.Number("threads", 0);
  // Number gives 0 when the option is absent, and that 0 is passed on to the compressor as "choose
  // for yourself". Looking at Value as well tells an explicit --threads 0, which is refused, from
  // no option at all.
  if (command.Value("threads") && (threads == 0 || threads > compressor::kMaxThreads)) {
    throw UsageError("--threads: " + std::to_string(threads) + " is not between 1 and " +
                     std::to_string(compressor::kMaxThreads));
  }
  options.threads = static_cast<uint32_t>(threads);
  std::vector<uint8_t> stream;
  if (ShowsProgress(size, arguments.quiet)) {
    // The input moves to memory whose reading can be watched.
    const SourcePages source(input);
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity. Otherwise a large input would be held twice during the compression.
    std::vector<uint8_t>().swap(input);
    // Declared after `source`, so it is destroyed first and its callback cannot ask for pages that
    // are gone.
    const Progress progress(arguments.level == compressor::Level::kBest ? "compressing, first pass" : "compressing",
                            size, [&] { return source.ReadBytes(); });
    stream = compressor::Compress(source.bytes(), options);
  } else {
    stream = compressor::Compress(input, options);
  }
  WriteFileAtomically(arguments.out, stream);
  Print("compressed " + InputName(arguments.in) + " (" + std::to_string(size) + " bytes) to " +
        OutputName(arguments.out) + " (" +
        std::to_string(stream.size()) + " bytes), " + VariantName(arguments.variant) + " variant\n");
  return 0;
}

// ----- decompress -----

CommandSyntax DecompressSyntax() {
  // These option names are read in ParseStreamArguments and not in Decompress itself, so a new
  // option needs a field there as well.
  return {"decompress", "[--variant 4|5|auto] [--max-size N] [--quiet] IN OUT",
          "Decodes the stream IN with the host build of the driver's decoder.  A stream does not say which\n"
          "variant it is: with --variant auto (the default) both are tried and the one that decodes is taken;\n"
          "when both decode to different bytes, nothing is written unless a variant is named.  A header that\n"
          "promises more than --max-size bytes is refused before anything is allocated.  IN or OUT may be -\n"
          "for standard input or output.  Outputs of 4 MiB or more show progress on a terminal.",
          {{"variant", "4|5|auto", "the variant to decode with (default auto)"},
           {"max-size", "N", "the largest decompressed size accepted (default 268435456, 256 MiB)"},
           {"quiet", "", "no progress on a terminal"}},
          {"IN", "OUT"}};
}

// The order of steps bounds the cost: read, check the header, refuse an oversized or short stream,
// and only then allocate and decode. OUT is written last, so a refusal on the way leaves it
// unwritten.
int Decompress(const ParsedCommand& command) {
  const StreamArguments arguments = ParseStreamArguments(command, "auto");
  const std::string in = InputName(arguments.in);
  const int variant = arguments.variant;
  const std::vector<uint8_t> stream = ReadStream(arguments.in, arguments.max_size);
  const Header header = ReadHeader(stream, in);
  RefuseHeader(stream, arguments.max_size, in, true);
  std::optional<Decoding> chosen;
  std::string how;
  // A named variant runs one decoder and skips the question of ambiguity, which is why naming one
  // settles a stream that both variants decode.
  if (variant != 0) {
    Decoding decoding = Decode(stream, header, variant, arguments.quiet);
    if (EfiError(decoding.status)) {
      throw InputError(in + ": does not decode with the " + VariantName(variant) + " variant: Decompress answered " +
                       sim::StatusName(decoding.status));
    }
    chosen = std::move(decoding);
    how = VariantName(variant) + " variant";
  } else {
    // Both outputs are in memory at the same time, so the automatic choice can need twice the
    // decompressed size: up to 512 MiB under a limit of 256 MiB.
    Decoding four = Decode(stream, header, 4, arguments.quiet);
    Decoding five = Decode(stream, header, 5, arguments.quiet);
    const bool four_ok = !EfiError(four.status);
    const bool five_ok = !EfiError(five.status);
    int taken = 0;
    // The comparison stands behind `four_ok && five_ok`, so bytes are compared only when both are
    // complete. ChooseVariant reports its pick through `taken`; the two error cases throw before
    // it is used.
    switch (library::ChooseVariant({four.status, five.status, four_ok && five_ok && four.SameBytes(five)}, &taken)) {
      case BATON_ERR_CORRUPT:
        throw InputError(in + ": decodes with neither variant (4-bit: " + sim::StatusName(four.status) +
                         ", 5-bit: " + sim::StatusName(five.status) + ")");
      case BATON_ERR_AMBIGUOUS:
        throw InputError(in + ": both variants decode it, to different bytes; name one with --variant 4 or --variant 5");
      default: break;
    }
    how = four_ok && five_ok ? "both variants decode it, to the same bytes"
          : four_ok          ? "the 4-bit variant (the 5-bit variant does not decode it)"
                             : "the 5-bit variant (the 4-bit variant does not decode it)";
    // When both variants gave the same bytes, either pick writes the same file. The move hands
    // over the pages without copying them.
    chosen = taken == 4 ? std::move(four) : std::move(five);
  }
  WriteFileAtomically(arguments.out, chosen->bytes());
  Print("decompressed " + in + " (" + std::to_string(stream.size()) + " bytes) to " +
        OutputName(arguments.out) + " (" +
        std::to_string(chosen->bytes().size()) + " bytes): " + how + "\n");
  return 0;
}

// ----- info -----
// ----- info -----

CommandSyntax InfoSyntax() {
  return {"info", "FILE [--max-size N] [--json]",
          "Prints the stream header of FILE, the sizes that GetInfo reports, and which variants decode it.\n"
          "FILE may be - for standard input.",
          {{"max-size", "N", "the largest decompressed size accepted (default 268435456, 256 MiB)"},
           {"json", "", "print as JSON"}},
          {"FILE"}};
}

// Builds the text and the JSON side by side from the same values, then prints one of them. A
// variant that fails to decode is a result to report here; the command itself fails when neither
// decodes.
int Info(const ParsedCommand& command) {
  const StreamArguments arguments = ParseStreamArguments(command, "auto");
  const uint64_t max_size = arguments.max_size;
  const std::string path = InputName(arguments.in);
  const std::vector<uint8_t> stream = ReadStream(arguments.in, max_size);
  const Header header = ReadHeader(stream, path);
  RefuseHeader(stream, max_size, path, false);
  // Cannot wrap, as ReadHeader has refused anything shorter than 8 bytes.
  const uint64_t held = stream.size() - 8;
  std::vector<Decoding> decodings;
  // Progress is turned off, and both results are kept so that they can be compared below. Index 0
  // is the 4-bit attempt and index 1 the 5-bit one.
  for (int variant : {4, 5}) decodings.push_back(Decode(stream, header, variant, true));

  Json json = Json::MakeObject();
  json.Set("file_size", static_cast<uint64_t>(stream.size()))
      .Set("compressed_size", header.compressed_size)
      .Set("decompressed_size", header.decompressed_size)
      .Set("get_info", Json::MakeObject()
                           .Set("status", sim::StatusName(header.status))
                           .Set("destination_size", header.reported_size)
                           .Set("scratch_size", header.scratch_size));
  std::string text = path + ": " + std::to_string(stream.size()) + " bytes\n";
  // The remark appears only for a file that is too short: a header saying 100 with 50 bytes behind
  // it adds "(the file holds only 50)". Extra bytes at the end get no remark.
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
  // "variants_agree" is set only in this case, so its absence means there were not two successful
  // decodings to compare.
  if (decodings[0].status == EFI_SUCCESS && decodings[1].status == EFI_SUCCESS) {
    const bool same = decodings[0].SameBytes(decodings[1]);
    text += std::string("  both variants decode it, to ") + (same ? "the same bytes" : "different bytes") + "\n";
    json.Set("variants_agree", same);
  }
  json.Set("variants", std::move(variants));
  const std::string neither = path + ": not a stream of either variant: neither decodes it";
  if (arguments.json) {
    // The collected facts travel inside the error, so a failing JSON run still gives the header
    // and both statuses. The text form below prints its lines first and throws afterwards for the
    // same reason.
    if (!any) throw InputError(neither, "", "", json);
    Print(SuccessJson(json));
    return 0;
  }
  Print(text);
  if (!any) throw InputError(neither);
  return 0;
}

}  // namespace

// Pairs each syntax with the function that reads its options; both halves of a pair must belong to
// the same command.
std::vector<Command> StreamCommands() {
  return {{CompressSyntax(), &Compress}, {DecompressSyntax(), &Decompress}, {InfoSyntax(), &Info}};
}

}  // namespace baton::cli
