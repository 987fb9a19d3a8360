-- Wireshark dissector for creader recordings in pcapng: link type DLT_USER0
-- (147), one packet per segment received, holding its line bytes (the
-- COBS-stuffed frame and its 00 delimiter; docs/wire-format.md in the
-- creader sources). Load it with `wireshark -X lua_script:creader.lua` or
-- `tshark -X lua_script:creader.lua -r run.pcapng`, or copy it to the
-- personal Lua plugins folder (Help > About > Folders).
--
-- Fields: creader.stream_id, creader.seq, creader.ts_ns, creader.payload_len,
-- creader.crc_ok, and for a segment a receiver rejects creader.error, named
-- as the receiver names it (COBS decode failed, frame_too_short,
-- header_len_overflow, crc_mismatch, header_parse_error). A packet without
-- bytes is a link event, described in its comment.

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

-- Lua 5.2 (Wireshark up to 4.2) has bit32; later versions have the operators,
-- compiled at run time so that 5.2 can still parse this file.
local bxor, band, lshift, rshift
if bit32 then
  bxor, band, lshift, rshift = bit32.bxor, bit32.band, bit32.lshift, bit32.rshift
else
  bxor = load("return function(a, b) return a ~ b end")()
  band = load("return function(a, b) return a & b end")()
  lshift = load("return function(a, n) return a << n end")()
  rshift = load("return function(a, n) return a >> n end")()
end

