#!/usr/bin/env python3
"""Writes the Markdown table of one benchmark run: each figure, its peer's
figure, the ratio, the target and whether it is met.

    write_table.py --corpus DIR --decode D.json --compress C.json
                   --load L.json --footprint F.json --out results.md
                   [--instructions I.json] [--require-complete]

The rows are fixed by the targets and the corpus (its halves and images), not
by what the run produced: a figure the run lacks (a benchmark that failed or
did not run) shows as "not measured" and its target as missed, so no row is
ever dropped.  With --require-complete such a row also makes the exit status
1.  Times are CPU times; where the run repeated each benchmark, the median.
With --instructions (bench/instructions.py's counts) the table also has the
decoders' instructions per decoded symbol.
"""

import argparse
import datetime
import json
import re
import sys

HALVES = ["firmware", "text"]
VARIANTS = {4: "4-bit", 5: "5-bit"}
LEVELS = ["fast", "best"]
FILE_LIMIT = 12 * 1024
# The best level's heap: at most this much per input byte plus a constant.
PEAK_PER_BYTE = 16
PEAK_CONSTANT = 64 << 20
STACK_LIMIT = 1024


class Run:
    """One Google Benchmark JSON output: figures by benchmark name."""

    def __init__(self, path):
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            data = {}  # the benchmark did not finish: its rows show "not measured"
        self.context = data.get("context", {})
        self.results, self.repetitions = {}, 1
        for bench in data.get("benchmarks", []):
            if bench.get("error_occurred"):
                continue
            if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "median":
                continue
            name = re.sub(r"/(iterations|repeats|min_time):[^/]*|/real_time$", "", bench["run_name"])
            if bench.get("run_type") == "aggregate" or name not in self.results:
                self.results[name] = bench
            self.repetitions = max(self.repetitions, int(bench.get("repetitions", 1)))

    def get(self, name, field):
        value = self.results.get(name, {}).get(field)
        return None if value is None else float(value)


def megabytes(rate):
    return f"{rate / 1e6:,.1f} MB/s"


def size_text(size):
    return f"{int(size):,} B"


def time_text(cpu_time, unit):
    return f"{cpu_time:,.1f} {unit}"


def ratio_text(ratio, ok, met):
    """The ratio to two decimals, or to as many more as it takes for the
    printed figure to agree with the verdict: a ratio of 1.996 against a
    target of 2× reads 1.996×, not 2.00× beside a miss."""
    for decimals in range(2, 7):
        text = f"{ratio:.{decimals}f}"
        if met(float(text)) == ok:
            break
    return text + "×"


class Table:
    def __init__(self):
        self.sections, self.missed, self.incomplete = [], 0, 0

    def section(self, title, columns):
        self.sections.append((title, columns, []))

    def row(self, cells, figure, peer, ratio_of, target, met):
        """`ratio_of(figure, peer)` is the ratio; `met(ratio)` tests it."""
        measured = figure is not None and peer is not None
        ratio = ratio_of(figure[0], peer[0]) if measured else None
        ok = measured and met(ratio)
        self.missed += not ok
        self.incomplete += not measured
        self.sections[-1][2].append(cells + [
            figure[1] if figure is not None else "not measured",
            peer[1] if peer is not None else "not measured",
            ratio_text(ratio, ok, met) if ratio is not None and ratio != float("inf") else "—",
            target,
            "yes" if ok else ("**no** (not measured)" if not measured else "**no**"),
        ])

    def markdown(self):
        lines = []
        for title, columns, rows in self.sections:
            header = columns + ["Figure", "Peer's figure", "Ratio", "Target", "Met"]
            lines += [f"### {title}", "", "| " + " | ".join(header) + " |",
                      "|" + "---|" * len(header)]
            lines += ["| " + " | ".join(row) + " |" for row in rows]
            lines.append("")
        return lines


def rate(run, name):
    value = run.get(name, "bytes_per_second")
    return None if value is None else (value, megabytes(value))


