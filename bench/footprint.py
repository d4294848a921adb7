#!/usr/bin/env python3
"""Measures the footprint of the driver image: its file size, SizeOfImage,
and the deepest stack that each published service can use.

    footprint.py --image baton.efi --map baton_efi.map --objects DIR
                 --readobj llvm-readobj --objdump llvm-objdump
                 --painted PAINTED.json --out FILE.json

The stack depth is a static bound.  Each function's frame is the compiler's
own figure from the stack-usage files (-fstack-usage, one <stem>.su beside
each object in DIR): what the prologue reserves, saved registers included.
Assembly functions have no such file; their frame is what their pushes and
`sub rsp` reserve.  The call graph comes from the objects' relocations:
every call or jump to another function is an edge, conditional jumps
included (-Oz turns a call in tail position after a test into one).  A
service's depth is the largest sum of frames along a path from it, plus the
8-byte return address of every call on the path (the service's own
included).  A call through a pointer (in this driver: the image loader's
read callback, which belongs to the caller, and the serial line's port
writer) counts its return address; what the function behind the pointer
uses is not counted, and the row names the functions that make such calls.
A cycle in the graph makes the depth unbounded, and the row says so.

The services are read from the image itself: every slot of the published
tables that holds the address of a function, and the entry point.

PAINTED.json is what stack_probe measured by running the services on a
painted stack.  A service whose path makes no call through a pointer can
never write deeper than its bound; if it did, the bound is wrong and this
tool fails.  (Where the path calls through a pointer, the painted figure
includes what the function behind it used.)
"""

import argparse
import json
import os
import re
import subprocess
import sys

RETURN_ADDRESS = 8
# The published tables, by symbol, with the names of their slots.
TABLE_SLOTS = {
    "CacheFlushTable": ["FlushCache"],
    "JumpContextTable": ["SaveContext", "ResumeContext", "ContextSize"],
    "ImageLoaderTable": ["InspectImage", "LoadImage", "RelocateImage", "UnloadImage"],
    "DecompressProtocol": ["GetInfo", "Decompress"],
    "ExtendedDecompressTable": ["GetInfo", "Decompress"],
    "MachineRelocateTable": ["first hook", "second hook"],
}
TABLE_NAMES = {"DecompressProtocol": "EFI_DECOMPRESS_PROTOCOL"}


def plain_name(symbol):
    """The identifier of a mangled name: ?Name@@... gives Name."""
    match = re.match(r"\?+\$?([^@]+)@", symbol)
    return match.group(1) if match else symbol


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def read_map(path):
    """Symbol -> (address, object file) for every symbol the linker placed."""
    symbols = {}
    base = None
    for line in open(path):
        match = re.match(r"\s*Preferred load address is ([0-9a-fA-F]+)", line)
        if match:
            base = int(match.group(1), 16)
        match = re.match(r"\s*[0-9a-fA-F]{4}:[0-9a-fA-F]+\s+(\S+)\s+([0-9a-fA-F]{16})\s+(\S+)", line)
        if match:
            symbols[match.group(1)] = (int(match.group(2), 16), match.group(3))
    if base is None or not symbols:
        sys.exit(f"footprint: {path} is not a linker map")
    return base, symbols


def read_stack_usage(objects_dir, object_name):
    """Function -> frame bytes from <stem>.su; None when the object has no
    such file (assembly)."""
    su_path = os.path.join(objects_dir, re.sub(r"\.obj$", ".su", object_name))
    if not os.path.exists(su_path):
        return None
    frames = {}
    for line in open(su_path):
        where, size, qualifier = line.rstrip("\n").split("\t")
        name = where.rsplit(":", 1)[1]
        frames[name] = None if "dynamic" in qualifier else int(size)
    return frames


