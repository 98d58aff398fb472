#!/bin/sh
# Writes the sample images, one of every kind and verdict, with the tool's
# own image builder.
#   make-samples.sh FWDESC OUTPUT_DIR
set -eu
fwdesc=$1
out=$2
mkdir -p "$out"
b() { name=$1; shift; "$fwdesc" build "$@" -o "$out/$name"; }

# Named images: everything comes from the name text.
b named-standard.bin named "kevro-abc-de.346-21.TUV9/"
b named-crypto.bin named "kevro-alpha-bet.345-67.QR8/"
b named-no-version.bin named "kevro-x.34-5.Y"

# Sectioned images: a chain of sections, each with its checksum.
b sectioned-firmware.bin sectioned -s RTOS:0x02010000:4000 -s "File System:1:2500" -s SystemOS:1:1200
b sectioned-boot.bin sectioned -s Boot:0x00030002:1024 -s "File System:1:512" -s SystemOS:1:2048
b sectioned-corrupt.bin sectioned -s RTOS:1:800 -s "File System:1:300" --corrupt-section 2
b sectioned-wrong-product.bin sectioned -s RTOS:1:800 --wrong-product

# Fixed-header images: a 512-byte header and a zero word sum.
fixed() {
  name=$1; shift
  b "$name" fixed --version 2.1.30-b --vendor "Sample Vendor Inc." --product "Sample Switch 24" \
    --description "Sample switch firmware" --version-long "2.1.30 build 4512" "$@"
}
fixed fixed-vanl.bin --product-code VANL --body-size 6000
fixed fixed-vipe.bin --product-code VIPE --body-size 3001
fixed fixed-wrong-magic.bin --wrong-magic --body-size 100
fixed fixed-wrong-product.bin --wrong-product --body-size 100
fixed fixed-unbalanced.bin --unbalanced --body-size 9000
