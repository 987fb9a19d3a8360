/* The receiver's rules for one recorded segment, in plain C for the compiled
 * Wireshark dissector (creader_plugin.c): COBS unstuffing, the frame's length
 * byte and CRC-16, and the header read as the receiver's protobuf decoder
 * (nanopb) reads it, not by protobuf's general rules, so that both accept and
 * reject the same headers: an int32 nanos keeps its low 32 bits, a 64-bit
 * varint's tenth byte may only be 0 or 1, keys and lengths are 32-bit varints
 * (more groups only as zeros or a negative int32's sign extension), field
 * number 0 is invalid, any order, and the last value of a field wins.
 * Needs nothing of Wireshark, so a fuzz target checks it against the receiver.
 */
#ifndef CREADER_FRAME_H
#define CREADER_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* What the receiver makes of a segment, in the order it checks. */
enum creader_status {
    CREADER_OK,
    CREADER_COBS_FAILED,
    CREADER_FRAME_TOO_SHORT,
    CREADER_HEADER_LEN_OVERFLOW,
    CREADER_CRC_MISMATCH,
    CREADER_HEADER_PARSE_ERROR
};

/* An unstuffed frame's parts; the header fields only for CREADER_OK. */
struct creader_frame {
    size_t header_len;
    size_t payload_len;
    uint16_t crc;
    int crc_ok;
    uint32_t stream_id;
    uint32_t seq;
    int64_t ts_ns;
};

#define CREADER_UNSTUFF_FAILED ((size_t)-1)

/* The segment in line[0..length) unstuffed into out, which holds length
 * bytes; a last byte of 0 is its delimiter. Its length, or
 * CREADER_UNSTUFF_FAILED for a code byte of 0 or one running past the end,
 * and for a zero inside a block: the receiver splits segments at every zero,
 * so such bytes were never one segment. */
static inline size_t creader_unstuff(const uint8_t *line, size_t length, uint8_t *out)
{
    const size_t stop = length > 0 && line[length - 1] == 0 ? length - 1 : length;
    size_t at = 0;
    size_t written = 0;
    while (at < stop) {
        const size_t code = line[at];
        if (code == 0 || code > stop - at)
            return CREADER_UNSTUFF_FAILED;
        if (memchr(line + at + 1, 0, code - 1) != NULL)
            return CREADER_UNSTUFF_FAILED;
        memcpy(out + written, line + at + 1, code - 1);
        written += code - 1;
        at += code;
        /* A full block (0xFF) and the last block stand for no zero. */
        if (at < stop && code != 0xFF)
            out[written++] = 0;
    }
    return written;
}

/* CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no reflection;
 * the check value of "123456789" is 0x29B1. */
