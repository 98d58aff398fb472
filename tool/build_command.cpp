/*
 * Turns the arguments of the `build` subcommand into the bytes of a test image and writes them to
 * a file or standard output. Parsing fills a buildOptions; runBuild then refuses an output that is
 * also a body file, has one builder make the whole image in memory, and only then opens the
 * output. A request that cannot be met is thrown as usageError before that point, so it leaves the
 * output untouched. Sectioned images take their bodies through parseSection, which tracks how much
 * room is left, while fixed images read theirs straight through readBounded.
 */
#include "build_command.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>

#include "output.h"

#include "readers/image_format.h"

namespace fwdesc::tool {

namespace {

// Generated bodies stay small enough to be sensible test images.
constexpr std::uint64_t maxGeneratedBody = maxSectionedFileSize;

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. A sign in front is
// turned away first, because strtoull would accept "-1" and wrap it to the largest value.
std::uint64_t parseNumber(const std::string& text, const char* what)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        throw usageError(std::string(what) + ": not a number: '" + text + "'");
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Three failures meet here: a value out of range, no digits at all (`end` has not moved), and
    // text after the digits, as in "12k".
    if (errno != 0 || end == text.c_str() || *end != '\0')
        throw usageError(std::string(what) + ": not a number: '" + text + "'");
    return value;
}

std::uint32_t parseWord(const std::string& text, const char* what)
{
    // The number is read at 64 bits first, so that 0x100000000 is refused rather than cut down to
    // 0; 0xFFFFFFFF still passes.
    const std::uint64_t value = parseNumber(text, what);
    if (value > 0xFFFFFFFFu)
        throw usageError(std::string(what) + ": over 32 bits: '" + text + "'");
    return static_cast<std::uint32_t>(value);
}

// Drops spaces and case so that "File System", "filesystem" and "FILE SYSTEM" compare equal. The
// cast to unsigned char is needed because tolower is undefined for negative char values.
std::string squashed(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != ' ')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Names from the table are tried before numbers. Only text that begins with a digit goes on to
// parseWord, so a misspelt name gets the message listing the names and not one about a bad number.
std::uint32_t parseSectionType(const std::string& text)
{
    for (const sectionType& entry : sectionTypeTable)
        if (squashed(entry.name) == squashed(text))
            return entry.type;
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
        return parseWord(text, "section type");
    throw usageError("unknown section type '" + text +
                     "' (Boot, File System, SystemOS, RTOS or a number)");
}

void refuseShort(std::size_t size, bool allowShort)
{
    if (size < minimumImageSize && !allowShort)
        throw usageError("the image would be " + std::to_string(size) + " bytes, shorter than the " +
                         std::to_string(minimumImageSize) +
                         " every kind needs to be judged (--allow-short writes it anyway)");
}

// What a section body may hold, said in a refusal.
std::string sectionBodyRoom(std::size_t bodyLimit)
{
    // In buildSectioned only the first section has the whole image less one header to itself; each
    // later one has less, and its message must then say that earlier sections took up the room.
    return bodyLimit == maxSectionedImageSize - sectionHeaderSize
               ? "a section body"
               : "this section body after the sections before it, in a sectioned image of at most " +
                     std::to_string(maxSectionedImageSize) + " bytes,";
}

// A leading '@' names a file, and anything else is a count of generated bytes; `seed` matters only
// for the latter. Empty text is refused as not a number, so "RTOS:1:" is an error while "RTOS:1"
// has an empty body.
imagebuild::bytes parseBody(const std::string& text, std::uint32_t seed, std::size_t bodyLimit)
{
    if (!text.empty() && text[0] == '@')
        return readBounded(text.substr(1), bodyLimit, sectionBodyRoom(bodyLimit));
    const std::uint64_t size = parseNumber(text, "body size");
    if (size > maxGeneratedBody)
        throw usageError("body size over " + std::to_string(maxGeneratedBody) + " bytes");
    if (size > bodyLimit)
        throw usageError("body size " + std::to_string(size) + " is over " + std::to_string(bodyLimit) +
                         " bytes, the most " + sectionBodyRoom(bodyLimit) + " can hold");
    return imagebuild::patternBytes(static_cast<std::size_t>(size), seed);
}

} // namespace

