"""The benchmarks' tree of small images, made once and shared: 1,000 files
a directory (dNNNN/image-NNNNNNN.bin), copies of images of every kind made
by the tool's builder, about one in eight of them not ok.

    python3 bench/small_tree.py --tool build-bench/tool/fwdesc --files 1000000 DIR

makes DIR/tree (and returns at once when DIR/tree already holds that many
files, as recorded in DIR/tree.files). From Python: make_tree(tool, DIR, files).
"""

import argparse
import os
import shutil
import subprocess
import sys

PER_DIRECTORY = 1000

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


def directory_of(tree, index):
    return os.path.join(tree, "d%04d" % (index // PER_DIRECTORY))


def make_tree(tool, root, files):
    """DIR/tree of `files` small images; its path."""
    root = os.fspath(root)
    tree = os.path.join(root, "tree")
    count_file = os.path.join(root, "tree.files")
    if os.path.exists(count_file):
        with open(count_file) as f:
            if int(f.read()) == files:
                return tree
        shutil.rmtree(tree, ignore_errors=True)
    templates = os.path.join(root, "templates")
    os.makedirs(templates, exist_ok=True)
    images = []
    for name, args in IMAGE_RECIPES:
        path = os.path.join(templates, name)
        subprocess.run([tool, "build", *args, "-o", path], check=True, stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            images.append(f.read())
    shutil.rmtree(templates)
    for i in range(files):
        directory = directory_of(tree, i)
        if i % PER_DIRECTORY == 0:
            os.makedirs(directory)
        with open(os.path.join(directory, "image-%07d.bin" % i), "wb") as f:
            f.write(images[i % len(images)])
    with open(count_file, "w") as f:
        f.write(str(files))
    return tree


def main():
    parser = argparse.ArgumentParser(description="Make the benchmarks' tree of small images.")
    parser.add_argument("--tool", required=True)
    parser.add_argument("--files", type=int, default=1000000)
    parser.add_argument("folder")
    args = parser.parse_args()
    print(make_tree(args.tool, args.folder, args.files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
