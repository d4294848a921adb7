#!/usr/bin/env python3
"""Counts the instructions each decoder of the decoding benchmark executes on
one decode of each half of the corpus, with Valgrind's callgrind, and the
symbols (literals and matches) of each stream.

    instructions.py --decode-count BUILD/bench/decode_count --corpus DIR
                    --work DIR --out instructions.json [--jobs N]

Counts are deterministic, unlike times on a shared machine: callgrind
collects only during the decode call (decode_count toggles it), so reading
the files, loading baton.efi and allocating are left out.  The output holds,
for each half and each "<decoder>/<stream>" pair, the instructions and the
stream's symbols; a run that fails leaves its pair out and makes the exit
status 1.
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys

# (decoder, stream): the driver's host build and baton.efi's own code on the
# compressor's streams and on jlha's, and the peers on the zlib stream of the
# same original.
PAIRS = [(f"{build}{variant}", stream)
         for build in ("host", "image")
         for variant, streams in ((4, ("own4", "lh5")), (5, ("own5", "lh7")))
         for stream in streams] + [("libdeflate", "zlib"), ("zlib", "zlib")]


def count(decode_count, work, corpus, half, decoder, stream):
    """Instructions of one decode, or None when the run failed."""
    out_file = os.path.join(work, f"callgrind.{half}.{decoder}.{stream}")
    command = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               f"--callgrind-out-file={out_file}", decode_count, "run", f"--decoder={decoder}",
               f"--stream={os.path.join(work, f'{half}.{stream}')}",
               f"--original={os.path.join(corpus, f'{half}.bin')}"]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(f"{half} {decoder}/{stream}: {result.stderr.strip()[-400:]}\n")
        return None
    with open(out_file) as f:
        for line in f:
            match = re.match(r"(summary|totals): (\d+)", line)
            if match:
                return int(match.group(2))
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--decode-count", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()

    os.makedirs(args.work, exist_ok=True)
    subprocess.run([args.decode_count, "prepare", f"--corpus={args.corpus}", f"--out={args.work}"],
                   check=True)
    with open(os.path.join(args.work, "streams.json")) as f:
        symbols = {(s["half"], s["stream"]): s["symbols"] for s in json.load(f)}
    halves = sorted({half for half, _ in symbols})
    jobs = [(half, decoder, stream) for half in halves for decoder, stream in PAIRS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        counts = list(pool.map(lambda job: count(args.decode_count, args.work, args.corpus, *job), jobs))

    result, failed = {half: {} for half in halves}, False
    for (half, decoder, stream), instructions in zip(jobs, counts):
        if instructions is None:
            failed = True
            continue
        result[half][f"{decoder}/{stream}"] = {"instructions": instructions,
                                               "symbols": symbols[(half, stream)]}
        print(f"{half:8} {decoder:10} {stream:5} {instructions:>12,} instructions, "
              f"{instructions / symbols[(half, stream)]:5.1f} per symbol")
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
