// A fold of eight 512-bit registers, apart from the library: what its
// 512-bit checksum form is measured against (reference_zmm_crc.cpp).
#ifndef FWDESC_BENCH_REFERENCE_ZMM_CRC_H
#define FWDESC_BENCH_REFERENCE_ZMM_CRC_H

#include <cstddef>
#include <cstdint>

// Whether this CPU, and its operating system, run it.
bool referenceZmmCrcRuns();

// The section checksum's register (checksum/crc.h) after `length` bytes.
std::uint32_t referenceZmmCrc(const std::uint8_t* data, std::size_t length, std::uint32_t crc);

#endif
