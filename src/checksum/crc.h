// The section checksum: the reflected CRC-32 register, polynomial
// 0xEDB88320, with no inversion on either side. Started at 0xFFFFFFFF it
// ends at the complement of the standard CRC-32 of the same bytes.
#ifndef FWDESC_CHECKSUM_CRC_H
#define FWDESC_CHECKSUM_CRC_H

#include <cstddef>
#include <cstdint>

namespace fwdesc {

// The register after feeding `length` bytes into a register that holds
// `crc`. The caller starts at 0xFFFFFFFF and keeps the register, so a
// body may be fed in pieces. Runs the fastest implementation this CPU has.
std::uint32_t updateCrc(const std::uint8_t* data, std::size_t length,
                        std::uint32_t crc);

// The bit-at-a-time definition, kept as the reference for the fast forms.
std::uint32_t updateCrcBitwise(const std::uint8_t* data, std::size_t length,
                               std::uint32_t crc);

} // namespace fwdesc

#endif
