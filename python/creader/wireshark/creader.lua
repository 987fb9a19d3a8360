-- Wireshark dissector for creader recordings in pcapng: link type DLT_USER0
-- (147), one packet per segment received, holding its line bytes (the
-- COBS-stuffed frame and its 00 delimiter; docs/wire-format.md in the
-- creader sources). Load it with `wireshark -X lua_script:creader.lua` or
-- `tshark -X lua_script:creader.lua -r run.pcapng`, or copy it to the
-- personal Lua plugins folder (Help > About > Folders). creader_plugin.c
-- beside it is the same dissector in C, several times faster, for the
-- Wireshark installed: `creader wireshark --build-plugin` builds it. Load one
-- or the other: both register the protocol creader.
--
-- Fields: creader.stream_id, creader.seq, creader.ts_ns, creader.payload_len,
-- creader.crc_ok, and for a segment a receiver rejects creader.error, named
-- as the receiver names it (COBS decode failed, frame_too_short,
-- header_len_overflow, crc_mismatch, header_parse_error). A packet without
-- bytes is a link event, described in its comment.
--
-- The header is read by the rules of the receiver's protobuf decoder
-- (nanopb), not protobuf's general ones, so both accept and reject the same
-- headers: an int32 `nanos` keeps its low 32 bits, a varint's tenth byte may
-- only be 0 or 1, keys and lengths are 32-bit varints.
--
-- Speed: the packet is taken as one Lua string and worked on with string
-- functions, small tables and plain arithmetic; per-byte tvb calls, Int64
-- arithmetic and tables made per packet cost tens of microseconds a packet,
-- and so does a C function called per byte (bit32.bxor, math.floor): the
-- CRC takes sixteen bytes a call, common varints are read without a loop.
-- What is left is mostly Wireshark's own: each field added costs about a
-- microsecond, and tshark -T fields asks for the whole tree.

local creader = Proto("creader", "creader framed message")

local fields = {
  stream_id = ProtoField.uint32("creader.stream_id", "Stream id"),
  seq = ProtoField.uint32("creader.seq", "Sequence number"),
  ts_ns = ProtoField.int64("creader.ts_ns", "Timestamp (ns)"),
  payload_len = ProtoField.uint32("creader.payload_len", "Payload length"),
  crc_ok = ProtoField.bool("creader.crc_ok", "CRC correct"),
  error = ProtoField.string("creader.error", "Rejected as"),
  header_len = ProtoField.uint8("creader.header_len", "Header length"),
  header = ProtoField.bytes("creader.header", "Header"),
  payload = ProtoField.bytes("creader.payload", "Payload"),
  crc = ProtoField.uint16("creader.crc", "CRC-16", base.HEX),
}
creader.fields = {
  fields.stream_id, fields.seq, fields.ts_ns, fields.payload_len, fields.crc_ok, fields.error,
  fields.header_len, fields.header, fields.payload, fields.crc,
}

-- Integer division is written (x - x % d) / d, exact for the non-negative
-- integers here: math.floor is a function call, and calls are what a packet
-- spends most on in Lua.
local byte, sub, find, rep, concat = string.byte, string.sub, string.find, string.rep, table.concat

-- Lua 5.2 (Wireshark up to 4.2) has bit32; later versions have the
-- operator instead, compiled at run time so that 5.2 can still parse this file.
local bxor = bit32 and bit32.bxor or load([[return function(...)
  local result = 0
  for i = 1, select("#", ...) do result = result ~ select(i, ...) end
  return result
end]])()

-- CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF; check value of "123456789"
-- is 0x29B1). A step is linear: after a byte b the register is Z(crc) XOR
-- T[b], Z being the step over a zero byte. So after k bytes it is Z^k(crc)
-- XOR Z^(k-1)(T[b1]) ... XOR T[bk], and Q[m][b] = Z^m(T[b]) and, for the
-- register's high and low bytes, H[k] and L[k] make that one XOR of k + 2
-- table entries: one bxor call for sixteen bytes, where a byte at a time
-- (two bxor calls and a floor each) cost more than all the rest of a packet.
-- The tables are 256 entries each and stay in the CPU's cache; 64 Ki-entry
-- tables (two bytes at a time) measured slower for their cache misses.
local T = {}
for index = 0, 255 do
  local crc = index * 256
  for _ = 1, 8 do
    if crc >= 0x8000 then
      crc = bxor((crc * 2) % 0x10000, 0x1021)
    else
      crc = crc * 2
    end
  end
  T[index] = crc
end

local function zero_byte(crc)
  local low = crc % 256
  return bxor(low * 256, T[(crc - low) / 256])
end

