// Instructions per decoded symbol: the streams of the decoding benchmark,
// their symbol counts, and one decode each for callgrind to count
// (bench/instructions.py runs it).
//
//   decode_count prepare --corpus=DIR --out=DIR
//       writes the streams decode_bench decodes, per half: <half>.own4 and
//       <half>.own5 (the compressor's best level), <half>.lh5 and
//       <half>.lh7 (jlha's members behind the 8-byte header) and
//       <half>.zlib (zlib level 9), and streams.json, which names each
//       stream with its half, its format and its number of symbols;
//   decode_count run --decoder=host4|host5|image4|image5|libdeflate|zlib
//                    --stream=FILE --original=FILE
//       decodes the stream once with callgrind collecting (it collects
//       nothing else when started with --collect-atstart=no), then checks
//       the output against the original.
//
// A symbol is a literal or a match: what one turn of a decoder's loop
// produces.  Deflate's end-of-block codes and stored blocks are not
// counted; zlib at level 9 stores no block of the corpus.
#include <valgrind/callgrind.h>

#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "bench/corpus.h"
#include "bench/shipped_image.h"
#include "common/bytes.h"
#include "host/compressor/compressor.h"

namespace baton::bench {
namespace {

// ------------------------------------------------------- counting symbols

// The bits of a stream from a bit position on, zeros past its end, in code
// order: the first bit of a code is the most significant of what Peek
// answers.  `lsb_first` is deflate's packing (the first bit of a byte is
// its lowest), otherwise the first bit is the highest.
class BitCursor {
 public:
  BitCursor(const uint8_t* data, size_t size, bool lsb_first)
      : data_(data), size_(size), lsb_first_(lsb_first) {}

  uint32_t Peek(uint32_t n) const {
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) value = value << 1 | Bit(position_ + i);
    return value;
  }
  void Skip(uint32_t n) { position_ += n; }
  uint32_t Take(uint32_t n) {
    const uint32_t value = Peek(n);
    Skip(n);
    return value;
  }
  // Deflate's fixed fields are numbers whose first bit is the lowest.
  uint32_t TakeNumber(uint32_t n) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) value |= Bit(position_ + i) << i;
    Skip(n);
    return value;
  }
  void AlignToByte() { position_ = (position_ + 7) / 8 * 8; }
  size_t BytePosition() const { return position_ / 8; }

 private:
  uint32_t Bit(size_t at) const {
    if (at / 8 >= size_) return 0;
    const uint8_t byte = data_[at / 8];
    return lsb_first_ ? byte >> (at % 8) & 1 : byte >> (7 - at % 8) & 1;
  }

  const uint8_t* data_;
  size_t size_;
  bool lsb_first_;
  size_t position_ = 0;
};

// A canonical prefix code given by its lengths (0 to 16 each), decoded by
// one lookup of the next 16 bits; a code of one symbol and no lengths (the
// single-symbol form) answers that symbol for no bits.
class PrefixCode {
 public:
  static PrefixCode Single(uint32_t symbol) {
    PrefixCode code;
    code.entries_.assign(1u << 16, Entry{symbol, 0});
    return code;
  }
  explicit PrefixCode(const std::vector<uint8_t>& lengths = {}) : entries_(1u << 16, Entry{0, 0}) {
    uint32_t next = 0;
    for (uint32_t length = 1; length <= 16; ++length) {
      for (uint32_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol] != length) continue;
        const uint32_t span = 1u << (16 - length);
        if (next + span > entries_.size()) throw std::runtime_error("over-full code");
        for (uint32_t i = 0; i < span; ++i) entries_[next + i] = Entry{symbol, length};
        next += span;
      }
    }
  }
  uint32_t Decode(BitCursor& bits) const {
    const Entry entry = entries_[bits.Peek(16)];
    bits.Skip(entry.length);
    return entry.symbol;
  }

 private:
  struct Entry {
    uint32_t symbol;
    uint32_t length;
  };
  std::vector<Entry> entries_;
};

// A length of the code-length or position code: 3 bits, or 111 followed
// by one 1 bit per unit above 7 and a 0 bit.
uint8_t TakeUnaryLength(BitCursor& bits) {
  uint32_t length = bits.Take(3);
  if (length == 7)
    while (bits.Take(1) == 1) ++length;
  return static_cast<uint8_t>(length);
}

PrefixCode TakeAuxCode(BitCursor& bits, uint32_t symbols, uint32_t count_bits, uint32_t run_index) {
  const uint32_t n = bits.Take(count_bits);
  if (n == 0) return PrefixCode::Single(bits.Take(count_bits));
  std::vector<uint8_t> lengths;
  while (lengths.size() < n) {
    lengths.push_back(TakeUnaryLength(bits));
    if (lengths.size() == run_index) lengths.resize(lengths.size() + bits.Take(2), 0);
  }
  lengths.resize(symbols);
  return PrefixCode(lengths);
}