// Throws usageError both when the file cannot be read and when it holds more than `limit` bytes; a
// file of exactly `limit` bytes is accepted. `what` is put into the message as the thing that
// cannot hold more.
imagebuild::bytes readBounded(const std::string& path, std::size_t limit, const std::string& what)
{
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr)
        throw usageError("cannot read body file '" + path + "': " + std::strerror(errno));
    // One byte more than the limit tells a file that is too large, without
    // reading all of it.
    imagebuild::bytes data;
    std::uint8_t buffer[65536];
    std::size_t got;
    // The loop condition keeps data.size() at or below `limit`, so the subtraction leaves at least
    // 1. With a limit of 100000, the first full read keeps 65536 bytes and the second at most
    // 34465, which makes 100001 and ends the loop.
    while (data.size() <= limit && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        data.insert(data.end(), buffer, buffer + std::min(got, limit + 1 - data.size()));
    // The stream's error state and errno are taken before fclose, which ends the stream and may
    // change errno.
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    std::fclose(in);
    if (failed)
        throw usageError("cannot read body file '" + path + "': " + std::strerror(error));
    if (data.size() > limit)
        throw usageError("body file '" + path + "' is over " + std::to_string(limit) + " bytes, the most " +
                         what + " can hold");
    return data;
}

// Splits TYPE[:VERSION[:BODY]] at the first two colons only, so a body file's name may hold
// colons: "RTOS:1:@a:b.bin" reads the file "a:b.bin". Missing parts keep the defaults of
// imagebuild::section.
imagebuild::section parseSection(const std::string& text, std::uint32_t seed, std::size_t bodyLimit)
{
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    imagebuild::section s;
    s.type = parseSectionType(text.substr(0, first));
    if (first != std::string::npos) {
        // Without a second colon the count is huge, and substr cuts it at the end of the text:
        // "RTOS:1" gives "1". An empty version, as in "RTOS::100", counts as 0.
        const std::string version = text.substr(first + 1, second - first - 1);
        s.version = version.empty() ? 0 : parseWord(version, "section version");
    }
    if (second != std::string::npos)
        s.body = parseBody(text.substr(second + 1), seed, bodyLimit);
    return s;
}

imagebuild::bytes buildNamed(const namedRequest& request)
{
    if (request.name.empty())
        throw usageError("a named image needs its name text");
    imagebuild::bytes image = imagebuild::namedImage(request.name, request.size);
    // Judged on the image as built, so the length that counts is the one namedImage really
    // produced.
    refuseShort(image.size(), request.allowShort);
    return image;
}

imagebuild::bytes buildSectioned(const sectionedRequest& request)
{
    if (request.sections.empty())
        throw usageError("a sectioned image needs at least one --section");
    // 0 means that no section is to be corrupted. A number past the last section is refused here,
    // before any body file is read, which also keeps the index used further down within the
    // vector.
    if (request.corruptSection > request.sections.size())
        throw usageError("--corrupt-section " + std::to_string(request.corruptSection) +
                         ": the image has " + std::to_string(request.sections.size()) +
                         " sections (counted from 1)");
    // The image's size is judged as each section is read: a body gets only
    // the room the sections before it left, so that no more than the
    // limit + 1 bytes of body files are read, however many are named.
    std::vector<imagebuild::section> sections;
    // Headers and bodies counted so far. It stays at or below maxSectionedImageSize, since each
    // body is held to `room`; the unsigned subtractions in the loop rely on that.
    std::size_t total = 0;
    for (std::size_t i = 0; i < request.sections.size(); ++i) {
        // Must come before `room` is worked out: with less than a header's space left, that
        // subtraction would wrap to a huge limit.
        if (maxSectionedImageSize - total < sectionHeaderSize)
            throw usageError("section " + std::to_string(i + 1) + " would end past the " +
                             std::to_string(maxSectionedImageSize) + " bytes a sectioned image may have");
        const std::size_t room = maxSectionedImageSize - total - sectionHeaderSize;
        sections.push_back(parseSection(request.sections[i], static_cast<std::uint32_t>(i + 1), room));
        total += sectionHeaderSize + sections.back().body.size();
    }
    // The upper 16 bits of a type hold the product number and the lower 16 are kept: 0x00010002
    // becomes 0x00030002.
    if (request.wrongProduct)
        sections[0].type = (3u << 16) | (sections[0].type & 0xFFFFu);
    if (request.corruptSection > 0)
        sections[request.corruptSection - 1].corruptChecksum = true;
    imagebuild::bytes image = imagebuild::sectionedImage(sections);
    if (image.size() > maxSectionedImageSize)
        throw usageError("the image would be " + std::to_string(image.size()) + " bytes, over the " +
                         std::to_string(maxSectionedImageSize) + " a sectioned image may have");
    refuseShort(image.size(), request.allowShort);
    return image;
}

