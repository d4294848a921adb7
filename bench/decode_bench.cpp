// Decoding throughput (bytes of output per second) of both variants of the
// driver's decoder against its peers, on each half of the corpus:
//
//   decode/<half>/baton4, baton5   the project's compressor's streams (best
//                                  level), through the published table's
//                                  GetInfo and Decompress, host build;
//   decode/<half>/image4, image5   the same streams and calls through the
//                                  tables of baton.efi itself, loaded and
//                                  relocated into executable memory: the
//                                  code as shipped, optimised for size;
//   decode/<half>/zlib, libdeflate the same original compressed by zlib at
//                                  level 9, inflated by each library;
//   decode/<half>/baton4-lh5, liblhasa-lh5, baton5-lh7, liblhasa-lh7
//                                  the identical bytes of jlha's -lh5- and
//                                  -lh7- members, decoded by both;
//   decode/<half>/image4-lh5, image5-lh7
//                                  the same bytes through baton.efi.
//
// Every decoder's output is compared with the original before timing.
#include <lha_decoder.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "bench/corpus.h"
#include "bench/shipped_image.h"
#include "host/compressor/compressor.h"

namespace baton::bench {
namespace {

using Decode = std::function<bool(Bytes& output)>;

// Checks `decode` once against the original, then times it.
void RegisterDecoder(const BenchOptions& options, const CorpusHalf& half, const std::string& decoder,
                     Decode decode) {
  const std::string name = "decode/" + half.name + "/" + decoder;
  auto output = std::make_shared<Bytes>(half.original.size());
  Require(decode(*output), name + ": the decoder reported a failure");
  RequireSame(name, *output, half.original);
  Register(options, name, [decode, output](benchmark::State& state) {
    for (auto _ : state) {
      if (!decode(*output)) state.SkipWithError("decoding failed");
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output->size()));
  });
}

// `table` must outlive the decoder.
Decode BatonDecoder(const DecompressTableLayout& table, Bytes stream) {
  auto scratch = std::make_shared<Bytes>();
  return [&table, stream = std::move(stream), scratch](Bytes& output) {
    return DecodeThroughTable(table, stream, output, *scratch);
  };
}

// One inflate state, reset for every stream, as a caller decoding many
// streams keeps it.
Decode ZlibDecoder(std::shared_ptr<const Bytes> compressed) {
  auto stream = std::shared_ptr<z_stream>(new z_stream{}, [](z_stream* s) {
    inflateEnd(s);
    delete s;
  });
  Require(inflateInit(stream.get()) == Z_OK, "inflateInit failed");
  return [compressed, stream](Bytes& output) {
    z_stream& z = *stream;
    if (inflateReset(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(compressed->data());
    z.avail_in = static_cast<uInt>(compressed->size());
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    return inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == output.size();
  };
}

Decode LibdeflateDecoder(std::shared_ptr<const Bytes> compressed) {
  auto decompressor = std::shared_ptr<libdeflate_decompressor>(libdeflate_alloc_decompressor(),
                                                               libdeflate_free_decompressor);
  Require(decompressor != nullptr, "libdeflate_alloc_decompressor failed");
  return [compressed, decompressor](Bytes& output) {
    size_t actual = 0;
    return libdeflate_zlib_decompress(decompressor.get(), compressed->data(), compressed->size(),
                                      output.data(), output.size(), &actual) == LIBDEFLATE_SUCCESS &&
           actual == output.size();
  };
}

// The member's data, handed to liblhasa through its read callback.
struct LhasaSource {
  const Bytes* data;
  size_t position;
};

size_t ReadLhasaSource(void* buffer, size_t length, void* user) {
  auto& source = *static_cast<LhasaSource*>(user);
  const size_t count = std::min(length, source.data->size() - source.position);
  std::copy_n(source.data->data() + source.position, count, static_cast<uint8_t*>(buffer));
  source.position += count;
  return count;
}

Decode LhasaDecoder(const lzh::Member& member) {
  LHADecoderType* type = lha_decoder_for_name(const_cast<char*>(member.method.c_str()));
  Require(type != nullptr, "liblhasa has no decoder for " + member.method);
  return [type, data = member.data](Bytes& output) {
    LhasaSource source{&data, 0};
    LHADecoder* decoder = lha_decoder_new(type, ReadLhasaSource, &source, output.size());
    if (decoder == nullptr) return false;
    size_t done = 0;
    while (done < output.size()) {
      const size_t count = lha_decoder_read(decoder, output.data() + done, output.size() - done);
      if (count == 0) break;
      done += count;
    }
    lha_decoder_free(decoder);
    return done == output.size();
  };
}

void RegisterHalf(const BenchOptions& options, const CorpusHalf& half) {
  for (const int variant : {4, 5}) {
    compressor::Options settings;
    settings.variant = variant == 4 ? compressor::Variant::kFourBit : compressor::Variant::kFiveBit;
    settings.level = compressor::Level::kBest;
    const Bytes stream = compressor::Compress(half.original, settings);
    const std::string suffix = std::to_string(variant);
    RegisterDecoder(options, half, "baton" + suffix, BatonDecoder(HostTable(variant), stream));
    RegisterDecoder(options, half, "image" + suffix, BatonDecoder(LoadShippedImage().Decompress(variant), stream));
  }
  auto deflated = std::make_shared<const Bytes>(ZlibLevel9(half.original));
  RegisterDecoder(options, half, "zlib", ZlibDecoder(deflated));
  RegisterDecoder(options, half, "libdeflate", LibdeflateDecoder(deflated));
  RegisterDecoder(options, half, "baton4-lh5", BatonDecoder(HostTable(4), lzh::EfiStream(half.lh5)));
  RegisterDecoder(options, half, "image4-lh5",
                  BatonDecoder(LoadShippedImage().Decompress(4), lzh::EfiStream(half.lh5)));
  RegisterDecoder(options, half, "liblhasa-lh5", LhasaDecoder(half.lh5));
  RegisterDecoder(options, half, "baton5-lh7", BatonDecoder(HostTable(5), lzh::EfiStream(half.lh7)));
  RegisterDecoder(options, half, "image5-lh7",
                  BatonDecoder(LoadShippedImage().Decompress(5), lzh::EfiStream(half.lh7)));
  RegisterDecoder(options, half, "liblhasa-lh7", LhasaDecoder(half.lh7));
}

}  // namespace
}  // namespace baton::bench

void RegisterBenchmarks(const baton::bench::BenchOptions& options) {
  const baton::bench::Corpus corpus = baton::bench::ReadCorpus(options.corpus_dir);
  for (const baton::bench::CorpusHalf& half : corpus.halves) baton::bench::RegisterHalf(options, half);
}
