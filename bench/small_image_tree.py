"""A tree of many small firmware images for the benchmarks.

A few images of every kind are made by `fwdesc build` (about one in eight
of the files is not ok); the tree holds N files named image-NNNNNNN.bin,
1,000 to a folder, each a hard link to one of them (a copy where links
cannot be made), so that a million files take seconds and no space. A tree
already built for the same N and the same images is used again: the
census's benchmark and the report's share one.

  /usr/bin/python3 bench/small_image_tree.py --tool build/tool/fwdesc --files N DIR
  (from Python: small_image_tree.make_tree(tool, DIR, N) -> the tree's path)
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys

IMAGE_RECIPES = [
    ("named.bin", ["named", "kevro-abc-de.346-21.TUV9/"]),
    ("named-crypto.bin", ["named", "kevro-alpha-bet.345-67.QR8/"]),
    ("sectioned.bin", ["sectioned", "-s", "RTOS:0x02010000:300", "-s", "File System:1:200",
                       "-s", "SystemOS:1:100"]),
    ("sectioned-boot.bin", ["sectioned", "-s", "Boot:0x00030002:200", "-s", "SystemOS:1:200"]),
    ("fixed-vanl.bin", ["fixed", "--version", "2.1.30", "--vendor", "Bench Vendor",
                        "--product", "Bench Switch", "--body-size", "200"]),
    ("fixed-vipe.bin", ["fixed", "--product-code", "VIPE", "--version", "3.0", "--body-size", "100"]),
    ("named-2.bin", ["named", "kevro-xyz-q.351-2.AB1/"]),
    # not ok
    ("sectioned-corrupt.bin", ["sectioned", "-s", "RTOS:1:300", "-s", "File System:1:200",
                               "-s", "SystemOS:1:100", "--corrupt-section", "2"]),
]
PER_FOLDER = 1000


def _images(tool, templates):
    os.makedirs(templates, exist_ok=True)
    paths = []
    digest = hashlib.sha256()
    for name, args in IMAGE_RECIPES:
        path = os.path.join(templates, name)
        subprocess.run([tool, "build", *args, "-o", path], check=True, stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            digest.update(f.read())
        paths.append(path)
    return paths, digest.hexdigest()


def make_tree(tool, root, files):
    """Builds (or finds) the tree of `files` images under `root`; returns its path."""
    templates = os.path.join(root, "templates")
    images, digest = _images(tool, templates)
    tree = os.path.join(root, "tree-%d" % files)
    stamp = os.path.join(root, "tree-%d.complete" % files)
    try:
        with open(stamp) as f:
            if f.read() == digest:
                return tree
    except OSError:
        pass
    shutil.rmtree(tree, ignore_errors=True)
    link = os.link
    for i in range(files):
        directory = os.path.join(tree, "d%04d" % (i // PER_FOLDER))
        if i % PER_FOLDER == 0:
            os.makedirs(directory)
        target = os.path.join(directory, "image-%07d.bin" % i)
        source = images[i % len(images)]
        try:
            link(source, target)
        except OSError:
            link = shutil.copyfile
            shutil.copyfile(source, target)
    with open(stamp, "w") as f:
        f.write(digest)
    return tree


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--files", type=int, required=True)
    parser.add_argument("root")
    args = parser.parse_args()
    print(make_tree(args.tool, args.root, args.files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