// The `wrong` and `unbalanced` flags are applied over the given fields, so wrongProduct replaces
// even an explicit product code, which must still be four characters long.
imagebuild::bytes buildFixed(const fixedRequest& request)
{
    if (request.productCode.size() != 4)
        throw usageError("--product-code '" + request.productCode + "': a product code is four characters");
    imagebuild::fixedHeader header;
    header.productCode = request.wrongProduct ? "VOID" : request.productCode;
    header.version = request.version;
    header.vendor = request.vendor;
    header.product = request.product;
    header.description = request.description;
    header.versionLong = request.versionLong;
    if (request.wrongMagic)
        header.magic = {0x0B, 'R', 'U', 'X'};
    header.balanceSum = !request.unbalanced;
    if (request.bodySize > maxGeneratedBody)
        throw usageError("body size over " + std::to_string(maxGeneratedBody) + " bytes");
    // A body file may fill whatever the header leaves of maxFixedImageSize, while a generated body
    // is held to maxGeneratedBody instead.
    const imagebuild::bytes body =
        request.bodyFile.empty()
            ? imagebuild::patternBytes(request.bodySize)
            : readBounded(request.bodyFile, maxFixedImageSize - imagebuild::fixedHeaderSize,
                          "the body of a fixed-header image");
    return imagebuild::fixedHeaderImage(header, body);
}

} // namespace fwdesc::tool

namespace fwdesc::tool {

namespace {

// Shown below the options in the help of `build named`. It is prose only and nothing here parses
// names by it, so it has to be kept in step with the reader by hand. In the first two examples the
// '.' stands at index 12 and at index 15, hence standard and crypto.
const char* const namedRules = R"(Name rules: the file begins with the name text, NUL-padded to --size bytes;
only its first 64 bytes are read.
  - It starts with "kevro", in any case.
  - The first '.' from index 6 on (counted from 0) starts the version: two
    characters, then a group of one or two ended by '-', then the release
    up to a NUL or a '.'; after that '.' a suffix, up to '/' or a NUL.
    Anything else after the '.' (a '-' at once after the two characters,
    or a group of three) is no version: the image cannot be judged.
  - A '.' at index 13 or before (counted from 0) makes standard firmware,
    a later one crypto firmware.
Examples:
  kevro-abc-de.346-21.TUV9/    standard, version 34.6(21)TUV9, short 34.6.21
  kevro-alpha-bet.345-67.QR8/  crypto, version 34.5(67)QR8, short 34.5.67
  kevro-a.345-678x9.XYZ/       standard, version 34.5(678), short 34.5.678
  kevro-x.34-5.Y               no version: cannot be judged)";

void writeImage(const std::string& path, const imagebuild::bytes& image)
{
    if (path == "-") {
        writeOut(image.data(), image.size());
        flushOut();
        return;
    }
    // commit comes last: an error thrown by an earlier step skips it, and the old file keeps its
    // place. The error is rethrown as imageFileError so that a failed build ends with its own exit
    // status, 1 on a full disk where report gives 73.
    try {
        outputFile out(path);
        out.write(image.data(), image.size());
        out.commit();
    } catch (const outputFileError& e) {
        throw imageFileError(e.what());
    }
}

// The files an image is built from (bodies: --body FILE, a section's
// @FILE), which it must not be written over.
std::vector<commandInput> bodyFiles(const CLI::App& build, const buildOptions& options)
{
    std::vector<commandInput> inputs;
    if (build.got_subcommand("fixed") && !options.fixed.bodyFile.empty())
        inputs.push_back({"the body file", options.fixed.bodyFile});
    // Finds the body by the same two colons as parseSection, and the two must change together, or
    // a body file could escape the check against the output. For "RTOS:1:@x.bin" the second colon
    // is at index 6 and the name starts at 8. When nothing follows that colon, compare sees an
    // empty string and does not match.
    if (build.got_subcommand("sectioned")) {
        for (const std::string& section : options.sectioned.sections) {
            const std::size_t first = section.find(':');
            const std::size_t second = first == std::string::npos ? first : section.find(':', first + 1);
            if (second != std::string::npos && section.compare(second + 1, 1, "@") == 0)
                inputs.push_back({"the body file", section.substr(second + 2)});
        }
    }
    return inputs;
}

} // namespace