PrefixCode TakeLitlenCode(BitCursor& bits, const PrefixCode& code_lengths) {
  const uint32_t n = bits.Take(9);
  if (n == 0) return PrefixCode::Single(bits.Take(9));
  std::vector<uint8_t> lengths;
  while (lengths.size() < n) {
    const uint32_t s = code_lengths.Decode(bits);
    if (s == 0) lengths.push_back(0);
    else if (s == 1) lengths.resize(lengths.size() + bits.Take(4) + 3, 0);
    else if (s == 2) lengths.resize(lengths.size() + bits.Take(9) + 20, 0);
    else lengths.push_back(static_cast<uint8_t>(s - 2));
  }
  lengths.resize(510);
  return PrefixCode(lengths);
}

// Symbols of an EFI-format stream (8-byte header first) until its output
// is complete.
uint64_t CountEfiSymbols(const Bytes& stream, uint32_t position_count_bits) {
  const uint32_t size = ReadLe32(stream.data() + 4);
  BitCursor bits(stream.data() + kStreamHeaderSize, stream.size() - kStreamHeaderSize, false);
  uint64_t symbols = 0;
  uint64_t out = 0;
  while (out < size) {
    uint32_t block = bits.Take(16);
    if (block == 0) block = 65536;
    const PrefixCode code_lengths = TakeAuxCode(bits, 19, 5, 3);
    const PrefixCode litlen = TakeLitlenCode(bits, code_lengths);
    const PrefixCode position = TakeAuxCode(bits, 31, position_count_bits, 0xFFFF);
    for (; block != 0 && out < size; --block, ++symbols) {
      const uint32_t s = litlen.Decode(bits);
      if (s < 256) {
        ++out;
        continue;
      }
      const uint32_t p = position.Decode(bits);
      if (p >= 2) bits.Skip(p - 1);
      out += s - 253;
    }
  }
  Require(bits.BytePosition() <= stream.size() - kStreamHeaderSize,
          "the stream's symbols run past its compressed bytes");
  return symbols;
}

// Symbols of a zlib stream: literals and matches of every block.  Ends the
// run when the symbols do not add up to `original_size` bytes.
uint64_t CountDeflateSymbols(const Bytes& stream, size_t original_size) {
  static constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  BitCursor bits(stream.data() + 2, stream.size() - 2, true);
  uint64_t symbols = 0;
  uint64_t out = 0;
  for (bool last = false; !last;) {
    last = bits.TakeNumber(1) == 1;
    const uint32_t type = bits.TakeNumber(2);
    if (type == 0) {
      bits.AlignToByte();
      const uint32_t length = bits.TakeNumber(16);
      bits.Skip(16 + 8 * length);
      out += length;
      continue;
    }
    std::vector<uint8_t> litlen_lengths(288, 8);
    std::vector<uint8_t> distance_lengths(30, 5);
    if (type == 1) {
      std::fill(litlen_lengths.begin() + 144, litlen_lengths.begin() + 256, 9);
      std::fill(litlen_lengths.begin() + 256, litlen_lengths.begin() + 280, 7);
    } else if (type == 2) {
      const uint32_t hlit = bits.TakeNumber(5) + 257;
      const uint32_t hdist = bits.TakeNumber(5) + 1;
      const uint32_t hclen = bits.TakeNumber(4) + 4;
      static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
      std::vector<uint8_t> code_length_lengths(19, 0);
      for (uint32_t i = 0; i < hclen; ++i) code_length_lengths[kOrder[i]] = static_cast<uint8_t>(bits.TakeNumber(3));
      const PrefixCode code_lengths(code_length_lengths);
      std::vector<uint8_t> lengths;
      while (lengths.size() < hlit + hdist) {
        const uint32_t s = code_lengths.Decode(bits);
        if (s < 16) lengths.push_back(static_cast<uint8_t>(s));
        else if (s == 16) lengths.resize(lengths.size() + bits.TakeNumber(2) + 3, lengths.back());
        else if (s == 17) lengths.resize(lengths.size() + bits.TakeNumber(3) + 3, 0);
        else lengths.resize(lengths.size() + bits.TakeNumber(7) + 11, 0);
      }
      litlen_lengths.assign(lengths.begin(), lengths.begin() + hlit);
      distance_lengths.assign(lengths.begin() + hlit, lengths.begin() + hlit + hdist);
    } else {
      throw std::runtime_error("deflate block of type 3");
    }
    const PrefixCode litlen(litlen_lengths);
    const PrefixCode distance(distance_lengths);
    for (;;) {
      const uint32_t s = litlen.Decode(bits);
      if (s == 256) break;
      ++symbols;
      if (s < 256) {
        ++out;
        continue;
      }
      const uint32_t extra = s >= 265 && s < 285 ? (s - 261) / 4 : 0;
      out += kLengthBase[s - 257] + bits.TakeNumber(extra);
      const uint32_t d = distance.Decode(bits);
      if (d >= 4) bits.Skip(d / 2 - 1);
    }
  }
  Require(out == original_size, "the zlib stream's symbols make " + std::to_string(out) + " bytes, not " +
                                    std::to_string(original_size));
  return symbols;
}

