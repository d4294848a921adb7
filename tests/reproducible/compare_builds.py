#!/usr/bin/env python3
"""Builds every EFI image of the project twice and compares them byte for byte.

The two builds differ in everything that must not matter: the absolute path
of the source tree, whether the build folder lies inside it or elsewhere,
the time zone, the umask and the time of day.  For each image that differs,
prints the first differing offset and the header field it lies in.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

COFF_FIELDS = [("Machine", 2), ("NumberOfSections", 2), ("TimeDateStamp", 4),
               ("PointerToSymbolTable", 4), ("NumberOfSymbols", 4),
               ("SizeOfOptionalHeader", 2), ("Characteristics", 2)]
# Optional header fields up to the data directories; "W" is 4 bytes in PE32
# and 8 in PE32+; BaseOfData exists in PE32 only.
OPTIONAL_FIELDS = [("Magic", 2), ("MajorLinkerVersion", 1), ("MinorLinkerVersion", 1),
                   ("SizeOfCode", 4), ("SizeOfInitializedData", 4),
                   ("SizeOfUninitializedData", 4), ("AddressOfEntryPoint", 4),
                   ("BaseOfCode", 4), ("BaseOfData", "pe32"), ("ImageBase", "W"),
                   ("SectionAlignment", 4), ("FileAlignment", 4),
                   ("MajorOperatingSystemVersion", 2), ("MinorOperatingSystemVersion", 2),
                   ("MajorImageVersion", 2), ("MinorImageVersion", 2),
                   ("MajorSubsystemVersion", 2), ("MinorSubsystemVersion", 2),
                   ("Win32VersionValue", 4), ("SizeOfImage", 4), ("SizeOfHeaders", 4),
                   ("CheckSum", 4), ("Subsystem", 2), ("DllCharacteristics", 2),
                   ("SizeOfStackReserve", "W"), ("SizeOfStackCommit", "W"),
                   ("SizeOfHeapReserve", "W"), ("SizeOfHeapCommit", "W"),
                   ("LoaderFlags", 4), ("NumberOfRvaAndSizes", 4)]
DIRECTORY_NAMES = ["Export", "Import", "Resource", "Exception", "Security", "BaseRelocation",
                   "Debug", "Architecture", "GlobalPtr", "TLS", "LoadConfig", "BoundImport",
                   "IAT", "DelayImport", "CLRRuntimeHeader", "Reserved"]
DEBUG_FIELDS = [("Characteristics", 4), ("TimeDateStamp", 4), ("MajorVersion", 2),
                ("MinorVersion", 2), ("Type", 4), ("SizeOfData", 4),
                ("AddressOfRawData", 4), ("PointerToRawData", 4)]


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0] if at + 2 <= len(data) else 0


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0] if at + 4 <= len(data) else 0


def fields_at(start, layout, pe32):
    """Yields (name, offset, size) for a run of fields starting at start."""
    at = start
    for name, size in layout:
        if size == "pe32":
            if not pe32:
                continue
            size = 4
        elif size == "W":
            size = 4 if pe32 else 8
        yield name, at, size
        at += size


def field_of(data, offset):
    """Names the header field, or the section, that holds the offset."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return "not a PE image"
    pe = u32(data, 0x3C)
    if offset < pe:
        return "DOS header and stub"
    if offset < pe + 4:
        return "PE signature"
    coff = pe + 4
    for name, at, size in fields_at(coff, COFF_FIELDS, False):
        if at <= offset < at + size:
            return "COFF header " + name
    optional = coff + 20
    optional_size = u16(data, coff + 16)
    pe32 = u16(data, optional) == 0x10B
    last = optional
    for name, at, size in fields_at(optional, OPTIONAL_FIELDS, pe32):
        last = at + size
        if at <= offset < at + size:
            return "optional header " + name
    for index in range((optional + optional_size - last) // 8):
        at = last + index * 8
        if at <= offset < at + 8:
            name = DIRECTORY_NAMES[index] if index < len(DIRECTORY_NAMES) else str(index)
            return "data directory " + name + (" RVA" if offset < at + 4 else " Size")
    sections = optional + optional_size
    count = u16(data, coff + 2)
    layout = []
    for index in range(count):
        header = sections + index * 40
        name = data[header:header + 8].rstrip(b"\0").decode("ascii", "replace")
        if header <= offset < header + 40:
            return "section header " + name
        layout.append((name, u32(data, header + 12), u32(data, header + 16), u32(data, header + 20)))
    debug = debug_entries(data, last, pe32, layout)
    for entry in debug:
        for name, at, size in fields_at(entry, DEBUG_FIELDS, False):
            if at <= offset < at + size:
                return "debug directory entry " + name
        raw, size = u32(data, entry + 24), u32(data, entry + 16)
        if u32(data, entry + 12) == 2 and raw <= offset < raw + size:
            return codeview_field(data, raw, offset)
    for name, rva, raw_size, raw in layout:
        if raw <= offset < raw + raw_size:
            return "section %s, RVA 0x%X" % (name, rva + offset - raw)
    return "outside every header and section"


def debug_entries(data, directories, pe32, layout):
    """File offsets of the debug directory's entries."""
    rva, size = u32(data, directories + 6 * 8), u32(data, directories + 6 * 8 + 4)
    for _, section_rva, raw_size, raw in layout:
        if section_rva <= rva < section_rva + raw_size:
            start = raw + rva - section_rva
            return [start + i * 28 for i in range(size // 28)]
    return []


def codeview_field(data, record, offset):
    if offset < record + 4:
        return "CodeView record signature (RSDS)"
    if offset < record + 20:
        return "CodeView record GUID"
    if offset < record + 24:
        return "CodeView record age"
    return "CodeView record PDB name"


def build(source, build_dir, env, compilers):
    configure = ["cmake", "-S", source, "-B", build_dir, "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=Release", "-DBATON_BENCHMARKS=ON",
                 "-DCMAKE_C_COMPILER=" + compilers[0], "-DCMAKE_CXX_COMPILER=" + compilers[1],
                 "-DCMAKE_ASM_COMPILER=" + compilers[0]]
    for command in (configure, ["cmake", "--build", build_dir, "--target", "baton_images"]):
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        if done.returncode != 0:
            sys.exit("%s failed:\n%s" % (" ".join(command), done.stdout[-4000:]))
    return os.path.join(build_dir, "images")


def copy_tree(source, destination):
    ignore = shutil.ignore_patterns(".git", "build")
    shutil.copytree(source, destination, symlinks=True, ignore=ignore)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, help="the project's source tree")
    parser.add_argument("--work", required=True, help="a scratch folder, emptied first")
    parser.add_argument("--c-compiler", default="clang")
    parser.add_argument("--cxx-compiler", default="clang++")
    args = parser.parse_args()
    compilers = (args.c_compiler, args.cxx_compiler)

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    # First: the build folder inside the tree, as the presets have it.
    first_source = os.path.join(args.work, "one", "baton")
    copy_tree(args.source, first_source)
    first_env = dict(os.environ, TZ="UTC")
    os.umask(0o022)
    first = build(first_source, os.path.join(first_source, "build", "release"), first_env, compilers)
    # Second: a longer path, a build folder outside the tree, another time
    # zone and umask.
    second_source = os.path.join(args.work, "a-second-folder", "deeper", "src")
    copy_tree(args.source, second_source)
    second_env = dict(os.environ, TZ="Pacific/Kiritimati")
    os.umask(0o077)
    second = build(second_source, os.path.join(args.work, "a-second-folder", "out"), second_env,
                   compilers)

    images = sorted(name for name in os.listdir(first) if name.endswith(".efi"))
    if not images:
        sys.exit("the first build made no images")
    failed = False
    for name in images:
        with open(os.path.join(first, name), "rb") as f:
            a = f.read()
        other = os.path.join(second, name)
        if not os.path.exists(other):
            print("%s: missing from the second build" % name)
            failed = True
            continue
        with open(other, "rb") as f:
            b = f.read()
        if a == b:
            continue
        failed = True
        offset = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
        print("%s: differs first at offset 0x%X (%s); sizes %d and %d" %
              (name, offset, field_of(a, offset), len(a), len(b)))
    if failed:
        sys.exit(1)
    print("%d images identical across the two builds" % len(images))


if __name__ == "__main__":
    main()
