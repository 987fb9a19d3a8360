/* Compiled Wireshark dissector for creader recordings in pcapng: the same
 * protocol, fields, columns and verdicts as creader.lua beside it, at the
 * cost of a C dissector instead of Wireshark's Lua API (about a microsecond a
 * field there). `creader wireshark --build-plugin` compiles it against the
 * installed Wireshark's headers into the personal plugin folder; load either
 * it or creader.lua, not both, since both register the protocol "creader".
 *
 * Link type DLT_USER0 (147), one packet per segment received, holding its
 * line bytes (the COBS-stuffed frame and its 00 delimiter); a packet without
 * bytes is a link event, described in its comment. The rules of the bytes
 * are the receiver's, in creader_frame.h.
 */
#define WS_BUILD_DLL
#include <wireshark.h>
#include <epan/packet.h>
#include <epan/proto.h>
#include <wiretap/wtap.h>
/* Wireshark 4.2 and later declare the kinds of plugin there. */
#if __has_include(<wsutil/plugins.h>)
#include <wsutil/plugins.h>
#endif

#include "creader_frame.h"

#ifndef CREADER_VERSION
#define CREADER_VERSION "0.0.0"
#endif

WS_DLL_PUBLIC_DEF const char plugin_version[] = CREADER_VERSION;
WS_DLL_PUBLIC_DEF const int plugin_want_major = WIRESHARK_VERSION_MAJOR;
WS_DLL_PUBLIC_DEF const int plugin_want_minor = WIRESHARK_VERSION_MINOR;

WS_DLL_PUBLIC void plugin_register(void);

/* Set once when Wireshark registers the protocol, read by every dissection. */
static int proto_creader = -1;
static int hf_stream_id = -1;
static int hf_seq = -1;
static int hf_ts_ns = -1;
static int hf_payload_len = -1;
static int hf_crc_ok = -1;
static int hf_error = -1;
static int hf_header_len = -1;
static int hf_header = -1;
static int hf_payload = -1;
static int hf_crc = -1;
static int ett_creader = -1;

/* The receiver's names for its verdicts, as creader.error shows them. */
static const char *const rejected_as[] = {
    [CREADER_COBS_FAILED] = "COBS decode failed",
    [CREADER_FRAME_TOO_SHORT] = "frame_too_short",
    [CREADER_HEADER_LEN_OVERFLOW] = "header_len_overflow",
    [CREADER_CRC_MISMATCH] = "crc_mismatch",
    [CREADER_HEADER_PARSE_ERROR] = "header_parse_error",
};

static int reject(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, enum creader_status status)
{
    proto_tree_add_string(tree, hf_error, tvb, 0, 0, rejected_as[status]);
    col_add_fstr(pinfo->cinfo, COL_INFO, "corrupt segment: %s", rejected_as[status]);
    return (int)tvb_captured_length(tvb);
}

