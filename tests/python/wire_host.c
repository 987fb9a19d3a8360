/* A host written from docs/wire-format.md alone: sets its port up as the page
 * says, sends a frame whose payload holds every byte a terminal would act on,
 * prints the first valid frame it receives, then sends one more (which a port
 * left with software flow control would never let out after a received 13).
 * Usage: wire_host PORT */
#define _DEFAULT_SOURCE  /* cfmakeraw */
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static uint16_t crc16(const uint8_t *p, size_t n) {
  uint16_t crc = 0xFFFF;
  while (n--) {
    crc ^= (uint16_t)(*p++ << 8);
    for (int i = 0; i < 8; i++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
  }
  return crc;
}

static size_t varint(uint8_t *out, uint64_t v) {
  size_t n = 0;
  do {
    out[n] = v & 0x7F;
    v >>= 7;
    if (v) out[n] |= 0x80;
    n++;
  } while (v);
  return n;
}

static size_t cobs(const uint8_t *in, size_t n, uint8_t *out) {
  size_t code_at = 0, o = 1;
  uint8_t code = 1;
  for (size_t i = 0; i < n; i++) {
    if (in[i] == 0) {
      out[code_at] = code, code_at = o++, code = 1;
      continue;
    }
    out[o++] = in[i];
    if (++code == 0xFF && i + 1 < n) out[code_at] = code, code_at = o++, code = 1;
  }
  out[code_at] = code;
  return o;
}

static void send_frame(int fd, uint32_t stream_id, uint32_t seq, int64_t ts_ns, const uint8_t *payload, size_t n) {
  uint8_t frame[512], ts[32], line[600];
  int64_t seconds = ts_ns / 1000000000, nanos = ts_ns - seconds * 1000000000;
  size_t t = 0, h = 1;
  if (seconds) ts[t++] = 0x08, t += varint(ts + t, (uint64_t)seconds);
  if (nanos) ts[t++] = 0x10, t += varint(ts + t, (uint64_t)nanos); /* int64: 10 bytes when negative */
  if (stream_id) frame[h++] = 0x08, h += varint(frame + h, stream_id);
  if (seq) frame[h++] = 0x10, h += varint(frame + h, seq);
  frame[h++] = 0x1a, frame[h++] = (uint8_t)t;
  memcpy(frame + h, ts, t), h += t;
  frame[0] = (uint8_t)(h - 1);
  memcpy(frame + h, payload, n), h += n;
  uint16_t crc = crc16(frame, h);
  frame[h++] = crc & 0xFF, frame[h++] = crc >> 8;
  size_t l = cobs(frame, h, line);
  line[l++] = 0;
  if (write(fd, line, l) != (ssize_t)l) exit(3);
}

static uint64_t read_varint(const uint8_t *f, size_t *i, size_t end) {
  uint64_t v = 0;
  for (int shift = 0; *i < end && shift < 64; shift += 7) {
    uint8_t b = f[(*i)++];
    v |= (uint64_t)(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

/* The frame a segment holds, printed; 0 when the segment is not a valid frame. */
static int print_frame(const uint8_t *seg, size_t n) {
  uint8_t f[600];
  size_t m = 0;
  for (size_t i = 0; i < n;) {
    uint8_t code = seg[i++];
    if (code == 0 || i + code - 1 > n) return 0;
    memcpy(f + m, seg + i, code - 1u), m += code - 1u, i += code - 1u;
    if (code != 0xFF && i < n) f[m++] = 0;
  }
  if (m < 3 || 1u + f[0] + 2u > m || crc16(f, m - 2) != (f[m - 2] | f[m - 1] << 8)) return 0;
  uint64_t stream_id = 0, seq = 0, seconds = 0, nanos = 0;
  for (size_t i = 1, end = 1u + f[0]; i < end;) {
    uint8_t key = f[i++];
    if (key == 0x1a) {  /* the timestamp: its length, then its own fields */
      size_t ts_end = i + 1 + f[i];
      for (i++; i < ts_end;) {
        uint8_t ts_key = f[i++];
        uint64_t v = read_varint(f, &i, ts_end);
        if (ts_key == 0x08) seconds = v;
        if (ts_key == 0x10) nanos = v;
      }
      continue;
    }
    uint64_t v = read_varint(f, &i, end);
    if (key == 0x08) stream_id = v;
    if (key == 0x10) seq = v;
  }
  /* nanos is an int32: its low 32 bits, signed, whether sent in 10 bytes or 5. */
  int64_t ts_ns = (int64_t)seconds * 1000000000 + (int32_t)(uint32_t)nanos;
  printf("%" PRIu64 " %" PRIu64 " %" PRId64 " ", stream_id, seq, ts_ns);
  for (size_t i = 1u + f[0]; i < m - 2; i++) printf("%02x", f[i]);
  printf("\n");
  fflush(stdout);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_RDWR | O_NOCTTY);
  struct termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) return 1;
#ifndef LEAVE_PORT_AS_OPENED
  cfmakeraw(&t);
  t.c_iflag &= ~(tcflag_t)(IXOFF | IXANY);
  t.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return 1;
#endif
  const uint8_t awkward[] = {0x03, 0x04, 0x0a, 0x0d, 0x11, 0x13, 0x15, 0x17, 0x1a, 0x1c, 0x7f, 0x00, 0xff};
  if (write(fd, "", 1) != 1) return 3;
  send_frame(fd, 1, 4294967295u, -1500000000, awkward, sizeof awkward);
  uint8_t seg[600];
  size_t n = 0;
  for (;;) {
    uint8_t b;
    if (read(fd, &b, 1) != 1) return 4;
    if (b != 0) { if (n < sizeof seg) seg[n++] = b; continue; }
    if (n && print_frame(seg, n)) break;
    n = 0;
  }
  send_frame(fd, 2, 0, 1, (const uint8_t *)"after", 5);
  tcdrain(fd);
  return 0;
}
