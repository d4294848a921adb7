"""The Python module baton: round trips, streams of an independent
compressor (jlha), the choice of variant, the refusals as exceptions, the
loader on Debian's EFI binaries, and every kind of input buffer."""
import os
import random
import shutil
import struct
import subprocess
import sys
import threading
import time

import pytest

import baton

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "decompress", "fixtures")
DEBIAN_IMAGES = [
    "/usr/lib/systemd/boot/efi/systemd-bootx64.efi",
    "/usr/lib/systemd/boot/efi/linuxx64.efi.stub",
    "/usr/lib/shim/shimx64.efi",
    "/usr/lib/shim/mmx64.efi",
    "/usr/lib/shim/fbx64.efi",
]


def text_like(size, seed):
    rng = random.Random(seed)
    words = [b"firmware", b"volume", b"driver", b"the", b"a", b"of", b"image", b"section", b"guid", b"table"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:size])


def header(compressed, size):
    return struct.pack("<II", compressed, size)


class BitWriter:
    """Bits most significant first, as the decoder reads them."""

    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits += [(value >> (count - 1 - k)) & 1 for k in range(count)]
        return self

    def stream(self, size):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        body = bytes(int("".join(map(str, bits[k:k + 8])), 2) for k in range(0, len(bits), 8))
        return header(len(body), size) + body


def two_way_stream(literals):
    """A block both variants decode, to different bytes: 'A' and 'B' have
    1-bit codes, and the position code is the 4-bit variant's single-symbol
    form (8 zero bits), which the 5-bit variant reads with 2 bits more."""
    w = BitWriter().put(len(literals) + 1, 16)
    # Code-length code: 5 lengths (2, 0, 2, zero run 0, 2, 2).
    w.put(5, 5).put(2, 3).put(0, 3).put(2, 3).put(0, 2).put(2, 3).put(2, 3)
    # Literal/length lengths up to 'B': 65 single zeros as one run of 65
    # (symbol 2: 20 + 45), then 'A' and 'B' of length 1 (symbol 3, code 10).
    w.put(ord("B") + 1, 9).put(0b01, 2).put(65 - 20, 9).put(0b10, 2).put(0b10, 2)
    w.put(0, 4).put(0, 4)
    for c in literals:
        w.put(c == "B", 1)
    return w.put(0, 8).stream(len(literals))


def lzh_member(archive):
    """(method, original size, EFI stream) of a level-2 archive's first member."""
    assert archive[20] == 2
    header_size, = struct.unpack_from("<H", archive, 0)
    packed, original = struct.unpack_from("<II", archive, 7)
    data = archive[header_size:header_size + packed]
    return archive[2:7].decode(), original, header(len(data), original) + data


def read(path):
    with open(path, "rb") as f:
        return f.read()


INPUTS = {
    "empty": b"",
    "one byte": b"x",
    "text": text_like(40000, 1),
    "random": random.Random(2).randbytes(6000),
    "zeros": bytes(70000),
}


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("variant", [4, 5])
@pytest.mark.parametrize("level", ["fast", "best"])
def test_round_trip(name, variant, level):
    data = INPUTS[name]
    stream = baton.compress(data, variant=variant, level=level)
    assert baton.decompress(stream, variant=variant) == data
    try:
        assert baton.decompress(stream) == data
    except baton.AmbiguousError:
        # Only when the other variant decodes the stream too, to other bytes.
        assert baton.decompress(stream, variant=9 - variant) != data


def test_compress_defaults_and_threads():
    data = text_like(700000, 3)  # three 256 KiB shares of the best level's work
    stream = baton.compress(data)
    assert baton.decompress(stream, variant=5) == data
    assert baton.compress(data, variant=5, level="best", threads=1) == stream
    assert baton.compress(data, threads=3) == stream
    with pytest.raises(baton.InvalidArgumentError):
        baton.compress(data, threads=1025)


@pytest.mark.parametrize("name", ["firmware.bin", "text.txt"])
@pytest.mark.parametrize("suffix,method,variant", [(".lh5.lzh", "-lh5-", 4), (".lh6.lzh", "-lh6-", 5),
                                                   (".lh7.lzh", "-lh7-", 5)])