static int dissect_creader(tvbuff_t *tvb, packet_info *pinfo, proto_tree *root, void *data _U_)
{
    col_set_str(pinfo->cinfo, COL_PROTOCOL, "creader");
    proto_item *item = proto_tree_add_item(root, proto_creader, tvb, 0, -1, ENC_NA);
    proto_tree *tree = proto_item_add_subtree(item, ett_creader);
    const unsigned length = tvb_captured_length(tvb);
    if (length == 0) {
        col_set_str(pinfo->cinfo, COL_INFO, "link event (see the packet comment)");
        return 0;
    }
    /* The unstuffed frame lives as long as the packet's dissection, as the
     * byte view of its own that the fields point into. */
    uint8_t *frame = (uint8_t *)wmem_alloc(pinfo->pool, length);
    const size_t n = creader_unstuff(tvb_get_ptr(tvb, 0, (int)length), length, frame);
    if (n == CREADER_UNSTUFF_FAILED)
        return reject(tvb, pinfo, tree, CREADER_COBS_FAILED);

    struct creader_frame parts;
    const enum creader_status status = creader_read_frame(frame, n, &parts);
    if (status == CREADER_FRAME_TOO_SHORT || status == CREADER_HEADER_LEN_OVERFLOW)
        return reject(tvb, pinfo, tree, status);
    tvbuff_t *unstuffed = tvb_new_child_real_data(tvb, frame, (unsigned)n, (int)n);
    add_new_data_source(pinfo, unstuffed, "Unstuffed frame");
    const int crc_at = (int)n - 2;
    proto_tree_add_item(tree, hf_header_len, unstuffed, 0, 1, ENC_NA);
    proto_tree_add_item(tree, hf_crc, unstuffed, crc_at, 2, ENC_LITTLE_ENDIAN);
    proto_tree_add_boolean(tree, hf_crc_ok, unstuffed, crc_at, 2, (uint32_t)parts.crc_ok);
    proto_tree_add_uint(tree, hf_payload_len, tvb, 0, 0, (uint32_t)parts.payload_len);
    if (parts.payload_len > 0)
        proto_tree_add_item(tree, hf_payload, unstuffed, 1 + (int)parts.header_len, (int)parts.payload_len, ENC_NA);
    if (status == CREADER_CRC_MISMATCH)
        return reject(tvb, pinfo, tree, status);
    if (parts.header_len > 0)
        proto_tree_add_item(tree, hf_header, unstuffed, 1, (int)parts.header_len, ENC_NA);
    if (status == CREADER_HEADER_PARSE_ERROR)
        return reject(tvb, pinfo, tree, status);
    proto_tree_add_uint(tree, hf_stream_id, tvb, 0, 0, parts.stream_id);
    proto_tree_add_uint(tree, hf_seq, tvb, 0, 0, parts.seq);
    proto_tree_add_int64(tree, hf_ts_ns, tvb, 0, 0, parts.ts_ns);
    col_add_fstr(pinfo->cinfo, COL_INFO, "stream %" PRIu32 " seq %" PRIu32 " ts_ns %" PRId64 ", %zu bytes",
                 parts.stream_id, parts.seq, parts.ts_ns, parts.payload_len);
    return (int)length;
}

static void proto_register_creader(void)
{
    static hf_register_info hf[] = {
        {&hf_stream_id, {"Stream id", "creader.stream_id", FT_UINT32, BASE_DEC, NULL, 0x0, NULL, HFILL}},
        {&hf_seq, {"Sequence number", "creader.seq", FT_UINT32, BASE_DEC, NULL, 0x0, NULL, HFILL}},
        {&hf_ts_ns, {"Timestamp (ns)", "creader.ts_ns", FT_INT64, BASE_DEC, NULL, 0x0, NULL, HFILL}},
        {&hf_payload_len, {"Payload length", "creader.payload_len", FT_UINT32, BASE_DEC, NULL, 0x0, NULL, HFILL}},
        {&hf_crc_ok, {"CRC correct", "creader.crc_ok", FT_BOOLEAN, BASE_NONE, NULL, 0x0, NULL, HFILL}},
        {&hf_error, {"Rejected as", "creader.error", FT_STRING, BASE_NONE, NULL, 0x0, NULL, HFILL}},
        {&hf_header_len, {"Header length", "creader.header_len", FT_UINT8, BASE_DEC, NULL, 0x0, NULL, HFILL}},
        {&hf_header, {"Header", "creader.header", FT_BYTES, BASE_NONE, NULL, 0x0, NULL, HFILL}},
        {&hf_payload, {"Payload", "creader.payload", FT_BYTES, BASE_NONE, NULL, 0x0, NULL, HFILL}},
        {&hf_crc, {"CRC-16", "creader.crc", FT_UINT16, BASE_HEX, NULL, 0x0, NULL, HFILL}},
    };
    static int *ett[] = {&ett_creader};
    proto_creader = proto_register_protocol("creader framed message", "CREADER", "creader");
    proto_register_field_array(proto_creader, hf, array_length(hf));
    proto_register_subtree_array(ett, array_length(ett));
}

static void proto_reg_handoff_creader(void)
{
    dissector_add_uint("wtap_encap", WTAP_ENCAP_USER0, create_dissector_handle(dissect_creader, proto_creader));
}

void plugin_register(void)
{
    static proto_plugin plugin;
    plugin.register_protoinfo = proto_register_creader;
    plugin.register_handoff = proto_reg_handoff_creader;
    proto_register_plugin(&plugin);
}

#ifdef WS_PLUGIN_DESC_DISSECTOR
WS_DLL_PUBLIC uint32_t plugin_describe(void);

uint32_t plugin_describe(void)
{
    return WS_PLUGIN_DESC_DISSECTOR;
}
#endif
