#include "fuzz/reference_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace reference {

namespace {

constexpr unsigned kLongestCode = 16;
constexpr unsigned kCodeLengthSymbols = 19;
constexpr unsigned kLitlenSymbols = 510;
constexpr unsigned kPositionSymbols = 31;
constexpr unsigned kCodeLengthTableBits = 8;  // the code-length and position codes' table
constexpr unsigned kLitlenTableBits = 12;
// The driver's record keeps the tree nodes of all three codes in two shared
// arrays of this many entries (node numbers of a code start at its symbol
// count; a complete 510-symbol code needs 509).
constexpr unsigned kTreeNodes = 1019;

// A broken promise of this decoder itself, not of the decoder it judges.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "reference decoder: %s\n", what);
  std::abort();
}

// The bit stream, most significant bit of each byte first; past the
// compressed bytes it reads as zero bits without end.
class Bits {
 public:
  Bits(const uint8_t* bytes, uint32_t size) : bytes_(bytes), size_(size) {}

  // The bit `offset` places after the next unread one, without taking it.
  unsigned At(uint64_t offset) const { return Peek(1, offset); }
  // The `count` (at most 32) bits from `offset` places after the next
  // unread one on, the first of them as the most significant: cut from the
  // 40 bits of the five bytes from the one that holds the first bit on.
  uint32_t Peek(unsigned count, uint64_t offset = 0) const {
    const uint64_t first = position_ + offset;
    uint64_t window = 0;
    for (uint64_t byte = first / 8; byte < first / 8 + 5; ++byte) {
      window = window << 8 | (byte < size_ ? bytes_[byte] : 0);
    }
    return static_cast<uint32_t>(window >> (40 - first % 8 - count) & ((uint64_t{1} << count) - 1));
  }
  uint32_t Take(unsigned count) {
    const uint32_t value = Peek(count);
    position_ += count;
    return value;
  }
  void Skip(unsigned count) { position_ += count; }

 private:
  const uint8_t* bytes_;
  uint32_t size_;
  uint64_t position_ = 0;
};

// The shared tree arrays of the driver's record: for node n, the entry a 0
// bit and a 1 bit lead to (a symbol, or a further node).  A complete code
// that this decoder reads bit by bit never needs them; they are kept
// because a malformed stream can make a code's table hand out a node
// number that a former code numbered (see Table), and then what the driver
// does is defined by what that code left here.
struct Tree {
  uint16_t child[2][kTreeNodes] = {};
};

// What one decode table of the driver's record holds: either one value in
// every entry (a single-symbol form, or the zeroed record before any set),
// or the table of a complete code.  A code-length set of all zeros keeps
// the table as it was, and a table may be read for another code than the
// one it was built for (the code-length and position codes share one), so
// a table is kept apart from the code whose symbols are being decoded.
struct Table {
  bool single = true;
  uint16_t value = 0;  // single: the value of every entry
  // A complete code: its lengths, the number of codes of each length and
  // the symbols in code order (by length, then symbol), each symbol's code,
  // and for the first `table_bits` bits of every code longer than that, the
  // node under which it goes on.
  std::vector<uint8_t> lengths;
  uint32_t count[kLongestCode + 1] = {};
  std::vector<uint16_t> ordered;
  std::vector<uint32_t> codes;
  std::vector<std::pair<uint32_t, uint16_t>> roots;
};

// One of the record's two decode tables, with the code now in force.
struct Slot {
  unsigned table_bits;
  Table table;
  // The table was built from `lengths`, the code now in force, so the code
  // can be read bit by bit; otherwise the table's entries are looked at as
  // the driver looks at them.
  bool built_from_lengths = false;
  std::vector<uint8_t> lengths;  // of the code now in force, one per symbol
};

// The canonical codes of complete `lengths`, shorter codes first, codes of
// one length in symbol order.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths, const uint32_t (&count)[kLongestCode + 1]) {
  uint32_t next[kLongestCode + 2] = {};
  for (unsigned length = 1; length <= kLongestCode; ++length) {
    next[length + 1] = (next[length] + count[length]) << 1;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    if (lengths[symbol] != 0) codes[symbol] = next[lengths[symbol]]++;
  }
  return codes;
}