-- The segment's bytes without the delimiter, unstuffed; nil when a code byte
-- runs past the end.
local function unstuff(segment)
  local out = {}
  local at, stop = 1, #segment
  while at <= stop do
    local code = segment:byte(at)
    if code == 0 or at + code - 1 > stop then return nil end
    for i = at + 1, at + code - 1 do out[#out + 1] = segment:byte(i) end
    at = at + code
    if code ~= 0xFF and at <= stop then out[#out + 1] = 0 end
  end
  return out
end

-- CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF), of bytes[1..count].
local function crc16(bytes, count)
  local crc = 0xFFFF
  for i = 1, count do
    crc = bxor(crc, lshift(bytes[i], 8))
    for _ = 1, 8 do
      if band(crc, 0x8000) ~= 0 then
        crc = band(bxor(lshift(crc, 1), 0x1021), 0xFFFF)
      else
        crc = band(lshift(crc, 1), 0xFFFF)
      end
    end
  end
  return crc
end

-- A protobuf varint of at most 10 bytes in tvb from offset (0-based) up to
-- stop (exclusive): the value as a UInt64 and the offset after it, or nil.
local function varint(tvb, offset, stop)
  local value = UInt64(0)
  for i = 0, 9 do
    if offset + i >= stop then return nil end
    local byte = tvb(offset + i, 1):uint()
    value = value + UInt64(band(byte, 0x7F)):lshift(7 * i)
    if byte < 0x80 then return value, offset + i + 1 end
  end
  return nil
end

-- Skips a field of an unknown number; the offset after it, or nil.
local function skip(tvb, wire_type, offset, stop)
  local after
  if wire_type == 0 then
    local _, next_offset = varint(tvb, offset, stop)
    after = next_offset
  elseif wire_type == 1 then
    after = offset + 8
  elseif wire_type == 5 then
    after = offset + 4
  elseif wire_type == 2 then
    local length, next_offset = varint(tvb, offset, stop)
    if length == nil or length:higher() ~= 0 then return nil end
    after = next_offset + length:lower()
  end
  if after == nil or after > stop then return nil end
  return after
end

-- The fields of a protobuf message in tvb[offset, stop): calls on_field(number,
-- wire_type, value_offset, stop) for each known one, which returns the offset
-- after it or nil; false when the message is invalid.
local function each_field(tvb, offset, stop, known, on_field)
  while offset < stop do
    local key, after_key = varint(tvb, offset, stop)
    if key == nil or key:higher() ~= 0 then return false end
    local number, wire_type = rshift(key:lower(), 3), band(key:lower(), 7)
    if number == 0 or wire_type == 3 or wire_type == 4 or wire_type > 5 then return false end
    if known[number] then
      if known[number] ~= wire_type then return false end
      offset = on_field(number, after_key)
    else
      offset = skip(tvb, wire_type, after_key, stop)
    end
    if offset == nil then return false end
  end
  return true
end

-- The header fields, as the receiver reads them: any order, the last value
-- of a field wins, ts_ns = seconds * 1e9 + nanos wrapping around.
local function parse_header(tvb, offset, stop)
  local header = {stream_id = 0, seq = 0, seconds = Int64(0), nanos = Int64(0)}
  local header_ok = each_field(tvb, offset, stop, {[1] = 0, [2] = 0, [3] = 2}, function(number, at)
    if number == 3 then
      local length, inner = varint(tvb, at, stop)
      if length == nil or length:higher() ~= 0 or inner + length:lower() > stop then return nil end
      local inner_stop = inner + length:lower()
      local ts_ok = each_field(tvb, inner, inner_stop, {[1] = 0, [2] = 0}, function(ts_number, ts_at)
        local value, after = varint(tvb, ts_at, inner_stop)
        if value == nil then return nil end
        local signed = Int64(value:lower(), value:higher())
        if ts_number == 1 then header.seconds = signed else header.nanos = signed end
        return after
      end)
      if not ts_ok then return nil end
      return inner_stop
    end
    local value, after = varint(tvb, at, stop)
    if value == nil or value:higher() ~= 0 then return nil end
    if number == 1 then header.stream_id = value:lower() else header.seq = value:lower() end
    return after
  end)
  if not header_ok then return nil end
  header.ts_ns = header.seconds * Int64(1000000000) + header.nanos
  return header
end

local function reject(pinfo, tree, why)
  tree:add(fields.error, why)
  pinfo.cols.info:set("corrupt segment: " .. why)
end

function creader.dissector(tvb, pinfo, root)
  pinfo.cols.protocol:set("creader")
  local length = tvb:captured_len()
  local tree = root:add(creader, tvb())
  if length == 0 then
    pinfo.cols.info:set("link event (see the packet comment)")
    return
  end
  local line = tvb:raw(0, length)
  if line:byte(length) == 0 then line = line:sub(1, length - 1) end
  local bytes = unstuff(line)
  if bytes == nil then return reject(pinfo, tree, "COBS decode failed") end

  local unstuffed = ByteArray.new()
  unstuffed:set_size(#bytes)
  for i, byte in ipairs(bytes) do unstuffed:set_index(i - 1, byte) end
  local frame = unstuffed:tvb("Unstuffed frame")
  local n = #bytes
  if n < 3 then return reject(pinfo, tree, "frame_too_short") end
  local header_len = bytes[1]
  tree:add(fields.header_len, frame(0, 1))
  if 1 + header_len + 2 > n then return reject(pinfo, tree, "header_len_overflow") end
  local crc = frame(n - 2, 2):le_uint()
  local crc_ok = crc16(bytes, n - 2) == crc
  tree:add_le(fields.crc, frame(n - 2, 2))
  tree:add(fields.crc_ok, frame(n - 2, 2), crc_ok)
  local payload_len = n - header_len - 3
  tree:add(fields.payload_len, payload_len)
  if payload_len > 0 then tree:add(fields.payload, frame(1 + header_len, payload_len)) end
  if not crc_ok then return reject(pinfo, tree, "crc_mismatch") end
  if header_len > 0 then tree:add(fields.header, frame(1, header_len)) end
  local header = parse_header(frame, 1, 1 + header_len)
  if header == nil then return reject(pinfo, tree, "header_parse_error") end
  tree:add(fields.stream_id, header.stream_id)
  tree:add(fields.seq, header.seq)
  tree:add(fields.ts_ns, header.ts_ns)
  pinfo.cols.info:set(string.format("stream %d seq %d ts_ns %s, %d bytes",
                                    header.stream_id, header.seq, tostring(header.ts_ns), payload_len))
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, creader)