def decode_rows(table, run):
    table.section("Decoding (bytes of output per second)", ["Corpus", "Decoder", "Peer"])
    builds = [("baton", "host build"), ("image", "baton.efi's own code")]
    for half in HALVES:
        for peer, peer_text, target in (("zlib", "zlib level 9, inflate", 2.0),
                                        ("libdeflate", "libdeflate, same zlib stream", 1.0)):
            for variant in VARIANTS:
                for build, build_text in builds:
                    table.row([half, f"{VARIANTS[variant]}, own stream (best level), {build_text}", peer_text],
                              rate(run, f"decode/{half}/{build}{variant}"), rate(run, f"decode/{half}/{peer}"),
                              lambda a, b: a / b, f"≥ {target:g}×", lambda r, t=target: r >= t)
        for variant, method in ((4, 5), (5, 7)):
            table.row([half, f"{VARIANTS[variant]}, jlha's -lh{method}- stream, host build",
                       f"liblhasa, identical -lh{method}- bytes"],
                      rate(run, f"decode/{half}/baton{variant}-lh{method}"),
                      rate(run, f"decode/{half}/liblhasa-lh{method}"),
                      lambda a, b: a / b, "≥ 5×", lambda r: r >= 5.0)
        # jlha's streams carry more symbols than deflate's for the same data;
        # the -lh5- stream's target against libdeflate allows for it.
        for variant, method, target in ((4, 5, 0.9), (5, 7, 1.0)):
            for peer, peer_text, peer_target in (("libdeflate", "libdeflate, zlib stream of the same data", target),
                                                 ("zlib", "zlib level 9, inflate", 2.0)):
                for build, build_text in builds:
                    table.row([half, f"{VARIANTS[variant]}, jlha's -lh{method}- stream, {build_text}", peer_text],
                              rate(run, f"decode/{half}/{build}{variant}-lh{method}"),
                              rate(run, f"decode/{half}/{peer}"),
                              lambda a, b: a / b, f"≥ {peer_target:g}×", lambda r, t=peer_target: r >= t)


def instruction_rows(table, counts):
    """Instructions per decoded symbol (literals and matches), from
    bench/instructions.py; the figure names the whole decode's count too."""
    table.section("Decoding cost (instructions per decoded symbol, callgrind)", ["Corpus", "Decoder", "Peer"])

    def per_symbol(half, pair):
        entry = counts.get(half, {}).get(pair)
        if entry is None:
            return None
        per = entry["instructions"] / entry["symbols"]
        return per, f"{per:.1f} ({entry['instructions'] / 1e6:.1f} M for {entry['symbols']:,} symbols)"

    for half in HALVES:
        for variant, stream, text in ((4, "own4", "own stream (best level)"), (5, "own5", "own stream (best level)"),
                                      (4, "lh5", "jlha's -lh5- stream"), (5, "lh7", "jlha's -lh7- stream")):
            for build, build_text in (("host", "host build"), ("image", "baton.efi's own code")):
                table.row([half, f"{VARIANTS[variant]}, {text}, {build_text}",
                           "libdeflate, zlib stream of the same data"],
                          per_symbol(half, f"{build}{variant}/{stream}"), per_symbol(half, "libdeflate/zlib"),
                          lambda a, b: a / b, "≤ 1×", lambda r: r <= 1.0)


def compress_rows(table, run):
    table.section("Compressed size (stream bytes; smaller is better)", ["Corpus", "Compressor", "Peer"])
    peers = [(5, "gzip9_bytes", "gzip -9", 0.90), (5, "lh7_bytes", "jlha -lh7-", 0.95),
             (4, "lh5_bytes", "jlha -lh5-", 0.97)]
    # The best level's stricter targets, by peer and half.
    best_targets = {("gzip9_bytes", "firmware"): 0.76, ("gzip9_bytes", "text"): 0.70,
                    ("lh5_bytes", "firmware"): 0.92}
    for half in HALVES:
        for variant, key, peer_text, fast_target in peers:
            peer_size = run.context.get(f"{half}.{key}")
            peer = None if peer_size is None else (float(peer_size), size_text(peer_size))
            for level in LEVELS:
                target = best_targets.get((key, half), fast_target) if level == "best" else fast_target
                size = run.get(f"compress/{half}/baton{variant}-{level}", "compressed_bytes")
                table.row([half, f"{VARIANTS[variant]}, {level} level", peer_text],
                          None if size is None else (size, size_text(size)), peer,
                          lambda a, b: a / b, f"≤ {target:.2f}×", lambda r, t=target: r <= t)
    table.section("Compression speed (bytes of input per second)", ["Corpus", "Compressor", "Peer"])
    # 8 threads are timed by the wall clock, and write the stream one thread writes.
    speeds = [("fast", "fast level", "zlib9", "zlib level 9", 1.0),
              ("best", "best level", "zlib9", "zlib level 9", 1.0),
              ("best-8threads", "best level, 8 threads", "baton{variant}-best", "one thread", 5.0)]
    for half in HALVES:
        for variant in VARIANTS:
            for suffix, text, peer, peer_text, target in speeds:
                table.row([half, f"{VARIANTS[variant]}, {text}", peer_text],
                          rate(run, f"compress/{half}/baton{variant}-{suffix}"),
                          rate(run, f"compress/{half}/{peer.format(variant=variant)}"),
                          lambda a, b: a / b, f"≥ {target:g}×", lambda r, t=target: r >= t)
    table.section("Compression memory (most heap held at once, per input byte)", ["Corpus", "Compressor"])
    for half in HALVES:
        original = run.context.get(f"{half}.original_bytes")
        for variant in VARIANTS:
            for level, suffix in (("fast", "fast"), ("best", "best"), ("best", "best-8threads")):
                threads = ", 8 threads" if suffix.endswith("threads") else ""
                peak = run.get(f"compress/{half}/baton{variant}-{suffix}", "peak_heap_per_byte")
                limit = None
                if level == "best" and original is not None:
                    limit = (PEAK_PER_BYTE + PEAK_CONSTANT / float(original),
                             f"{PEAK_PER_BYTE} B + {PEAK_CONSTANT >> 20} MiB")
                cells = [half, f"{VARIANTS[variant]}, {level} level{threads}"]
                figure = None if peak is None else (peak, f"{peak:,.1f} B")
                if level == "fast":
                    table.incomplete += figure is None
                    table.sections[-1][2].append(cells + [figure[1] if figure else "not measured",
                                                          "—", "—", "none", "—"])
                    continue
                table.row(cells, figure, limit, lambda a, b: a / b, "≤ 1×", lambda r: r <= 1.0)