static inline uint16_t creader_crc16(const uint8_t *bytes, size_t count)
{
    static const uint16_t table[256] = {
        0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
        0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
        0x1231, 0x0210, 0x3273, 0x2252, 0x52B5, 0x4294, 0x72F7, 0x62D6,
        0x9339, 0x8318, 0xB37B, 0xA35A, 0xD3BD, 0xC39C, 0xF3FF, 0xE3DE,
        0x2462, 0x3443, 0x0420, 0x1401, 0x64E6, 0x74C7, 0x44A4, 0x5485,
        0xA56A, 0xB54B, 0x8528, 0x9509, 0xE5EE, 0xF5CF, 0xC5AC, 0xD58D,
        0x3653, 0x2672, 0x1611, 0x0630, 0x76D7, 0x66F6, 0x5695, 0x46B4,
        0xB75B, 0xA77A, 0x9719, 0x8738, 0xF7DF, 0xE7FE, 0xD79D, 0xC7BC,
        0x48C4, 0x58E5, 0x6886, 0x78A7, 0x0840, 0x1861, 0x2802, 0x3823,
        0xC9CC, 0xD9ED, 0xE98E, 0xF9AF, 0x8948, 0x9969, 0xA90A, 0xB92B,
        0x5AF5, 0x4AD4, 0x7AB7, 0x6A96, 0x1A71, 0x0A50, 0x3A33, 0x2A12,
        0xDBFD, 0xCBDC, 0xFBBF, 0xEB9E, 0x9B79, 0x8B58, 0xBB3B, 0xAB1A,
        0x6CA6, 0x7C87, 0x4CE4, 0x5CC5, 0x2C22, 0x3C03, 0x0C60, 0x1C41,
        0xEDAE, 0xFD8F, 0xCDEC, 0xDDCD, 0xAD2A, 0xBD0B, 0x8D68, 0x9D49,
        0x7E97, 0x6EB6, 0x5ED5, 0x4EF4, 0x3E13, 0x2E32, 0x1E51, 0x0E70,
        0xFF9F, 0xEFBE, 0xDFDD, 0xCFFC, 0xBF1B, 0xAF3A, 0x9F59, 0x8F78,
        0x9188, 0x81A9, 0xB1CA, 0xA1EB, 0xD10C, 0xC12D, 0xF14E, 0xE16F,
        0x1080, 0x00A1, 0x30C2, 0x20E3, 0x5004, 0x4025, 0x7046, 0x6067,
        0x83B9, 0x9398, 0xA3FB, 0xB3DA, 0xC33D, 0xD31C, 0xE37F, 0xF35E,
        0x02B1, 0x1290, 0x22F3, 0x32D2, 0x4235, 0x5214, 0x6277, 0x7256,
        0xB5EA, 0xA5CB, 0x95A8, 0x8589, 0xF56E, 0xE54F, 0xD52C, 0xC50D,
        0x34E2, 0x24C3, 0x14A0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405,
        0xA7DB, 0xB7FA, 0x8799, 0x97B8, 0xE75F, 0xF77E, 0xC71D, 0xD73C,
        0x26D3, 0x36F2, 0x0691, 0x16B0, 0x6657, 0x7676, 0x4615, 0x5634,
        0xD94C, 0xC96D, 0xF90E, 0xE92F, 0x99C8, 0x89E9, 0xB98A, 0xA9AB,
        0x5844, 0x4865, 0x7806, 0x6827, 0x18C0, 0x08E1, 0x3882, 0x28A3,
        0xCB7D, 0xDB5C, 0xEB3F, 0xFB1E, 0x8BF9, 0x9BD8, 0xABBB, 0xBB9A,
        0x4A75, 0x5A54, 0x6A37, 0x7A16, 0x0AF1, 0x1AD0, 0x2AB3, 0x3A92,
        0xFD2E, 0xED0F, 0xDD6C, 0xCD4D, 0xBDAA, 0xAD8B, 0x9DE8, 0x8DC9,
        0x7C26, 0x6C07, 0x5C64, 0x4C45, 0x3CA2, 0x2C83, 0x1CE0, 0x0CC1,
        0xEF1F, 0xFF3E, 0xCF5D, 0xDF7C, 0xAF9B, 0xBFBA, 0x8FD9, 0x9FF8,
        0x6E17, 0x7E36, 0x4E55, 0x5E74, 0x2E93, 0x3EB2, 0x0ED1, 0x1EF0,
    };
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; i++)
        crc = (uint16_t)((crc << 8) ^ table[(crc >> 8) ^ bytes[i]]);
    return crc;
}