local Q = {}
for m = 0, 15 do
  local row = {}
  for b = 0, 255 do
    local crc = T[b]
    for _ = 1, m do crc = zero_byte(crc) end
    row[b] = crc
  end
  Q[m] = row
end
local Q0, Q1, Q2, Q3, Q4, Q5, Q6, Q7 = Q[0], Q[1], Q[2], Q[3], Q[4], Q[5], Q[6], Q[7]
local Q8, Q9, Q10, Q11, Q12, Q13, Q14, Q15 = Q[8], Q[9], Q[10], Q[11], Q[12], Q[13], Q[14], Q[15]

-- Z^k of the register's high byte (as h * 256) and of its low byte.
local function register_tables(k)
  local high, low = {}, {}
  for b = 0, 255 do
    local h, l = b * 256, b
    for _ = 1, k do h, l = zero_byte(h), zero_byte(l) end
    high[b], low[b] = h, l
  end
  return high, low
end
local H16, L16 = register_tables(16)
local H4, L4 = register_tables(4)
local H1, L1 = register_tables(1)

-- The CRC of s[1..count], as a number; the bytes are fetched sixteen at once
-- into locals, since a table per packet would leave garbage for the collector.
local function crc16(s, count)
  local crc = 0xFFFF
  local at = 1
  while at + 15 <= count do
    local b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b16 = byte(s, at, at + 15)
    local low = crc % 256
    crc = bxor(H16[(crc - low) / 256], L16[low],
               Q15[b1], Q14[b2], Q13[b3], Q12[b4], Q11[b5], Q10[b6], Q9[b7], Q8[b8],
               Q7[b9], Q6[b10], Q5[b11], Q4[b12], Q3[b13], Q2[b14], Q1[b15], Q0[b16])
    at = at + 16
  end
  while at + 3 <= count do
    local b1, b2, b3, b4 = byte(s, at, at + 3)
    local low = crc % 256
    crc = bxor(H4[(crc - low) / 256], L4[low], Q3[b1], Q2[b2], Q1[b3], Q0[b4])
    at = at + 4
  end
  while at <= count do
    local low = crc % 256
    crc = bxor(H1[(crc - low) / 256], L1[low], Q0[byte(s, at)])
    at = at + 1
  end
  return crc
end

-- The segment in line[1..stop] (its delimiter excluded) unstuffed, or nil
-- when a code byte runs past its end.
local function unstuff(line, stop)
  local first = byte(line, 1)
  if first == stop then return sub(line, 2, stop) end  -- one block: a frame without zeros
  local segment = line
  local parts, count = {}, 0
  local at = 1
  while at <= stop do
    local code = byte(segment, at)
    if code == 1 then
      -- A run of empty blocks (zeros in the frame) in one step: each stands
      -- for a zero, except the segment's last block.
      local run_end = (find(segment, "[^\1]", at) or stop + 1) - 1
      count = count + 1
      parts[count] = rep("\0", run_end < stop and run_end - at + 1 or run_end - at)
      at = run_end + 1
    else
      local last = at + code - 1
      if code == 0 or last > stop then return nil end
      count = count + 1
      parts[count] = sub(segment, at + 1, last)
      at = last + 1
      if code ~= 0xFF and at <= stop then
        count = count + 1
        parts[count] = "\0"
      end
    end
  end
  return concat(parts)
end

local TWO32 = 4294967296
local TWO31 = 2147483648
local POW2 = {}
for i = 0, 63 do POW2[i] = 2 ^ i end

-- A 64-bit varint as nanopb reads it (ten bytes at most, the tenth 0 or 1),
-- from s[at] up to s[stop]: its low and high 32 bits and the index after it,
-- or nil.
local function long_varint64(s, at, stop)
  local low, high, shift = 0, 0, 0
  while true do
    if at > stop then return nil end
    local v = byte(s, at)
    at = at + 1
    if shift >= 63 and v > 1 then return nil end
    local group = v % 128
    if shift < 28 then
      low = low + group * POW2[shift]
    elseif shift == 28 then
      low = low + (group % 16) * POW2[28]
      high = high + (group - group % 16) / 16
    else
      high = high + group * POW2[shift - 32]
    end
    if v < 128 then return low, high, at end
    shift = shift + 7
  end
end