def test_jlha_fixtures_decode_without_naming_the_variant(name, suffix, method, variant):
    original = read(os.path.join(FIXTURES, name))
    found, size, stream = lzh_member(read(os.path.join(FIXTURES, name + suffix)))
    assert (found, size) == (method, len(original))
    assert baton.decompress(stream) == original
    info = baton.stream_info(stream)
    assert info["auto_variant"] == variant
    assert (info["decodes_4"], info["decodes_5"]) == (variant == 4, variant == 5)


@pytest.mark.skipif(shutil.which("jlha") is None, reason="jlha is not installed (scripts/install-deps installs it)")
@pytest.mark.parametrize("command,variant", [("co5", 4), ("co6", 5), ("co7", 5)])
def test_streams_jlha_makes_here(tmp_path, command, variant):
    data = text_like(300000, 4) + random.Random(5).randbytes(20000) + bytes(50000)
    (tmp_path / "data").write_bytes(data)
    subprocess.run(["jlha", command, "data.lzh", "data"], cwd=tmp_path, check=True, capture_output=True)
    _, _, stream = lzh_member((tmp_path / "data.lzh").read_bytes())
    assert baton.decompress(stream) == data
    assert baton.stream_info(stream)["auto_variant"] == variant


def test_auto_refuses_a_stream_both_variants_decode_differently():
    stream = two_way_stream("ABBAAABABBBA")
    assert baton.decompress(stream, variant=4) == b"ABBAAABABBBA"
    five = baton.decompress(stream, variant=5)
    assert len(five) == 12 and five != b"ABBAAABABBBA"
    with pytest.raises(baton.AmbiguousError) as caught:
        baton.decompress(stream)
    assert caught.value.status == 7
    info = baton.stream_info(stream)
    assert (info["decodes_4"], info["decodes_5"], info["variants_agree"], info["auto_variant"]) == (
        True, True, False, None)
    # An all-zero bit stream decodes alike both ways, and auto takes it.
    zeros = header(0, 500)
    assert baton.decompress(zeros) == bytes(500)
    assert baton.stream_info(zeros)["auto_variant"] == 4


def test_max_size_is_refused_before_anything_is_allocated():
    with pytest.raises(baton.TooLargeError) as caught:
        baton.decompress(header(0, 0xFFFFFFFF))  # 4 GiB, above the default 256 MiB
    assert caught.value.status == 4
    with pytest.raises(baton.TooLargeError):
        baton.decompress(header(0, 101), max_size=100)
    assert baton.decompress(header(0, 100), max_size=100) == bytes(100)
    with pytest.raises(baton.TooLargeError):
        baton.stream_info(header(0, 101), max_size=100)


GARBAGE = header(64, 1000) + b"\xff" * 64

REFUSALS = [
    ("seven bytes", lambda: baton.decompress(b"\0" * 7), baton.NotAStreamError, 2),
    ("truncated", lambda: baton.decompress(header(10, 50) + bytes(9)), baton.TruncatedError, 3),
    ("garbage", lambda: baton.decompress(GARBAGE), baton.CorruptError, 6),
    ("garbage, 4-bit", lambda: baton.decompress(GARBAGE, variant=4), baton.CorruptError, 6),
    ("a 5-bit stream as 4-bit", lambda: baton.decompress(baton.compress(INPUTS["text"]), variant=4),
     baton.CorruptError, 6),
    ("variant 3", lambda: baton.decompress(header(0, 1), variant=3), baton.InvalidArgumentError, 1),
    ("variant '4'", lambda: baton.decompress(header(0, 1), variant="4"), baton.InvalidArgumentError, 1),
    ("compress auto", lambda: baton.compress(b"abc", variant="auto"), baton.InvalidArgumentError, 1),
    ("level medium", lambda: baton.compress(b"abc", level="medium"), baton.InvalidArgumentError, 1),
    ("threads 0", lambda: baton.compress(b"abc", threads=0), baton.InvalidArgumentError, 1),
    ("negative max_size", lambda: baton.decompress(header(0, 1), max_size=-1), baton.InvalidArgumentError, 1),
    ("not an image", lambda: baton.inspect(bytes(300)), baton.ImageError, 8),
    ("load a stream", lambda: baton.load(GARBAGE, 0x10000000), baton.ImageError, 8),
]


