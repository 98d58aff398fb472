#include "build_command.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"

namespace fwdesc::tool {

namespace {

// Generated bodies stay small enough to be sensible test images.
constexpr std::uint64_t maxGeneratedBody = 0x7F0000;

std::uint64_t parseNumber(const std::string& text, const char* what)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        throw usageError(std::string(what) + ": not a number: '" + text + "'");
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        throw usageError(std::string(what) + ": not a number: '" + text + "'");
    return value;
}

std::uint32_t parseWord(const std::string& text, const char* what)
{
    const std::uint64_t value = parseNumber(text, what);
    if (value > 0xFFFFFFFFu)
        throw usageError(std::string(what) + ": over 32 bits: '" + text + "'");
    return static_cast<std::uint32_t>(value);
}

std::string squashed(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != ' ')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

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

imagebuild::bytes readBody(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw usageError("cannot read body file '" + path + "'");
    return imagebuild::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

imagebuild::bytes parseBody(const std::string& text, std::uint32_t seed)
{
    if (!text.empty() && text[0] == '@')
        return readBody(text.substr(1));
    const std::uint64_t size = parseNumber(text, "body size");
    if (size > maxGeneratedBody)
        throw usageError("body size over " + std::to_string(maxGeneratedBody) + " bytes");
    return imagebuild::patternBytes(static_cast<std::size_t>(size), seed);
}

} // namespace

imagebuild::section parseSection(const std::string& text, std::uint32_t seed)
{
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    imagebuild::section s;
    s.type = parseSectionType(text.substr(0, first));
    if (first != std::string::npos) {
        const std::string version = text.substr(first + 1, second - first - 1);
        s.version = version.empty() ? 0 : parseWord(version, "section version");
    }
    if (second != std::string::npos)
        s.body = parseBody(text.substr(second + 1), seed);
    return s;
}

imagebuild::bytes buildNamed(const namedRequest& request)
{
    if (request.name.empty())
        throw usageError("a named image needs its name text");
    return imagebuild::namedImage(request.name, request.size);
}

imagebuild::bytes buildSectioned(const sectionedRequest& request)
{
    if (request.sections.empty())
        throw usageError("a sectioned image needs at least one --section");
    if (request.corruptSection > request.sections.size())
        throw usageError("--corrupt-section " + std::to_string(request.corruptSection) +
                         ": the image has " + std::to_string(request.sections.size()) + " sections");
    std::vector<imagebuild::section> sections;
    for (std::size_t i = 0; i < request.sections.size(); ++i)
        sections.push_back(parseSection(request.sections[i], static_cast<std::uint32_t>(i + 1)));
    if (request.wrongProduct)
        sections[0].type = (3u << 16) | (sections[0].type & 0xFFFFu);
    if (request.corruptSection > 0)
        sections[request.corruptSection - 1].corruptChecksum = true;
    return imagebuild::sectionedImage(sections);
}

imagebuild::bytes buildFixed(const fixedRequest& request)
{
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
    const imagebuild::bytes body =
        request.bodyFile.empty() ? imagebuild::patternBytes(request.bodySize) : readBody(request.bodyFile);
    return imagebuild::fixedHeaderImage(header, body);
}

} // namespace fwdesc::tool
