// Build-time tool: writes the built-in test application of `baton run` and
// its two streams as files, for the bare-metal harness to carry: the same
// bytes the simulator's road uses.
//
//   metal_payload_files IMAGE STREAM4 STREAM5
#include <cstdio>
#include <fstream>
#include <span>

#include "host/baton/builtin_image.h"

namespace {

bool Write(const char* path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (out.good()) return true;
  std::fprintf(stderr, "metal_payload_files: cannot write %s\n", path);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: metal_payload_files IMAGE STREAM4 STREAM5\n");
    return 2;
  }
  using baton::cli::BuiltinImage;
  using baton::cli::BuiltinStream;
  return Write(argv[1], BuiltinImage()) && Write(argv[2], BuiltinStream(4)) && Write(argv[3], BuiltinStream(5)) ? 0
                                                                                                                  : 1;
}