-- The same, with varints of up to five bytes (ids, counters, a timestamp's
-- seconds and nanos) read from one string.byte call and without the loop.
local function varint64(s, at, stop)
  if at > stop then return nil end
  local b1, b2, b3, b4, b5 = byte(s, at, at + 4)
  if b1 < 128 then return b1, 0, at + 1 end
  if at + 1 > stop then return nil end
  local value = b1 - 128
  if b2 < 128 then return value + b2 * 128, 0, at + 2 end
  if at + 2 > stop then return nil end
  value = value + (b2 - 128) * 128
  if b3 < 128 then return value + b3 * 16384, 0, at + 3 end
  if at + 3 > stop then return nil end
  value = value + (b3 - 128) * 16384
  if b4 < 128 then return value + b4 * 2097152, 0, at + 4 end
  if at + 4 > stop then return nil end
  value = value + (b4 - 128) * 2097152
  if b5 >= 128 then return long_varint64(s, at, stop) end
  value = value + b5 * 268435456
  local low = value % TWO32
  return low, (value - low) / TWO32, at + 5
end

-- A 32-bit varint (a key or a length) as nanopb reads it: more than 32 bits
-- only as zero groups, or as the sign extension of a negative int32.
local function varint32(s, at, stop)
  if at > stop then return nil end
  local v = byte(s, at)
  at = at + 1
  if v < 128 then return v, at end
  local result, shift = v % 128, 7
  repeat
    if at > stop then return nil end
    v = byte(s, at)
    at = at + 1
    if shift >= 32 then
      local extension = shift < 63 and 0xFF or 0x01
      if shift >= 64 or not (v % 128 == 0 or (result >= TWO31 and v == extension)) then return nil end
    elseif shift == 28 then
      if (v - v % 16) / 16 % 8 ~= 0 and (v - v % 8) / 8 % 16 ~= 15 then return nil end
      result = result + (v % 16) * POW2[28]
    else
      result = result + (v % 128) * POW2[shift]
    end
    shift = shift + 7
  until v < 128
  return result, at
end

-- Skips an unknown field's value of the given wire type; the index after it, or nil.
local function skip(s, wire_type, at, stop)
  if wire_type == 0 then
    repeat
      if at > stop then return nil end
      local v = byte(s, at)
      at = at + 1
    until v < 128
    return at
  elseif wire_type == 1 then
    at = at + 8
  elseif wire_type == 5 then
    at = at + 4
  elseif wire_type == 2 then
    local length
    length, at = varint32(s, at, stop)
    if length == nil then return nil end
    at = at + length
  else
    return nil
  end
  if at > stop + 1 then return nil end
  return at
end

-- seconds * 1e9 + nanos in 64-bit two's complement, from seconds' low and
-- high 32 bits and nanos' low 32 bits (an int32 sign-extended): the result's
-- low and high 32 bits. Worked in 16-bit limbs so that no product or sum
-- leaves the integers a double holds exactly.
local function to_ts_ns(sec_low, sec_high, nanos)
  local s0, s1 = sec_low % 65536, (sec_low - sec_low % 65536) / 65536
  local s2, s3 = sec_high % 65536, (sec_high - sec_high % 65536) / 65536
  local m0, m1 = 0xCA00, 0x3B9A  -- 1e9 = 0x3B9ACA00
  local n_high = nanos >= TWO31 and 0xFFFFFFFF or 0
  local n0, n1 = nanos % 65536, (nanos - nanos % 65536) / 65536
  local n2, n3 = n_high % 65536, (n_high - n_high % 65536) / 65536
  local r0 = s0 * m0 + n0
  local r1 = s1 * m0 + s0 * m1 + n1 + (r0 - r0 % 65536) / 65536
  local r2 = s2 * m0 + s1 * m1 + n2 + (r1 - r1 % 65536) / 65536
  local r3 = s3 * m0 + s2 * m1 + n3 + (r2 - r2 % 65536) / 65536
  return (r0 % 65536) + (r1 % 65536) * 65536, (r2 % 65536) + (r3 % 65536) * 65536
end

-- The key of the field at s[at]: its number, wire type and the index after
-- it, or nil for an invalid key (field number 0 among them).
local function read_key(s, at, stop)
  local key = byte(s, at)
  if key < 128 then
    if key < 8 then return nil end
    return (key - key % 8) / 8, key % 8, at + 1
  end
  local after
  key, after = varint32(s, at, stop)
  if key == nil or key < 8 then return nil end
  return (key - key % 8) / 8, key % 8, after
end

-- The fields of a timestamp in s[at..stop] over the seconds and nanos read
-- so far (a second timestamp merges into the first): the new ones, or nil.
local function parse_timestamp(s, at, stop, sec_low, sec_high, nanos)
  while at <= stop do
    local number, wire_type
    local key = byte(s, at)
    if key >= 8 and key < 128 then  -- a one-byte key, read here: a call costs more
      wire_type = key % 8
      number, at = (key - wire_type) / 8, at + 1
    else
      number, wire_type, at = read_key(s, at, stop)
      if number == nil then return nil end
    end
    if number == 1 or number == 2 then
      if wire_type ~= 0 then return nil end
      local low, high
      low, high, at = varint64(s, at, stop)
      if low == nil then return nil end
      if number == 1 then sec_low, sec_high = low, high else nanos = low end
    else
      at = skip(s, wire_type, at, stop)
      if at == nil then return nil end
    end
  end
  return sec_low, sec_high, nanos