// CLI11 keeps references to the fields of `options`, so the object must outlive the parse. The
// returned subcommand belongs to `app`; runBuild needs it to see which kind was chosen.
CLI::App* addBuildCommand(CLI::App& app, buildOptions& options)
{
    CLI::App* build = app.add_subcommand("build", "Write a test image");
    build->require_subcommand(1);

    CLI::App* n = build->add_subcommand("named", "A named image from its name text");
    n->add_option("name", options.named.name, "The name, e.g. kevro-a.345-67.X/")->required();
    n->add_option("--size", options.named.size, "File size; the name is NUL-padded (default 64)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
    n->add_flag("--allow-short", options.named.allowShort, "Allow an image under 64 bytes");
    n->footer(namedRules);

    CLI::App* s = build->add_subcommand("sectioned", "A sectioned image, each section with its checksum");
    s->add_option("-s,--section", options.sectioned.sections,
                  "TYPE[:VERSION[:BODY]]: TYPE Boot, \"File System\", SystemOS, RTOS or a number; "
                  "BODY a byte count of generated bytes or @FILE")
        ->required();
    s->add_flag("--wrong-product", options.sectioned.wrongProduct, "Product number 3 in the first section");
    // The validator returns an empty string to accept a value. Zero in any length, such as "00",
    // is refused because a stored 0 already means that no section is corrupted.
    s->add_option("--corrupt-section", options.sectioned.corruptSection,
                  "Store a wrong checksum in section N (counted from 1)")
        ->check(CLI::Validator(
            [](const std::string& value) {
                return value.find_first_not_of("0") == std::string::npos
                           ? std::string("sections are counted from 1")
                           : std::string();
            },
            "N", "from 1"));
    s->add_flag("--allow-short", options.sectioned.allowShort, "Allow an image under 64 bytes");

    CLI::App* f = build->add_subcommand("fixed", "A fixed-header image with its word sum balanced");
    // The three kinds can share one output field because exactly one of them is accepted in a run.
    for (CLI::App* kind : {n, s, f})
        kind->add_option("-o,--output", options.output, "The image file to write; - for standard output")
            ->required();
    fixedRequest& fixed = options.fixed;
    f->add_option("--product-code", fixed.productCode,
                  "Four characters (default VANL); VANL and VIPE are supported products");
    f->add_option("--version", fixed.version, "Version text, 8 bytes");
    f->add_option("--vendor", fixed.vendor, "Vendor text, 64 bytes");
    f->add_option("--product", fixed.product, "Product text, 32 bytes");
    f->add_option("--description", fixed.description, "Description text, 128 bytes");
    f->add_option("--version-long", fixed.versionLong, "Further text, 256 bytes");
    // The option is kept in a variable so that --body can exclude it: a body is either generated
    // or read from a file.
    auto* bodySize = f->add_option("--body-size", fixed.bodySize, "Generated body bytes after the header");
    f->add_option("--body", fixed.bodyFile, "Body from a file")->excludes(bodySize);
    f->add_flag("--wrong-magic", fixed.wrongMagic, "A wrong magic word");
    f->add_flag("--wrong-product", fixed.wrongProduct, "A product code that is not supported");
    f->add_flag("--unbalanced", fixed.unbalanced, "Leave the word sum one off zero");
    return build;
}

// Call it only after a successful parse. The check against the inputs runs before anything is read
// or written, and each image is complete before writeImage is entered. The last branch can take
// `fixed` for granted since one subcommand is required. Failures leave as exceptions, so a return
// is always 0.
int runBuild(const CLI::App& build, const buildOptions& options)
{
    refuseOutputOverInputs(options.output, bodyFiles(build, options));
    if (build.got_subcommand("named"))
        writeImage(options.output, buildNamed(options.named));
    else if (build.got_subcommand("sectioned"))
        writeImage(options.output, buildSectioned(options.sectioned));
    else
        writeImage(options.output, buildFixed(options.fixed));
    return 0;
}

} // namespace fwdesc::tool