@pytest.mark.parametrize("name,call,error,status", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_raise_errors_with_status_and_message(name, call, error, status):
    with pytest.raises(error) as caught:
        call()
    assert isinstance(caught.value, baton.Error)
    assert caught.value.status == status
    assert caught.value.message == str(caught.value) and caught.value.message


def test_argument_errors_are_value_errors():
    assert issubclass(baton.InvalidArgumentError, ValueError)
    assert issubclass(baton.OutOfMemoryError, MemoryError)


def pe_headers(data):
    """The PE fields the tests check, read here with struct."""
    pe, = struct.unpack_from("<I", data, 0x3C)
    assert data[pe:pe + 4] == b"PE\0\0"
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic, = struct.unpack_from("<H", data, optional)
    entry, = struct.unpack_from("<I", data, optional + 16)
    image_base = struct.unpack_from("<Q" if magic == 0x20B else "<I", data, optional + (24 if magic == 0x20B else 28))[0]
    alignment, = struct.unpack_from("<I", data, optional + 32)
    size_of_image, size_of_headers = struct.unpack_from("<II", data, optional + 56)
    subsystem, = struct.unpack_from("<H", data, optional + 68)
    table = optional + optional_size
    section_list = [struct.unpack_from("<IIII", data, table + 40 * k + 8) for k in range(sections)]
    return {
        "pe": pe, "machine": machine, "magic": magic, "entry": entry, "image_base": image_base,
        "image_base_at": optional + (24 if magic == 0x20B else 28), "alignment": alignment,
        "size_of_image": size_of_image, "size_of_headers": size_of_headers, "subsystem": subsystem,
        "sections": section_list,  # (VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData)
    }


@pytest.mark.parametrize("path", DEBIAN_IMAGES)
def test_loader_on_debian_binaries(path):
    data = read(path)
    pe = pe_headers(data)
    facts = baton.inspect(data)
    assert (facts["machine"], facts["subsystem"], facts["image_size"], facts["section_alignment"]) == (
        pe["machine"], pe["subsystem"], pe["size_of_image"], pe["alignment"])
    assert facts["base_address"] == pe["image_base"] and not facts["is_te"]

    first, second = 0x7654320000, 0x10000000
    loaded, facts = baton.load(data, first)
    other, _ = baton.load(data, second)
    assert len(loaded) == pe["size_of_image"]
    assert facts["entry_point"] == first + pe["entry"]
    assert (facts["base_address"], facts["relocate_to"], facts["step"]) == (first, first, "relocate")
    # The headers as in the file, but for the image base the loader rewrote.
    base_at = pe["image_base_at"]
    assert struct.unpack_from("<Q", loaded, base_at)[0] == first
    assert loaded[:base_at] == data[:base_at]
    # Each section's bytes as in the file wherever the two loads agree (the
    # relocated fields differ), and zeros behind its raw data.
    for virtual_size, rva, raw_size, raw_at in pe["sections"]:
        held = min(virtual_size, raw_size) if virtual_size else raw_size
        for k in range(held):
            if loaded[rva + k] == other[rva + k]:
                assert loaded[rva + k] == data[raw_at + k], (hex(rva), k)
        assert loaded[rva + held:rva + virtual_size] == bytes(max(0, virtual_size - held))
    if facts["pdb_name"]:
        name = facts["pdb_name_text"]
        at = facts["pdb_name"] - first
        assert loaded[at:at + len(name) + 1] == name.encode() + b"\0"


def test_load_refuses_more_memory_than_max_size():
    data = read(DEBIAN_IMAGES[0])
    size = baton.inspect(data)["image_size"]
    with pytest.raises(baton.TooLargeError):
        baton.load(data, 0x10000000, max_size=size - 1)
    assert len(baton.load(data, 0x10000000, max_size=size)[0]) == size


def test_image_errors_carry_the_facts():
    with pytest.raises(baton.ImageError) as caught:
        baton.inspect(b"MZ" + bytes(400))
    facts = caught.value.facts
    assert (facts["step"], facts["error_code"], facts["status"]) == ("inspect", 3, 0x8000000000000003)


def as_kinds(data):
    """The same bytes as bytes, bytearray, memoryview and a memoryview slice
    of a larger buffer."""
    padded = bytearray(b"\xee" * 5 + data + b"\xee" * 7)
    return [bytes(data), bytearray(data), memoryview(data), memoryview(padded)[5:5 + len(data)]]


def test_every_kind_of_buffer_gives_the_same_results():
    text = text_like(20000, 6)
    stream = baton.compress(text, variant=4, level="fast")
    image = read(DEBIAN_IMAGES[4])
    for kind in as_kinds(text):
        assert baton.compress(kind, variant=4, level="fast") == stream
    for kind in as_kinds(stream):
        assert baton.decompress(kind) == text
        assert baton.stream_info(kind)["auto_variant"] == 4
    expected = baton.load(image, 0x10000000)
    for kind in as_kinds(image):
        assert baton.inspect(kind)["image_size"] == expected[1]["image_size"]
        assert baton.load(kind, 0x10000000) == expected


def test_every_call_gives_its_export_of_the_buffer_back():
    data = bytearray(text_like(5000, 7))
    stream = baton.compress(data)
    baton.decompress(bytearray(stream))
    image = bytearray(read(DEBIAN_IMAGES[4]))
    baton.inspect(image)
    baton.load(image, 0x10000000)
    for buffer in (data, image):
        buffer.append(1)  # a bytearray still exported cannot be resized


def main_thread_ran_during(call):
    """The milliseconds in which the main thread ran Python code while
    `call` ran in another thread, leaving out the first 20 ms of the call
    (a thread holding the GIL gives it up after 5 ms of Python code, not
    while it is inside a call that keeps it)."""
    span = []

    def worker():
        span.append(time.perf_counter())
        call()
        span.append(time.perf_counter())

    thread = threading.Thread(target=worker)
    ticks = []
    thread.start()
    while thread.is_alive():
        now = time.perf_counter()
        if not ticks or now - ticks[-1] >= 0.001:
            ticks.append(now)
    thread.join()
    start, end = span
    assert end - start > 0.08, "the call is too short to tell"
    return sum(start + 0.02 < tick < end - 0.002 for tick in ticks)


def test_the_gil_is_released_while_decoding_and_compressing():
    zeros = header(0, 32 << 20)  # 32 MiB of zeros to decode
    assert main_thread_ran_during(lambda: baton.decompress(zeros, variant=4)) >= 20
    text = text_like(512 << 10, 8)
    assert main_thread_ran_during(lambda: baton.compress(text, level="best")) >= 20


def test_the_unpacking_example(tmp_path):
    rng = random.Random(9)
    text = text_like(50000, 10)
    firmware = read(os.path.join(FIXTURES, "firmware.bin"))
    _, _, lh5 = lzh_member(read(os.path.join(FIXTURES, "firmware.bin.lh5.lzh")))
    five = baton.compress(text)
    blob = rng.randbytes(1000) + five + rng.randbytes(333) + lh5 + rng.randbytes(100)
    path = tmp_path / "blob.bin"
    path.write_bytes(blob)
    run = subprocess.run([sys.executable, os.path.join(HERE, "unpack_streams.py"), str(path)],
                         check=True, capture_output=True, text=True, env=dict(os.environ))
    second = 1000 + len(five) + 333
    assert run.stdout == f"0x3e8: {len(text)} bytes, 5-bit variant\n0x{second:x}: {len(firmware)} bytes, 4-bit variant\n"
    assert (tmp_path / "blob.bin.0x3e8.bin").read_bytes() == text
    assert (tmp_path / f"blob.bin.0x{second:x}.bin").read_bytes() == firmware
