"""Finds the compressed streams inside a file and unpacks each one,
whichever variant it is: python3 unpack_streams.py FILE writes FILE.<offset>.bin."""
import struct
import sys

import baton


def unpack_streams(data, max_size=64 << 20):
    """Yields (offset, variant, unpacked bytes) for each stream found."""
    view = memoryview(data)
    offset = 0
    while offset + 8 <= len(view):
        compressed, size = struct.unpack_from("<II", view, offset)
        # A cheap look at the header first: a bit stream that the data
        # holds, and a size worth unpacking.
        if 0 < compressed <= len(view) - offset - 8 and 0 < size <= max_size:
            stream = view[offset:offset + 8 + compressed]
            try:
                unpacked = baton.decompress(stream, variant="auto", max_size=max_size)
            except baton.AmbiguousError:
                print(f"0x{offset:x}: both variants decode it, to different bytes; skipped")
            except baton.Error:
                pass  # not a stream after all
            else:
                variant = baton.stream_info(stream, max_size=max_size)["auto_variant"]
                yield offset, variant, unpacked
                offset += 8 + compressed
                continue
        offset += 1


if __name__ == "__main__":
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = f.read()
    for offset, variant, unpacked in unpack_streams(data):
        with open(f"{path}.0x{offset:x}.bin", "wb") as out:
            out.write(unpacked)
        print(f"0x{offset:x}: {len(unpacked)} bytes, {variant}-bit variant")
