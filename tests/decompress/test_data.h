// Deterministic test inputs and the LZH archive forms of the peers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace baton::test {

using Bytes = std::vector<uint8_t>;

// Firmware-like bytes: PE-style headers, code made of recurring instruction
// patterns with varying operands, pointer tables, UTF-16 strings, GUIDs and
// zero padding to 4 KiB boundaries.
Bytes FirmwareLike(size_t size, uint32_t seed = 1);
// Text: words of a skewed vocabulary in sentences and lines.
Bytes TextLike(size_t size, uint32_t seed = 1);
// Uniformly random bytes.
Bytes RandomBytes(size_t size, uint32_t seed = 1);

// A level-0 archive of one member named "data" whose compressed data is
// `stream`'s bit stream (the stream without its 8-byte header).
Bytes LzhArchive(const std::string& method, const Bytes& stream, const Bytes& original);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
// Whether `tool` is on PATH.
bool HaveTool(const std::string& tool);
// Runs a shell command; true when it exits with status 0.
bool RunShell(const std::string& command);
// A fresh directory for one test's files.
std::string TempDir();

}  // namespace baton::test