// ------------------------------------------------------------- commands

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

int Prepare(const std::string& corpus_dir, const std::string& out_dir) {
  const Corpus corpus = ReadCorpus(corpus_dir);
  std::string json = "[\n";
  auto add = [&](const CorpusHalf& half, const std::string& kind, const std::string& format,
                 const Bytes& stream, uint64_t symbols) {
    const std::string file = half.name + "." + kind;
    WriteFile(out_dir + "/" + file, stream);
    if (json.size() > 2) json += ",\n";
    json += "  {\"half\": \"" + half.name + "\", \"stream\": \"" + kind + "\", \"file\": \"" + file +
            "\", \"format\": \"" + format + "\", \"symbols\": " + std::to_string(symbols) + "}";
  };
  for (const CorpusHalf& half : corpus.halves) {
    for (const int variant : {4, 5}) {
      compressor::Options settings;
      settings.variant = variant == 4 ? compressor::Variant::kFourBit : compressor::Variant::kFiveBit;
      settings.level = compressor::Level::kBest;
      const Bytes stream = compressor::Compress(half.original, settings);
      add(half, "own" + std::to_string(variant), "efi" + std::to_string(variant), stream,
          CountEfiSymbols(stream, variant));
    }
    const Bytes lh5 = lzh::EfiStream(half.lh5);
    add(half, "lh5", "efi4", lh5, CountEfiSymbols(lh5, 4));
    const Bytes lh7 = lzh::EfiStream(half.lh7);
    add(half, "lh7", "efi5", lh7, CountEfiSymbols(lh7, 5));
    const Bytes deflated = ZlibLevel9(half.original);
    add(half, "zlib", "zlib", deflated, CountDeflateSymbols(deflated, half.original.size()));
  }
  json += "\n]\n";
  WriteFile(out_dir + "/streams.json", Bytes(json.begin(), json.end()));
  return 0;
}

bool DecodeOnce(const std::string& decoder, const Bytes& stream, Bytes& output) {
  if (decoder == "libdeflate") {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t actual = 0;
    CALLGRIND_TOGGLE_COLLECT;
    const libdeflate_result result =
        libdeflate_zlib_decompress(d, stream.data(), stream.size(), output.data(), output.size(), &actual);
    CALLGRIND_TOGGLE_COLLECT;
    libdeflate_free_decompressor(d);
    return result == LIBDEFLATE_SUCCESS && actual == output.size();
  }
  if (decoder == "zlib") {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    CALLGRIND_TOGGLE_COLLECT;
    const int result = inflate(&z, Z_FINISH);
    CALLGRIND_TOGGLE_COLLECT;
    inflateEnd(&z);
    return result == Z_STREAM_END && z.total_out == output.size();
  }
  static const std::map<std::string, std::pair<bool, int>> kBaton = {
      {"host4", {false, 4}}, {"host5", {false, 5}}, {"image4", {true, 4}}, {"image5", {true, 5}}};
  const auto found = kBaton.find(decoder);
  if (found == kBaton.end()) throw std::runtime_error("no decoder " + decoder);
  const auto [image, variant] = found->second;
  const DecompressTableLayout& table = image ? LoadShippedImage().Decompress(variant) : HostTable(variant);
  Bytes scratch(kDecompressScratchSize);
  CALLGRIND_TOGGLE_COLLECT;
  const bool ok = DecodeThroughTable(table, stream, output, scratch);
  CALLGRIND_TOGGLE_COLLECT;
  return ok;
}

int Run(const std::string& decoder, const std::string& stream_path, const std::string& original_path) {
  const Bytes stream = ReadFile(stream_path);
  const Bytes original = ReadFile(original_path);
  Bytes output(original.size());
  Require(DecodeOnce(decoder, stream, output), decoder + ": the decoder reported a failure");
  RequireSame(decoder, output, original);
  return 0;
}

}  // namespace
}  // namespace baton::bench

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 2; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (std::strncmp(argv[i], "--", 2) != 0 || eq == nullptr) return 2;
    flags[std::string(argv[i] + 2, static_cast<size_t>(eq - argv[i] - 2))] = eq + 1;
  }
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "prepare" && flags.count("corpus") && flags.count("out"))
      return baton::bench::Prepare(flags["corpus"], flags["out"]);
    if (command == "run" && flags.count("decoder") && flags.count("stream") && flags.count("original"))
      return baton::bench::Run(flags["decoder"], flags["stream"], flags["original"]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "decode_count: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: decode_count prepare --corpus=DIR --out=DIR\n"
               "       decode_count run --decoder=NAME --stream=FILE --original=FILE\n");
  return 2;
}