/* A 64-bit varint as nanopb reads it: ten bytes at most, the tenth 0 or 1. */
static inline int creader_varint64(const uint8_t **p, const uint8_t *end, uint64_t *value)
{
    uint64_t result = 0;
    unsigned shift = 0;
    for (;;) {
        if (*p == end)
            return 0;
        const uint8_t byte = *(*p)++;
        if (shift >= 63 && (byte & 0xFE) != 0)
            return 0;
        result |= (uint64_t)(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            break;
        shift += 7;
    }
    *value = result;
    return 1;
}

/* A 32-bit varint (a key or a length) as nanopb reads it: groups past 32 bits
 * only as zeros, or as the sign extension of a negative int32. */
static inline int creader_varint32(const uint8_t **p, const uint8_t *end, uint32_t *value)
{
    if (*p == end)
        return 0;
    uint8_t byte = *(*p)++;
    uint32_t result = byte & 0x7Fu;
    unsigned shift = 7;
    while (byte & 0x80) {
        if (*p == end)
            return 0;
        byte = *(*p)++;
        if (shift >= 32) {
            const uint8_t extension = shift < 63 ? 0xFF : 0x01;
            if (shift >= 64 || !((byte & 0x7F) == 0 || ((result >> 31) != 0 && byte == extension)))
                return 0;
        } else if (shift == 28) {
            if ((byte & 0x70) != 0 && (byte & 0x78) != 0x78)
                return 0;
            result |= (uint32_t)(byte & 0x0F) << 28;
        } else {
            result |= (uint32_t)(byte & 0x7F) << shift;
        }
        shift += 7;
    }
    *value = result;
    return 1;
}

/* A field's key: its number (never 0) and wire type. */
static inline int creader_key(const uint8_t **p, const uint8_t *end, uint32_t *number, unsigned *wire_type)
{
    uint32_t key;
    if (!creader_varint32(p, end, &key) || key >> 3 == 0)
        return 0;
    *number = key >> 3;
    *wire_type = key & 7;
    return 1;
}

/* Steps over an unknown field's value; varints without a length limit, as
 * nanopb skips them; groups and wire types 6 and 7 are invalid. */
static inline int creader_skip(const uint8_t **p, const uint8_t *end, unsigned wire_type)
{
    size_t length;
    if (wire_type == 0) {
        do {
            if (*p == end)
                return 0;
        } while (*(*p)++ & 0x80);
        return 1;
    }
    if (wire_type == 1) {
        length = 8;
    } else if (wire_type == 5) {
        length = 4;
    } else if (wire_type == 2) {
        uint32_t declared;
        if (!creader_varint32(p, end, &declared))
            return 0;
        length = declared;
    } else {
        return 0;
    }
    if ((size_t)(end - *p) < length)
        return 0;
    *p += length;
    return 1;
}

/* A timestamp's fields over those read so far: a second timestamp in a
 * header merges into the first. */
static inline int creader_timestamp(const uint8_t *p, const uint8_t *end, uint64_t *seconds, uint32_t *nanos)
{
    while (p < end) {
        uint32_t number;
        unsigned wire_type;
        if (!creader_key(&p, end, &number, &wire_type))
            return 0;
        if (number == 1 || number == 2) {
            uint64_t value;
            if (wire_type != 0 || !creader_varint64(&p, end, &value))
                return 0;
            if (number == 1)
                *seconds = value;
            else
                *nanos = (uint32_t)value;  /* an int32 keeps its low 32 bits */
        } else if (!creader_skip(&p, end, wire_type)) {
            return 0;
        }
    }
    return 1;
}

/* The header in [p, end) into out's stream_id, seq and ts_ns
 * (seconds * 1e9 + nanos with two's-complement wrap-around). */
static inline int creader_header(const uint8_t *p, const uint8_t *end, struct creader_frame *out)
{
    uint64_t stream_id = 0, seq = 0, seconds = 0;
    uint32_t nanos = 0;
    while (p < end) {
        uint32_t number;
        unsigned wire_type;
        if (!creader_key(&p, end, &number, &wire_type))
            return 0;
        if (number == 1 || number == 2) {
            uint64_t value;
            if (wire_type != 0 || !creader_varint64(&p, end, &value) || value > UINT32_MAX)
                return 0;
            if (number == 1)
                stream_id = value;
            else
                seq = value;
        } else if (number == 3) {
            uint32_t length;
            if (wire_type != 2 || !creader_varint32(&p, end, &length) || (size_t)(end - p) < length)
                return 0;
            if (!creader_timestamp(p, p + length, &seconds, &nanos))
                return 0;
            p += length;
        } else if (!creader_skip(&p, end, wire_type)) {
            return 0;
        }
    }
    out->stream_id = (uint32_t)stream_id;
    out->seq = (uint32_t)seq;
    out->ts_ns = (int64_t)(seconds * 1000000000u + (uint64_t)(int64_t)(int32_t)nanos);
    return 1;
}

/* An unstuffed frame of n bytes: its length byte, header, payload and CRC-16
 * (little-endian) read as the receiver reads them. */
static inline enum creader_status creader_read_frame(const uint8_t *frame, size_t n, struct creader_frame *out)
{
    if (n < 3)
        return CREADER_FRAME_TOO_SHORT;
    const size_t header_len = frame[0];
    if (1 + header_len + 2 > n)
        return CREADER_HEADER_LEN_OVERFLOW;
    out->header_len = header_len;
    out->payload_len = n - header_len - 3;
    out->crc = (uint16_t)(frame[n - 2] | frame[n - 1] << 8);
    out->crc_ok = creader_crc16(frame, n - 2) == out->crc;
    if (!out->crc_ok)
        return CREADER_CRC_MISMATCH;
    if (!creader_header(frame + 1, frame + 1 + header_len, out))
        return CREADER_HEADER_PARSE_ERROR;
    return CREADER_OK;
}

#endif
