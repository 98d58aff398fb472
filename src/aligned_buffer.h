// One heap buffer aligned to a page, owned for the length of a call. Reads
// into a buffer that starts a few bytes past a page boundary are markedly
// slower. A buffer that cannot be had is empty (data() is null): the
// library reports that as a result, never by throwing.
#ifndef FWDESC_ALIGNED_BUFFER_H
#define FWDESC_ALIGNED_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <new>

namespace fwdesc {

constexpr std::size_t pageAlignment = 4096;

// How large a buffer reading a file in chunks of `chunkSize` bytes needs:
// the chunk, or for a file stated smaller, its size and one byte more (so
// that the same reads find its end) in whole `granule`s, up to the chunk.
// A file that holds more than stated is read all the same, in more reads. Small files thus cost a small heap block, not a
// large one placed wherever the heap has room for it.
inline std::size_t readBufferSize(std::size_t chunkSize, std::uint64_t statedSize, std::size_t granule)
{
    if (statedSize >= chunkSize)
        return chunkSize;
    const std::size_t needed = (static_cast<std::size_t>(statedSize) / granule + 1) * granule;
    return needed < chunkSize ? needed : chunkSize;
}

class alignedBuffer {
public:
    explicit alignedBuffer(std::size_t size) noexcept
        : bytes_(static_cast<std::uint8_t*>(
              ::operator new(size, std::align_val_t{pageAlignment}, std::nothrow))),
          size_(bytes_ != nullptr ? size : 0)
    {
    }
    ~alignedBuffer() { ::operator delete(bytes_, std::align_val_t{pageAlignment}); }
    alignedBuffer(const alignedBuffer&) = delete;
    alignedBuffer& operator=(const alignedBuffer&) = delete;

    std::uint8_t* data() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* bytes_;
    std::size_t size_;
};

} // namespace fwdesc

#endif