// The node of the driver's tree that the first `prefix_length` bits
// `prefix` of a long code lead to, numbering a new one in the order the
// driver numbers them: symbols in order, each code's nodes from its table
// entry down.
uint16_t NodeFor(std::vector<std::pair<uint64_t, uint16_t>>& nodes, uint64_t key, uint16_t& next_node, Tree& tree) {
  for (const auto& [k, node] : nodes) {
    if (k == key) return node;
  }
  if (next_node >= kTreeNodes) Broken("a complete code numbered more nodes than the tree holds");
  const uint16_t node = next_node++;
  tree.child[0][node] = 0;
  tree.child[1][node] = 0;
  nodes.emplace_back(key, node);
  return node;
}

// The table of a complete code, and the tree nodes of its codes longer
// than `table_bits`.
Table BuildTable(const std::vector<uint8_t>& lengths, unsigned table_bits, Tree& tree) {
  Table table;
  table.single = false;
  table.lengths = lengths;
  for (const uint8_t length : lengths) {
    if (length != 0) ++table.count[length];
  }
  for (unsigned length = 1; length <= kLongestCode; ++length) {
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      if (lengths[symbol] == length) table.ordered.push_back(static_cast<uint16_t>(symbol));
    }
  }
  table.codes = CanonicalCodes(lengths, table.count);

  std::vector<std::pair<uint64_t, uint16_t>> nodes;  // (prefix length << 32 | prefix, node)
  auto next_node = static_cast<uint16_t>(lengths.size());
  for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned length = lengths[symbol];
    if (length <= table_bits) continue;
    const uint32_t code = table.codes[symbol];
    uint16_t node = 0;
    for (unsigned depth = table_bits; depth < length; ++depth) {
      const uint32_t prefix = code >> (length - depth);
      const uint16_t here = NodeFor(nodes, uint64_t{depth} << 32 | prefix, next_node, tree);
      if (depth == table_bits) {
        bool known = false;
        for (const auto& root : table.roots) known = known || root.first == prefix;
        if (!known) table.roots.emplace_back(prefix, here);
      } else {
        tree.child[prefix & 1][node] = here;
      }
      node = here;
    }
    tree.child[code & 1][node] = static_cast<uint16_t>(symbol);
  }
  return table;
}

// The value of the table's entry for the next `table_bits` bits `index`: a
// symbol whose code is a prefix of them, or the node a longer code goes on
// under.
uint16_t EntryValue(const Table& table, uint32_t index, unsigned table_bits) {
  if (table.single) return table.value;
  for (const uint16_t symbol : table.ordered) {
    const unsigned length = table.lengths[symbol];
    if (length > table_bits) break;
    if (table.codes[symbol] == index >> (table_bits - length)) return symbol;
  }
  for (const auto& [prefix, node] : table.roots) {
    if (prefix == index) return node;
  }
  Broken("a complete code's table has an entry no code covers");
}

constexpr int kNoSymbol = -1;

