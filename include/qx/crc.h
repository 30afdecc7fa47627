// Table-driven and bitwise CRCs, most significant bit first, never reflected.
#ifndef QX_CRC_H_
#define QX_CRC_H_

#include <cstdint>

namespace qx {

/// The 256-entry MSB-first table of polynomial 0x04C10DB7 that CRC32 uses.
/// Note the polynomial: it differs from the common CRC-32 one in bit 12.
extern const uint32_t gCrc32Table[256];

/// The key file header checksum: polynomial 0x04C10DB7, no final XOR. Starts
/// from `*initial`, or from 0 when `initial` is null, so a caller continues a
/// running CRC by passing a pointer to the previous result.
uint32_t CRC32(const uint8_t* data, uint32_t count, const uint32_t* initial);

/// Writes all 256 entries of the MSB-first table of `polynomial` to `table`.
void BuildCrc16Table(uint16_t polynomial, uint16_t* table);

/// CRC-16/UMTS: polynomial 0x8005, initial value 0, no final XOR. Builds its
/// table afresh on every call.
uint16_t CRC16(const uint8_t* data, uint32_t count);

/// One bitwise step of polynomial 0x1021: the register `crc` after `byte`,
/// bit 7 first.
uint16_t CRC_Calculate(uint16_t crc, uint8_t byte);

/// CRC-16/IBM-3740: polynomial 0x1021, initial value 0xFFFF, no final XOR,
/// computed bit by bit without a table.
uint16_t CRC_CCITT(const uint8_t* data, uint32_t count);

}  // namespace qx

#endif  // QX_CRC_H_
