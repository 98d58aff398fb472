// Writes the fuzzers' seed corpus: images of every kind and verdict, made
// by the image builder.
#include <iostream>
#include <string>

#include "image_builder.h"

using namespace fwdesc::imagebuild;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_corpus DIR\n";
        return 64;
    }
    const std::string dir = argv[1];
    int n = 0;
    // The running number keeps names unique and in writing order, from 0-named-standard to
    // 13-short; afterwards n is the count of seeds, 14.
    auto put = [&](const std::string& name, const bytes& image) {
        writeFile(dir + "/" + std::to_string(n++) + "-" + name, image);
    };
    put("named-standard", namedImage("kevro-abc-de.346-21.TUV9/"));
    put("named-crypto", namedImage("kevro-alpha-bet.345-67.QR8/"));
    put("named-cut", namedImage("kevro-a.345-678x9.XYZ/"));
    put("named-bad", namedImage("kevro-x.34-5.Y"));
    put("sectioned-firmware", sectionedImage({{0x00010700, 1, patternBytes(100)},
                                              {0x0001F5F5, 2, patternBytes(40)}}));
    put("sectioned-boot", sectionedImage({{0x0001F4F4, 1, patternBytes(64)},
                                          {0x0001F6F6, 2, patternBytes(8)}}));
    // Differs from 0x00010700 in the upper half only: 2 in place of 1.
    put("sectioned-product-2", sectionedImage({{0x00020700, 1, bytes(64)}}));
    // The extra flag is on the second section alone, so a walk passes one good section before the
    // bad one.
    put("sectioned-corrupt", sectionedImage({{0x00010700, 1, bytes(64)}, {0x0001F5F5, 2, bytes(8), true}}));
    bytes stray = sectionedImage({{0x00010700, 1, bytes(64)}});
    // Three bytes cannot hold even one 32-bit word of a further section header.
    stray.insert(stray.end(), {1, 2, 3});
    put("sectioned-stray", stray);
    // One header is changed step by step and earlier changes stay: fixed-magic still has product
    // code VIPE, version 1.5.2 and balanceSum off.
    fixedHeader h;
    h.version = "2.1.30-b";
    h.vendor = "Vendor";
    put("fixed-vanl", fixedHeaderImage(h, patternBytes(700)));
    h.productCode = "VIPE";
    h.version = "1.5.2";
    put("fixed-vipe", fixedHeaderImage(h, patternBytes(33)));
    h.balanceSum = false;
    put("fixed-unbalanced", fixedHeaderImage(h));
    h.magic = {1, 2, 3, 4};
    put("fixed-magic", fixedHeaderImage(h));
    // One byte short of the 64 lead bytes, so describing it fails and leaves the record untouched.
    put("short", bytes(63, 'k'));
    std::cout << "wrote " << n << " seeds to " << dir << "\n";
    return 0;
}
