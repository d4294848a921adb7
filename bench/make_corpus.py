#!/usr/bin/env python3
"""Builds the benchmark corpus from files that the project's install step put
on this machine, and the peers' compressed forms of it.

    make_corpus.py OUT_DIR --images LIST [--tiny]

The corpus has two halves, each one file in OUT_DIR:

  firmware.bin  every EFI binary of the Debian packages the loader tests use,
                then the project's own images (the files named in LIST,
                one path a line, which the build writes),
                then Debian's grub x86_64-efi modules, concatenated;
  text.bin      CMake's reStructuredText manual, then Python's NEWS file.

Next to each half it writes the peers' forms: <half>.gz (gzip -9 -n),
<half>.lh5.lzh and <half>.lh7.lzh (jlha co5 / co7, one member each).
images.txt lists the separate image files the loading benchmark takes, one
path a line, and corpus.json records what went in.

The corpus depends only on the installed packages and the build: files are
taken in sorted order, and each half gets a fixed time stamp before jlha
stores it (gzip -n stores none).  --tiny cuts each half to its first 64 KiB,
for smoke runs.  Installs nothing.
"""

import argparse
import glob
import gzip
import json
import os
import subprocess
import sys

# Debian packages whose EFI binaries the loader tests read.
EFI_PACKAGES = ["systemd-boot-efi", "shim-unsigned"]
GRUB_MODULES = "/usr/lib/grub/x86_64-efi/*.mod"
TINY_HALF_BYTES = 64 * 1024
FIXED_TIME = 946684800  # 2000-01-01 00:00 UTC


def package_files(package):
    listing = subprocess.run(["dpkg-query", "-L", package], check=True,
                             capture_output=True, text=True).stdout
    return sorted(path for path in listing.splitlines() if os.path.isfile(path))


def is_pe_image(path):
    with open(path, "rb") as f:
        head = f.read(64)
        if len(head) < 64 or head[:2] != b"MZ":
            return False
        f.seek(int.from_bytes(head[0x3C:0x40], "little"))
        return f.read(4) == b"PE\0\0"


def require(paths, what):
    if not paths:
        sys.exit(f"make_corpus: no {what} found; run scripts/install-deps first")
    return paths


def debian_efi_images():
    images = []
    for package in EFI_PACKAGES:
        images += require([p for p in package_files(package) if is_pe_image(p)],
                          f"EFI binary of {package}")
    return images


def project_images(list_path):
    with open(list_path) as f:
        paths = [os.path.abspath(line.strip()) for line in f if line.strip()]
    for path in paths:
        if not os.path.isfile(path) or not is_pe_image(path):
            sys.exit(f"make_corpus: {path} is no PE image; build the project first")
    return require(paths, f"image named in {list_path}")


def text_sources():
    manual = [p for p in package_files("cmake-data")
              if "/Help/" in p and p.endswith(".rst")]
    # Several python3.x packages share one documentation folder through links.
    news = sorted({os.path.realpath(p) for p in glob.glob("/usr/share/doc/python3.*/NEWS.gz")})
    return require(manual, "CMake manual") + require(news, "Python NEWS file")


def read_source(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        return f.read()


def write_half(out_dir, name, sources, tiny):
    data = bytearray()
    taken = []
    for path in sources:
        part = read_source(path)
        if tiny:
            part = part[:TINY_HALF_BYTES - len(data)]
        if not part:
            break
        data += part
        taken.append({"path": path, "bytes": len(part)})
    file_name = f"{name}.bin"
    path = os.path.join(out_dir, file_name)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (FIXED_TIME, FIXED_TIME))
    return file_name, taken, len(data)


def run_quietly(command, cwd, stdout=subprocess.DEVNULL):
    result = subprocess.run(command, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.exit(f"make_corpus: {' '.join(command)} failed:\n{result.stderr.decode()}")


def make_peer_forms(out_dir, file_name, name):
    gz_name = f"{name}.gz"
    with open(os.path.join(out_dir, gz_name), "wb") as gz:
        run_quietly(["gzip", "-9", "-n", "-c", file_name], out_dir, stdout=gz)
    forms = {"gzip9": gz_name}
    for method in ("5", "7"):
        archive = f"{name}.lh{method}.lzh"
        path = os.path.join(out_dir, archive)
        if os.path.exists(path):
            os.remove(path)  # jlha would add to an existing archive
        run_quietly(["jlha", f"co{method}", archive, file_name], out_dir)
        forms[f"lh{method}"] = archive
    return forms


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--images", required=True,
                        help="file naming the project's built images, one a line")
    parser.add_argument("--tiny", action="store_true",
                        help="cut each half to its first 64 KiB")
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)

    debian_images = debian_efi_images()
    own_images = project_images(args.images)
    grub_modules = require(sorted(glob.glob(GRUB_MODULES)), "grub x86_64-efi module")
    halves = {
        "firmware": debian_images + own_images + grub_modules,
        "text": text_sources(),
    }

    manifest = {"tiny": args.tiny, "halves": {}, "images": debian_images + own_images}
    with open(os.path.join(args.out_dir, "images.txt"), "w") as f:
        f.writelines(path + "\n" for path in manifest["images"])

    total = 0
    for name, sources in halves.items():
        file_name, taken, size = write_half(args.out_dir, name, sources, args.tiny)
        manifest["halves"][name] = {"file": file_name, "bytes": size, "sources": taken,
                                    **make_peer_forms(args.out_dir, file_name, name)}
        total += size
        print(f"{name} half: {file_name}, {size} bytes from {len(taken)} files")
        for source in taken:
            print(f"  {source['bytes']:>9}  {source['path']}")
    print(f"images for loading: {len(manifest['images'])}")
    for path in manifest["images"]:
        print(f"  {os.path.getsize(path):>9}  {path}")
    print(f"corpus total: {total} bytes ({total / 1048576:.2f} MiB) in {args.out_dir}")

    with open(os.path.join(args.out_dir, "corpus.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