def load_rows(table, run, images):
    table.section("Loading (InspectImage + LoadImage + RelocateImage, time per image)",
                  ["Image", "SizeOfImage", "Loader", "Peer"])
    for path in images:
        name = path.rsplit("/", 1)[-1]

        def cpu(who):
            value = run.get(f"load/{name}/{who}", "cpu_time")
            unit = run.results.get(f"load/{name}/{who}", {}).get("time_unit", "ns")
            return None if value is None else (value, time_text(value, unit))

        image_size = run.get(f"load/{name}/memcpy", "size_of_image")
        size = "not measured" if image_size is None else size_text(image_size)
        for who, who_text in (("baton", "host build"), ("image", "baton.efi's own code")):
            table.row([name, size, who_text, "memcpy of SizeOfImage"], cpu(who), cpu("memcpy"),
                      lambda a, b: a / b, "≤ 1.5×", lambda r: r <= 1.5)


def footprint_rows(table, footprint):
    table.section("Footprint of baton.efi (stack: static bound of the driver's own frames)",
                  ["Measure", "Painted while running"])
    file_bytes = footprint.get("file_bytes")
    table.row(["file size", "—"], None if file_bytes is None else (file_bytes, size_text(file_bytes)),
              (FILE_LIMIT, "limit 12 KiB"), lambda a, b: a / b, "≤ 12,288 B", lambda r: r <= 1.0)
    size_of_image = footprint.get("size_of_image")
    table.sections[-1][2].append(["SizeOfImage", "—",
                                  size_text(size_of_image) if size_of_image else "not measured",
                                  "—", "—", "none", "—"])
    for service in footprint.get("services", []):
        depth, painted = service["stack_bytes"], service.get("painted_bytes")
        painted_text = "not run" if painted is None else size_text(painted)
        if service["pointer_callers"]:
            painted_text += " (with the caller's function behind a pointer)" if painted is not None else ""
        if service.get("missing"):
            figure = None
        elif depth is None:
            figure = (float("inf"), "unbounded (a cycle)")
        else:
            figure = (depth, size_text(depth))
        table.row([f"stack, {service['service']} ({service['function']})", painted_text], figure,
                  (STACK_LIMIT, "limit 1 KiB"), lambda a, b: a / b, "≤ 1,024 B", lambda r: r <= 1.0)


def processor_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for flag in ("--corpus", "--decode", "--compress", "--load", "--footprint", "--out"):
        parser.add_argument(flag, required=True)
    parser.add_argument("--instructions")
    parser.add_argument("--require-complete", action="store_true")
    args = parser.parse_args()

    with open(f"{args.corpus}/corpus.json") as f:
        corpus = json.load(f)
    try:
        with open(args.footprint) as f:
            footprint = json.load(f)
    except (OSError, ValueError):
        footprint = {"services": [{"service": "every service", "function": "not measured", "stack_bytes": None,
                                   "pointer_callers": [], "painted_bytes": None, "missing": True}]}
    runs = {name: Run(getattr(args, name)) for name in ("decode", "compress", "load")}

    table = Table()
    decode_rows(table, runs["decode"])
    if args.instructions:
        try:
            with open(args.instructions) as f:
                instruction_rows(table, json.load(f))
        except (OSError, ValueError):
            instruction_rows(table, {})  # the count failed: its rows show "not measured"
    compress_rows(table, runs["compress"])
    load_rows(table, runs["load"], corpus["images"])
    footprint_rows(table, footprint)

    halves = ", ".join(f"{name} {half['bytes']:,} B from {len(half['sources'])} files"
                       for name, half in corpus["halves"].items())
    repetitions = max(run.repetitions for run in runs.values())
    timing = f"median of {repetitions} repetitions" if repetitions > 1 else "one run"
    lines = [f"Processor: {processor_name()}  ",
             f"Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC  ",
             f"Corpus: {halves}{' (tiny)' if corpus.get('tiny') else ''}  ",
             f"Times: CPU time, {timing}; ratios from the same run.  ",
             f"Targets missed: {table.missed}", ""] + table.markdown()
    text = "\n".join(lines)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    if args.require_complete and table.incomplete:
        sys.exit(f"write_table: {table.incomplete} rows have no figure")


if __name__ == "__main__":
    main()
