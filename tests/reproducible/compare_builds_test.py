#!/usr/bin/env python3
"""The difference report names the right field of a real image (argv[1])."""

import struct
import sys

from compare_builds import field_of

with open(sys.argv[1], "rb") as f:
    image = f.read()
pe = struct.unpack_from("<I", image, 0x3C)[0]
optional = pe + 24
cases = [
    (0x10, "DOS header and stub"),
    (pe + 4 + 4, "COFF header TimeDateStamp"),
    (pe + 4 + 7, "COFF header TimeDateStamp"),
    (optional + 16, "optional header AddressOfEntryPoint"),
    (optional + 24, "optional header ImageBase"),
    (optional + 112 + 6 * 8 + 4, "data directory Debug Size"),
]
# The CodeView record: its signature, GUID and age follow "RSDS" (the last
# "RSDS" of the file: the loader's code holds the signature too).
rsds = image.rfind(b"RSDS")
assert rsds > 0, "no CodeView record in the image"
cases += [(rsds, "CodeView record signature (RSDS)"), (rsds + 4, "CodeView record GUID"),
          (rsds + 20, "CodeView record age"), (rsds + 24, "CodeView record PDB name")]
failures = [(offset, want, field_of(image, offset)) for offset, want in cases
            if field_of(image, offset) != want]
# A byte of code lies in a section, named with its RVA.
code = field_of(image, len(image) - 1)
if not code.startswith("section "):
    failures.append((len(image) - 1, "section ...", code))
for offset, want, got in failures:
    print("offset 0x%X: want %r, got %r" % (offset, want, got))
sys.exit(1 if failures else 0)