// The next symbol of the code in force in `slot`, which has `symbol_count`
// symbols, its bits taken; kNoSymbol for a refused stream.
int DecodeSymbol(Bits& bits, const Slot& slot, unsigned symbol_count, const Tree& tree) {
  if (slot.built_from_lengths) {
    // The length walk: after `length` bits, the codes of that length are
    // the numbers from `first` on, `count` of them.
    const Table& table = slot.table;
    const uint32_t next = bits.Peek(kLongestCode);
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    for (unsigned length = 1; length <= kLongestCode; ++length) {
      code |= next >> (kLongestCode - length) & 1;
      const uint32_t count = table.count[length];
      if (code - first < count) {
        bits.Skip(length);
        return table.ordered[index + code - first];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    Broken("a complete code left a bit string of 16 bits undecoded");
  }
  // The table does not hold the code in force (a single-symbol form, a set
  // of all zeros that kept an older table, or the other code of a shared
  // table): the entry's value is a symbol when it is below the symbol
  // count, else a node of the shared tree, walked with the bits after the
  // table bits.
  const unsigned table_bits = slot.table_bits;
  uint32_t value = EntryValue(slot.table, bits.Peek(table_bits), table_bits);
  // Choice of the driver's decoder: the walk takes at most as many steps as
  // a code of 16 bits has bits past the table, and a symbol not reached by
  // then refuses the stream.  (The format bounds no walk through nodes that
  // another code left.)
  for (unsigned step = 0; value >= symbol_count && step < kLongestCode - table_bits; ++step) {
    if (value >= kTreeNodes) Broken("a walk reached a value beyond the tree");
    value = tree.child[bits.At(table_bits + step)][value];
  }
  if (value >= symbol_count) return kNoSymbol;
  bits.Skip(slot.lengths[value]);
  return static_cast<int>(value);
}

enum class Set { kAccepted, kRefused };

// Replaces the code in force in `slot` by `lengths`: a complete code gets
// its table; a set of all zeros keeps the table as it is.
Set Install(Slot& slot, std::vector<uint8_t> lengths, Tree& tree) {
  uint64_t sum = 0;
  for (const uint8_t length : lengths) {
    // Choice of the driver's decoder: a length above 16, which the unary
    // form can send, refuses the set.
    if (length > kLongestCode) return Set::kRefused;
    if (length != 0) sum += uint64_t{1} << (kLongestCode - length);
  }
  // Choice of the driver's decoder: the sum is taken whole, so a set that
  // over-fills the code by a multiple of 65,536 is refused, not taken for
  // complete.
  if (sum != 0 && sum != uint64_t{1} << kLongestCode) return Set::kRefused;
  if (sum != 0) {
    slot.table = BuildTable(lengths, slot.table_bits, tree);
    slot.built_from_lengths = true;
  } else {
    slot.built_from_lengths = false;
  }
  slot.lengths = std::move(lengths);
  return Set::kAccepted;
}

void InstallSingle(Slot& slot, uint16_t value, unsigned symbol_count) {
  slot.table = Table{};
  slot.table.value = value;
  slot.built_from_lengths = false;
  slot.lengths.assign(symbol_count, 0);
}

// A length sent as 3 bits, or for 7 and more as 111, a 1 bit per unit
// above 7 and a closing 0 bit.
uint8_t TakeUnaryLength(Bits& bits) {
  const uint32_t length = bits.Take(3);
  if (length < 7) return static_cast<uint8_t>(length);
  for (unsigned ones = 0;; ++ones) {
    // Choice of the driver's decoder: after 29 one bits (a length of 36)
    // the next bit closes the length whatever it is.
    if (ones == 29) {
      bits.Take(1);
      return 36;
    }
    if (bits.Take(1) == 0) return static_cast<uint8_t>(7 + ones);
  }
}

// The code-length code (19 symbols, a 5-bit count, a 2-bit zero run after
// the third length) or the position code (31 symbols, a 4- or 5-bit count,
// no run: `run_after` 0).
Set ReadAuxLengths(Bits& bits, Slot& slot, unsigned symbol_count, unsigned count_bits, unsigned run_after,
                   Tree& tree) {
  const uint32_t count = bits.Take(count_bits);
  if (count == 0) {
    InstallSingle(slot, static_cast<uint16_t>(bits.Take(count_bits)), symbol_count);
    return Set::kAccepted;
  }
  std::vector<uint8_t> lengths(count + 3 > symbol_count ? count + 3 : symbol_count, 0);
  uint32_t i = 0;
  while (i < count) {
    lengths[i++] = TakeUnaryLength(bits);
    if (run_after != 0 && i == run_after) i += bits.Take(2);
  }
  // Lengths past the code's symbols (the code-length code's count reaches
  // 31) are read and not used.
  lengths.resize(symbol_count);
  return Install(slot, std::move(lengths), tree);
}

Set ReadLitlenLengths(Bits& bits, Slot& litlen, const Slot& code_lengths, Tree& tree) {
  const uint32_t count = bits.Take(9);
  if (count == 0) {
    InstallSingle(litlen, static_cast<uint16_t>(bits.Take(9)), kLitlenSymbols);
    return Set::kAccepted;
  }
  std::vector<uint8_t> lengths;
  uint32_t i = 0;
  // Choice of the driver's decoder: lengths past the 510th (a count of
  // 511, or a run of zeros that goes past the end) are read and dropped.
  const auto store = [&](uint8_t length) {
    if (i < kLitlenSymbols) lengths.push_back(length);
    ++i;
  };
  while (i < count) {
    const int symbol = DecodeSymbol(bits, code_lengths, kCodeLengthSymbols, tree);
    if (symbol == kNoSymbol) return Set::kRefused;
    if (symbol == 0) {
      store(0);
    } else if (symbol == 1) {
      for (uint32_t run = bits.Take(4) + 3; run > 0; --run) store(0);
    } else if (symbol == 2) {
      for (uint32_t run = bits.Take(9) + 20; run > 0; --run) store(0);
    } else {
      store(static_cast<uint8_t>(symbol - 2));
    }
  }
  lengths.resize(kLitlenSymbols, 0);
  return Install(litlen, std::move(lengths), tree);
}

uint32_t Le32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// The blocks, until the output holds `size` bytes or a set is refused.
EFI_STATUS DecodeBlocks(Bits& bits, uint32_t size, unsigned position_count_bits, std::vector<uint8_t>& out) {
  Tree tree;
  Slot litlen{kLitlenTableBits, {}, false, std::vector<uint8_t>(kLitlenSymbols, 0)};
  // The code-length code and the position code share one table.
  Slot aux{kCodeLengthTableBits, {}, false, std::vector<uint8_t>(kPositionSymbols, 0)};
  uint32_t block_remaining = 0;
  for (;;) {
    if (block_remaining == 0) {
      block_remaining = bits.Take(16);
      if (block_remaining == 0) block_remaining = 65536;
      if (ReadAuxLengths(bits, aux, kCodeLengthSymbols, 5, 3, tree) == Set::kRefused ||
          ReadLitlenLengths(bits, litlen, aux, tree) == Set::kRefused ||
          ReadAuxLengths(bits, aux, kPositionSymbols, position_count_bits, 0, tree) == Set::kRefused) {
        return EFI_INVALID_PARAMETER;
      }
    }
    --block_remaining;
    const int symbol = DecodeSymbol(bits, litlen, kLitlenSymbols, tree);
    if (symbol == kNoSymbol) return EFI_INVALID_PARAMETER;
    if (symbol < 256) {
      // A literal finds out that the output is full only when it is about
      // to be stored.
      if (out.size() >= size) return EFI_SUCCESS;
      out.push_back(static_cast<uint8_t>(symbol));
      continue;
    }
    const int position = DecodeSymbol(bits, aux, kPositionSymbols, tree);
    if (position == kNoSymbol) return EFI_INVALID_PARAMETER;
    uint64_t distance = static_cast<uint64_t>(position);
    if (position >= 2) distance = (uint64_t{1} << (position - 1)) + bits.Take(position - 1);
    if (out.size() >= size) return EFI_SUCCESS;
    // Choice of the driver's decoder: a match from before the first byte of
    // the output refuses the stream.
    if (distance >= out.size()) return EFI_INVALID_PARAMETER;
    for (int length = symbol - 253; length > 0; --length) {
      out.push_back(out[out.size() - distance - 1]);
      if (out.size() >= size) return EFI_SUCCESS;
    }
  }
}

}  // namespace

Decoded Decompress(const uint8_t* source, uint32_t source_size, uint32_t destination_size,
                   unsigned position_count_bits) {
  Decoded decoded;
  decoded.status = EFI_INVALID_PARAMETER;
  if (source_size < 8) return decoded;
  const uint32_t compressed_size = Le32(source);
  const uint32_t size = Le32(source + 4);
  if (size == 0) {
    decoded.status = EFI_SUCCESS;
    return decoded;
  }
  if (source_size < uint64_t{compressed_size} + 8 || destination_size != size) return decoded;
  Bits bits(source + 8, compressed_size);
  decoded.written.reserve(size);
  decoded.status = DecodeBlocks(bits, size, position_count_bits, decoded.written);
  return decoded;
}

}  // namespace reference