end

-- The header in s[at..stop] as the receiver reads it: stream_id, seq and
-- ts_ns's low and high 32 bits, or nil when it is invalid. Any order; the
-- last value of a field wins.
local function parse_header(s, at, stop)
  local stream_id, seq, sec_low, sec_high, nanos = 0, 0, 0, 0, 0
  while at <= stop do
    local number, wire_type
    local key = byte(s, at)
    if key >= 8 and key < 128 then  -- a one-byte key, read here: a call costs more
      wire_type = key % 8
      number, at = (key - wire_type) / 8, at + 1
    else
      number, wire_type, at = read_key(s, at, stop)
      if number == nil then return nil end
    end
    if number == 1 or number == 2 then
      if wire_type ~= 0 then return nil end
      local low, high
      low, high, at = varint64(s, at, stop)
      if low == nil or high ~= 0 then return nil end  -- a uint32 above 2^32 - 1
      if number == 1 then stream_id = low else seq = low end
    elseif number == 3 then
      if wire_type ~= 2 then return nil end
      local length
      length, at = varint32(s, at, stop)
      if length == nil or at + length > stop + 1 then return nil end
      sec_low, sec_high, nanos = parse_timestamp(s, at, at + length - 1, sec_low, sec_high, nanos)
      if sec_low == nil then return nil end
      at = at + length
    else
      at = skip(s, wire_type, at, stop)
      if at == nil then return nil end
    end
  end
  local ts_low, ts_high = to_ts_ns(sec_low, sec_high, nanos)
  return stream_id, seq, ts_low, ts_high
end

local function reject(pinfo, tree, why)
  tree:add(fields.error, why)
  pinfo.cols.info = "corrupt segment: " .. why
end

-- TreeItem's add and add_le, looked up once: each lookup through its
-- metatable is a call of its own.
local add, add_le

function creader.dissector(tvb, pinfo, root)
  -- Assigning a column's text spares making a Column object to call set on.
  local columns = pinfo.cols
  columns.protocol = "creader"
  local tree = root:add(creader, tvb())
  if add == nil then add, add_le = tree.add, tree.add_le end
  local line = tvb:raw()
  local length = #line
  if length == 0 then
    columns.info = "link event (see the packet comment)"
    return
  end
  local stop = byte(line, length) == 0 and length - 1 or length
  -- A zero before the delimiter: the receiver splits segments at every zero,
  -- so these bytes were never one segment.
  local zero = find(line, "\0", 1, true)
  local frame = (zero == nil or zero > stop) and unstuff(line, stop) or nil
  if frame == nil then return reject(pinfo, tree, "COBS decode failed") end

  local n = #frame
  if n < 3 then return reject(pinfo, tree, "frame_too_short") end
  local header_len = byte(frame, 1)
  if 1 + header_len + 2 > n then return reject(pinfo, tree, "header_len_overflow") end
  local crc_low, crc_high = byte(frame, n - 1, n)
  local crc = crc_high * 256 + crc_low
  local crc_ok = crc16(frame, n - 2) == crc
  local payload_len = n - header_len - 3
  -- The unstuffed frame as a tab of its own, so that fields point at its bytes.
  local unstuffed = ByteArray.new(frame, true):tvb("Unstuffed frame")
  local crc_bytes = unstuffed(n - 2, 2)
  add(tree, fields.header_len, unstuffed(0, 1))
  add_le(tree, fields.crc, crc_bytes)
  add(tree, fields.crc_ok, crc_bytes, crc_ok)
  add(tree, fields.payload_len, payload_len)
  if payload_len > 0 then add(tree, fields.payload, unstuffed(1 + header_len, payload_len)) end
  if not crc_ok then return reject(pinfo, tree, "crc_mismatch") end
  if header_len > 0 then add(tree, fields.header, unstuffed(1, header_len)) end
  local stream_id, seq, ts_low, ts_high = parse_header(frame, 2, 1 + header_len)
  if stream_id == nil then return reject(pinfo, tree, "header_parse_error") end
  local ts_ns = Int64(ts_low, ts_high)
  add(tree, fields.stream_id, stream_id)
  add(tree, fields.seq, seq)
  add(tree, fields.ts_ns, ts_ns)
  columns.info = string.format("stream %d seq %d ts_ns %s, %d bytes", stream_id, seq, tostring(ts_ns), payload_len)
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, creader)