def read_code(objdump, object_path):
    """Function -> list of (mnemonic, operands, relocation target or None).

    The compiler may place a function's jump tables in its own code section,
    after its last instruction; the function's code ends where the first
    address that it takes of itself (`lea` of a RIP-relative address inside
    the function) begins, so table bytes never read as instructions."""
    functions, own_addresses = {}, {}
    current = name = None
    for line in run([objdump, "-d", "-r", "--no-show-raw-insn", object_path]).splitlines():
        header = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if header:
            name = header.group(1)
            current = functions.setdefault(name, [])
            continue
        relocation = re.match(r"^\s+[0-9a-f]+:\s+IMAGE_REL_AMD64_\S+\s+(\S+)", line)
        if relocation and current:
            address, mnemonic, operands, _ = current[-1]
            current[-1] = (address, mnemonic, operands, relocation.group(1))
            continue
        instruction = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if instruction and current is not None:
            address = int(instruction.group(1), 16)
            mnemonic, operands = instruction.group(2), instruction.group(3)
            current.append((address, mnemonic, operands, None))
            own = re.search(r"%rip\).*# 0x([0-9a-f]+) <(.+?)(\+0x[0-9a-f]+)?>", operands)
            if mnemonic.startswith("lea") and own and own.group(2) == name:
                own_addresses.setdefault(name, {})[address] = int(own.group(1), 16)
    code = {}
    for name, instructions in functions.items():
        # A relocated `lea` names another symbol; only resolved ones point here.
        taken = [own_addresses.get(name, {}).get(a) for a, _, _, t in instructions if t is None]
        end = min((target for target in taken if target is not None), default=None)
        code[name] = [(m, o, t) for a, m, o, t in instructions if end is None or a < end]
    return code


def assembly_frame(code):
    """What an assembly function's pushes and `sub rsp` reserve."""
    frame = 0
    for mnemonic, operands, _ in code:
        if mnemonic.startswith("push"):
            frame += 8
        match = re.match(r"\$(\d+), %rsp$", operands)
        if mnemonic.startswith("sub") and match:
            frame += int(match.group(1))
    return frame


class CallGraph:
    def __init__(self, symbols, objects_dir, objdump):
        self.frames, self.calls, self.tail_jumps, self.pointer_calls = {}, {}, {}, {}
        for object_name in sorted({obj for _, obj in symbols.values()}):
            object_path = os.path.join(objects_dir, object_name)
            if not os.path.exists(object_path):
                continue
            frames = read_stack_usage(objects_dir, object_name)
            for name, code in read_code(objdump, object_path).items():
                if symbols.get(name, (0, object_name))[1] != object_name:
                    continue  # an inline copy the linker took from another object
                self.frames[name] = frames.get(name) if frames is not None else assembly_frame(code)
                if frames is not None and name not in frames:
                    sys.exit(f"footprint: no stack usage of {name} in {object_name}")
                self.calls[name] = {t for m, _, t in code if m.startswith("call") and t}
                self.tail_jumps[name] = {t for m, _, t in code if m.startswith("j") and t and t != name}
                self.pointer_calls[name] = sum(1 for m, o, t in code if m.startswith("call") and o.startswith("*"))

    def deepest(self, name, active=()):
        """(bytes, path): the deepest stack below the caller's stack pointer
        that a call of `name` can reach, and the functions on that path;
        bytes None when a cycle makes it unbounded."""
        if name in active or self.frames.get(name, 0) is None:
            return None, list(active) + [name]
        if name not in self.frames:
            sys.exit(f"footprint: no code for {name}")
        below = (RETURN_ADDRESS if self.pointer_calls[name] else 0, [])
        for callee in sorted(self.calls[name]):
            depth, path = self.deepest(callee, active + (name,))
            if depth is None:
                return None, path
            below = max(below, (depth, path), key=lambda candidate: candidate[0])
        result = (RETURN_ADDRESS + self.frames[name] + below[0], [name] + below[1])
        # A tail jump reuses the caller's return address; the frame is gone.
        for callee in sorted(self.tail_jumps[name]):
            depth, path = self.deepest(callee, active + (name,))
            if depth is None:
                return None, path
            result = max(result, (depth, [name] + path), key=lambda candidate: candidate[0])
        return result

    def reachable(self, name):
        seen, todo = set(), [name]
        while todo:
            current = todo.pop()
            if current not in seen:
                seen.add(current)
                todo += sorted(self.calls.get(current, ())) + sorted(self.tail_jumps.get(current, ()))
        return seen

    def pointer_callers(self, name):
        """The functions reachable from `name` that call through a pointer."""
        return sorted(f for f in self.reachable(name) if self.pointer_calls.get(f))


