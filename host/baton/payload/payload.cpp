// The built-in test application of `baton run`: a small EFI application
// whose data holds absolute addresses of its own code and data.  It answers
// EFI_SUCCESS only when every such address points where it should, so it
// runs correctly only once it has been relocated for the address it runs
// at.  Built as a PE32+ image of subsystem 10 and compressed at build time.
#include <stdint.h>

#define EFIAPI __attribute__((ms_abi))

namespace {
constexpr uint64_t kSuccess = 0;
constexpr uint64_t kLoadError = 0x8000000000000001ULL;
}  // namespace

struct Node {
  Node* self;  // the node's own address
  Node* next;
  const char* name;
  uint32_t tag;
};

using Probe = uint32_t (*)(const Node*);

uint32_t TagOf(const Node* node) { return node->tag; }

uint32_t NameLength(const Node* node) {
  uint32_t length = 0;
  while (node->name[length] != '\0') ++length;
  return length;
}

// Writable and with external linkage, so the compiler cannot fold the
// comparisons below: they are made at run time, on relocated values.
extern Node g_nodes[3];
Node g_nodes[3] = {
    {&g_nodes[0], &g_nodes[1], "first", 1},
    {&g_nodes[1], &g_nodes[2], "second", 2},
    {&g_nodes[2], nullptr, "third", 3},
};
extern Probe g_probes[2];
Probe g_probes[2] = {&TagOf, &NameLength};

extern "C" uint64_t EFIAPI PayloadMain(void*, void*) {
  uint32_t sum = 0;
  uint32_t count = 0;
  for (Node* node = &g_nodes[0]; node != nullptr && count < 3; node = node->next, ++count) {
    if (node->self != node) return kLoadError;
    for (Probe probe : g_probes) sum += probe(node);
  }
  // Tags 1 + 2 + 3 and name lengths 5 + 6 + 5.
  return count == 3 && sum == 22 ? kSuccess : kLoadError;
}
