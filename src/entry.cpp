// The library's one entry: open the file, read its first 64 bytes, prepare
// the record, tell a named image from the others by its prefix, and hand
// the file to the matching reader. A file that is not a sectioned image by
// its first header goes on to the fixed-header reader, which then decides
// alone.

#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <malloc.h>
#endif

#include "describe.h"
#include "readers/readers.h"

namespace fwdesc {
namespace {

#ifndef FWDESC_STREAM_BUFFER_SIZE
#define FWDESC_STREAM_BUFFER_SIZE (64 * 1024)
#endif

constexpr std::size_t streamBufferSize = FWDESC_STREAM_BUFFER_SIZE;
constexpr std::size_t streamBufferAlignment = 4096;

void* allocateStreamBuffer()
{
#ifdef _WIN32
    return _aligned_malloc(streamBufferSize, streamBufferAlignment);
#else
    void* buffer = nullptr;
    return posix_memalign(&buffer, streamBufferAlignment, streamBufferSize) == 0 ? buffer : nullptr;
#endif
}

} // namespace

void* attachStreamBuffer(std::FILE* file)
{
    void* buffer = allocateStreamBuffer();
    if (buffer != nullptr &&
        std::setvbuf(file, static_cast<char*>(buffer), _IOFBF, streamBufferSize) != 0) {
        releaseStreamBuffer(buffer);
        return nullptr;
    }
    return buffer;
}

void releaseStreamBuffer(void* buffer)
{
#ifdef _WIN32
    _aligned_free(buffer);
#else
    std::free(buffer);
#endif
}

namespace {

// Opens the file for binary reading and closes it on every path out of
// the call. Without a buffer of its own the stream keeps the runtime's.
class openFile {
public:
    explicit openFile(const char* path) : file_(std::fopen(path, "rb"))
    {
        if (file_ != nullptr)
            buffer_ = attachStreamBuffer(file_);
    }
    ~openFile()
    {
        if (file_ != nullptr)
            std::fclose(file_);
        releaseStreamBuffer(buffer_);
    }
    openFile(const openFile&) = delete;
    openFile& operator=(const openFile&) = delete;

    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
    void* buffer_ = nullptr;
};

bool asciiEqualIgnoringCase(char a, char b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
}

// The lead text's byte 5 is NUL, so it equals the prefix exactly when the
// file's first five bytes are the prefix's letters in any mix of cases.
bool hasFamilyPrefix(const char (&leadText)[leadTextSize])
{
    for (std::size_t i = 0; i + 1 < sizeof familyPrefix; ++i)
        if (!asciiEqualIgnoringCase(leadText[i], familyPrefix[i]))
            return false;
    return true;
}

void prepareRecord(fwHdr* record)
{
    std::memset(record, 0, sizeof *record);
    record->recordTag = 4;
}

int describeLeadAndImage(std::FILE* file, fwHdr* record, imageKind* kind)
{
    if (record == nullptr)
        return fwStatusFailed;
    char leadText[leadTextSize];
    if (std::fread(leadText, 1, sizeof leadText, file) != sizeof leadText)
        return fwStatusFailed;
    prepareRecord(record);
    leadText[5] = '\0';

    if (hasFamilyPrefix(leadText)) {
        *kind = imageKind::named;
        return describeNamedImage(leadText, record);
    }
    *kind = imageKind::sectioned;
    const int status = describeSectionedImage(file, record);
    if (status == fwStatusFailed || (status & fwStatusBadFormat) == 0)
        return status;
    *kind = imageKind::fixedHeader;
    return describeFixedHeaderImage(file, record);
}

} // namespace

const char* imageKindName(imageKind kind)
{
    switch (kind) {
    case imageKind::none: return "none";
    case imageKind::named: return "named";
    case imageKind::sectioned: return "sectioned";
    case imageKind::fixedHeader: return "fixed-header";
    }
    return "none";
}

int describeImageStream(std::FILE* file, fwHdr* record, imageKind* kind)
{
    imageKind judgedBy = imageKind::none;
    const int status = describeLeadAndImage(file, record, &judgedBy);
    if (kind != nullptr)
        *kind = judgedBy;
    return status;
}

int describeImageFile(const char* path, fwHdr* record, imageKind* kind)
{
    if (kind != nullptr)
        *kind = imageKind::none;
    if (record == nullptr || path == nullptr)
        return fwStatusFailed;
    openFile file(path);
    if (file.get() == nullptr)
        return fwStatusFailed;
    return describeImageStream(file.get(), record, kind);
}

} // namespace fwdesc

int getFirmwareDescription(char* path, fwHdr* record)
{
    return fwdesc::describeImageFile(path, record, nullptr);
}