def pe_sections(image):
    pe = int.from_bytes(image[0x3C:0x40], "little")
    count = int.from_bytes(image[pe + 6:pe + 8], "little")
    table = pe + 24 + int.from_bytes(image[pe + 20:pe + 22], "little")
    sections = []
    for i in range(count):
        header = image[table + 40 * i:table + 40 * (i + 1)]
        sections.append(tuple(int.from_bytes(header[at:at + 4], "little") for at in (8, 12, 16, 20)))
    entry = int.from_bytes(image[pe + 0x28:pe + 0x2C], "little")
    return sections, entry


def read_u64_at_rva(image, sections, rva):
    for virtual_size, address, raw_size, raw_offset in sections:
        if address <= rva and rva + 8 <= address + min(virtual_size, raw_size):
            at = raw_offset + rva - address
            return int.from_bytes(image[at:at + 8], "little")
    return None


def published_services(image, base, symbols):
    """(service name, function symbol) for every table slot holding a
    function's address, and the entry point."""
    sections, entry_rva = pe_sections(image)
    by_address = {address: name for name, (address, _) in symbols.items()}
    services = []
    table_symbols = {plain_name(s): s for s in symbols}
    for table, slots in TABLE_SLOTS.items():
        if table not in table_symbols:
            sys.exit(f"footprint: the map has no table {table}")
        table_rva = symbols[table_symbols[table]][0] - base
        for index, slot in enumerate(slots):
            value = read_u64_at_rva(image, sections, table_rva + 8 * index)
            if value in by_address:
                services.append((f"{TABLE_NAMES.get(table, table)}.{slot}", by_address[value]))
    entry = by_address.get(base + entry_rva)
    if entry is None:
        sys.exit("footprint: the entry point is no symbol of the map")
    services.append(("entry point", entry))
    return services


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for flag in ("--image", "--map", "--objects", "--readobj", "--objdump", "--painted", "--out"):
        parser.add_argument(flag, required=True)
    args = parser.parse_args()

    image = open(args.image, "rb").read()
    headers = run([args.readobj, "--file-headers", args.image])
    size_of_image = int(re.search(r"SizeOfImage:\s*(\d+)", headers).group(1))
    base, symbols = read_map(args.map)
    if not any(name.endswith(".su") for name in os.listdir(args.objects)):
        sys.exit(f"footprint: no stack-usage files in {args.objects}; "
                 "configure with -DBATON_EFI_STACK_USAGE=ON")
    graph = CallGraph(symbols, args.objects, args.objdump)
    with open(args.painted) as f:
        painted = json.load(f)

    result = {"image": args.image, "file_bytes": len(image), "size_of_image": size_of_image,
              "services": []}
    print(f"{args.image}: {len(image)} bytes, SizeOfImage {size_of_image}")
    for service, function in published_services(image, base, symbols):
        depth, path = graph.deepest(function)
        pointer_callers = [plain_name(f) for f in graph.pointer_callers(function)]
        measured = painted.get(service)
        result["services"].append({"service": service, "function": plain_name(function),
                                   "stack_bytes": depth, "path": [plain_name(p) for p in path],
                                   "pointer_callers": pointer_callers, "painted_bytes": measured})
        shown = "unbounded (cycle)" if depth is None else f"{depth} bytes"
        through = f"  (+ callees of pointer calls in {', '.join(pointer_callers)})" if pointer_callers else ""
        print(f"  {service:<40} {shown:>18}  painted {measured}  {' > '.join(plain_name(p) for p in path)}{through}")
        if depth is not None and measured is not None and measured > depth and not pointer_callers:
            sys.exit(f"footprint: {service} wrote {measured} bytes deep, past its bound of {depth}")
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
