#!/usr/bin/env python3
"""`baton inspect --json FILE` against llvm-readobj on the same file.

usage: inspect_readobj_test.py BATON LLVM_READOBJ FILE
       inspect_readobj_test.py --te BATON FILE

llvm-readobj is a PE reader nobody here wrote.  Every field that inspect
shows of the file's headers is compared with what llvm-readobj prints for
it: the machine, subsystem, characteristics, Magic, image base, entry point,
sizes, each section (name, RVA, sizes, file offset, characteristics and
their flag names), every base relocation entry by block and type, and every
debug directory entry with its PDB path.  Exits 1, saying what differs.

With --te, FILE is converted by `baton te` and inspect's view of the TE
file is held to its view of FILE, which llvm-readobj vouches for: the same
machine, subsystem, entry point, sections, relocations and debug entries,
the image base moved by StrippedSize - 40, and every section's and
CodeView record's bytes found at the TE file offsets inspect gives.
"""
import os
import tempfile
import json
import re
import subprocess
import sys


def number(text):
    """'0x1A', '26' or 'NAME (0x1A)' as an integer."""
    found = re.search(r"\((0x[0-9A-Fa-f]+)\)\s*$", text)
    return int(found.group(1) if found else text.split()[0], 0)


def read_readobj(readobj, path):
    """The blocks of llvm-readobj's text: the headers as dicts, the
    sections, relocation entries and debug entries as lists of dicts.
    Flag lists ("Characteristics [ (0x..)" ... "]") become the value and
    the list of names."""
    text = subprocess.run([readobj, "--file-headers", "--sections", "--coff-basereloc", "--coff-debug-directory", path],
                          check=True, capture_output=True, text=True).stdout
    result = {"ImageFileHeader": {}, "ImageOptionalHeader": {}, "Sections": [], "BaseReloc": [], "DebugDirectory": []}
    block = None
    record = None
    flags = None
    for line in text.splitlines():
        stripped = line.strip()
        top = re.match(r"^(\w+) [\[{]$", line)
        if top:
            block = top.group(1)
            record = result.get(block) if isinstance(result.get(block), dict) else None
            continue
        if block in ("Sections", "BaseReloc", "DebugDirectory") and re.match(r"^  \w+ \{$", line):
            record = {}
            result[block].append(record)
            continue
        opened = re.match(r"^(\w+) \[ \((0x[0-9A-Fa-f]+)\)$", stripped)
        if opened and record is not None:
            flags = opened.group(1)
            record[flags] = (int(opened.group(2), 16), [])
            continue
        if stripped == "]" and flags is not None:
            flags = None
            continue
        if flags is not None:
            record[flags][1].append(stripped.split()[0])
            continue
        field = re.match(r"^(\w+): (.*)$", stripped)
        if field and record is not None and field.group(1) not in record:
            record[field.group(1)] = field.group(2)
    return result


class Comparison:
    def __init__(self):
        self.differences = []

    def same(self, what, ours, theirs):
        if ours != theirs:
            self.differences.append(f"{what}: inspect says {ours!r}, llvm-readobj {theirs!r}")


def compare_headers(check, ours, theirs):
    file_header = theirs["ImageFileHeader"]
    optional = theirs["ImageOptionalHeader"]
    check.same("machine", ours["machine"], number(file_header["Machine"]))
    value, names = file_header["Characteristics"]
    check.same("characteristics", ours["characteristics"], value)
    check.same("characteristics names", sorted(ours["characteristics_names"]), sorted(names))
    check.same("magic", ours["magic"], number(optional["Magic"]))
    check.same("format", ours["format"], {0x10B: "PE32", 0x20B: "PE32+"}[number(optional["Magic"])])
    check.same("subsystem", ours["subsystem"], number(optional["Subsystem"]))
    for key, field in [("image_base", "ImageBase"), ("entry_point_rva", "AddressOfEntryPoint"),
                       ("size_of_image", "SizeOfImage"), ("size_of_headers", "SizeOfHeaders"),
                       ("section_alignment", "SectionAlignment")]:
        check.same(key, ours[key], number(optional[field]))


def compare_sections(check, ours, theirs):
    check.same("number of sections", len(ours["sections"]), len(theirs["Sections"]))
    for section, other in zip(ours["sections"], theirs["Sections"]):
        name = other["Name"].split(" (")[0]
        check.same("section name", section["name"], name)
        for key, field in [("rva", "VirtualAddress"), ("virtual_size", "VirtualSize"), ("raw_size", "RawDataSize"),
                           ("file_offset", "PointerToRawData")]:
            check.same(f"{name} {key}", section[key], number(other[field]))
        value, names = other["Characteristics"]
        check.same(f"{name} characteristics", section["characteristics"], value)
        check.same(f"{name} characteristics names", sorted(section["characteristics_names"]), sorted(names))


def compare_relocations(check, ours, theirs):
    entries = theirs["BaseReloc"]
    relocations = ours["base_relocations"]
    if relocations is None:
        check.same("base relocation entries", 0, len(entries))
        return
    check.same("base relocation entries", relocations["entries"], len(entries))
    # llvm-readobj lists the entries block after block; each block's own
    # entries lie in its 4 KiB page.
    at = 0
    for block in relocations["blocks"]:
        theirs_here = entries[at:at + block["entries"]]
        at += block["entries"]
        counts = {}
        for entry in theirs_here:
            counts[entry["Type"]] = counts.get(entry["Type"], 0) + 1
            address = number(entry["Address"])
            if not block["page_rva"] <= address < block["page_rva"] + 0x1000:
                check.same(f"block {block['page_rva']:#x} entry address", "in the block's page", hex(address))
        check.same(f"block {block['page_rva']:#x} entries by type",
                   {item["type_name"]: item["count"] for item in block["entries_by_type"]}, counts)
    totals = {}
    for entry in entries:
        totals[entry["Type"]] = totals.get(entry["Type"], 0) + 1
    check.same("entries by type", {item["type_name"]: item["count"] for item in relocations["entries_by_type"]}, totals)


def compare_debug(check, ours, theirs):
    entries = theirs["DebugDirectory"]
    debug = ours["debug_directory"]
    mine = debug["entries"] if debug is not None else []
    check.same("debug entries", len(mine), len(entries))
    for entry, other in zip(mine, entries):
        check.same("debug entry type", entry["type"], number(other["Type"]))
        for key, field in [("size_of_data", "SizeOfData"), ("address_of_raw_data", "AddressOfRawData"),
                           ("pointer_to_raw_data", "PointerToRawData")]:
            check.same(f"debug entry {key}", entry[key], number(other[field]))
        check.same("PDB path", entry["pdb_path"], other.get("PDBFileName"))


def inspect(baton, path):
    run = subprocess.run([baton, "inspect", "--json", path], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"baton inspect {path} failed with {run.returncode}: {run.stderr}")
    return json.loads(run.stdout)["file"]


def compare_te(baton, path):
    with tempfile.TemporaryDirectory() as folder:
        te_path = os.path.join(folder, "image.te")
        subprocess.run([baton, "te", path, te_path], check=True, capture_output=True)
        pe, te = inspect(baton, path), inspect(baton, te_path)
        pe_bytes, te_bytes = open(path, "rb").read(), open(te_path, "rb").read()
    check = Comparison()
    shift = 40 - te["stripped_size"]
    check.same("format", te["format"], "TE")
    check.same("problems", te["problems"], [])
    for key in ["machine", "subsystem", "entry_point_rva", "section_alignment", "base_relocations"]:
        check.same(key, te[key], pe[key])
    check.same("image base", te["image_base"], pe["image_base"] - shift)
    check.same("number of sections", len(te["sections"]), len(pe["sections"]))
    for mine, theirs in zip(te["sections"], pe["sections"]):
        for key in ["name", "rva", "virtual_size", "raw_size", "characteristics", "pointer_to_raw_data"]:
            check.same(f"{theirs['name']} {key}", mine[key], theirs[key])
        check.same(f"{theirs['name']} file offset", mine["file_offset"], theirs["file_offset"] + shift)
        size = min(theirs["raw_size"], len(pe_bytes) - theirs["file_offset"])
        check.same(f"{theirs['name']} bytes at its TE file offset",
                   te_bytes[mine["file_offset"]:mine["file_offset"] + size],
                   pe_bytes[theirs["file_offset"]:theirs["file_offset"] + size])
    te_debug = te["debug_directory"]["entries"] if te["debug_directory"] else []
    pe_debug = pe["debug_directory"]["entries"] if pe["debug_directory"] else []
    check.same("debug entries", len(te_debug), len(pe_debug))
    for mine, theirs in zip(te_debug, pe_debug):
        for key in ["type", "size_of_data", "address_of_raw_data", "pointer_to_raw_data", "pdb_path"]:
            check.same(f"debug {key}", mine[key], theirs[key])
        if theirs["file_offset"] != 0:
            check.same("debug file offset", mine["file_offset"], theirs["file_offset"] + shift)
    if check.differences:
        sys.exit(path + " as TE:\n  " + "\n  ".join(check.differences))
    print(f"{path} as TE: {len(te['sections'])} sections and {len(te_debug)} debug entries agree with the PE form")


def main():
    if sys.argv[1] == "--te":
        compare_te(*sys.argv[2:4])
        return
    baton, readobj, path = sys.argv[1:4]
    run = subprocess.run([baton, "inspect", "--json", path], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"baton inspect failed with {run.returncode}: {run.stderr}")
    ours = json.loads(run.stdout)
    check = Comparison()
    check.same("ok", ours["ok"], True)
    layout = ours["file"]
    check.same("problems", layout["problems"], [])
    theirs = read_readobj(readobj, path)
    compare_headers(check, layout, theirs)
    compare_sections(check, layout, theirs)
    compare_relocations(check, layout, theirs)
    compare_debug(check, layout, theirs)
    if check.differences:
        sys.exit(path + ":\n  " + "\n  ".join(check.differences))
    print(f"{path}: {len(layout['sections'])} sections, "
          f"{0 if layout['base_relocations'] is None else layout['base_relocations']['entries']} relocation entries, "
          f"{0 if layout['debug_directory'] is None else len(layout['debug_directory']['entries'])} debug entries agree")


if __name__ == "__main__":
    main()
