"""Link.send_many: a burst queued in one call, numbered and stamped as sends would be."""

import pytest

import creader

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement


def receive(link, count):
    got = []
    while len(got) < count:
        batch = link.frames(GENEROUS)
        assert batch, f"only {len(got)} of {count} frames arrived"
        got.extend(batch)
    return got


@pytest.mark.device
def test_a_batch_continues_the_streams_numbers_and_arrives_in_order():
    a, b = creader.pair()
    with a, b:
        a.send(b"first", stream_id=4)
        payloads = [b"bytes", bytearray(b"bytearray"), memoryview(b"view"), "text", b""]
        assert a.send_many(payloads, stream_id=4, ts_ns=123_456_789) == len(payloads)
        a.send(b"last", stream_id=4)
        assert a.send_many(iter([b"other stream"]), stream_id=9) == 1
        assert a.send_many([], stream_id=4) == 0
        got = receive(b, 1 + len(payloads) + 2)
    on_4 = [f for f in got if f.stream_id == 4]
    assert [f.seq for f in on_4] == list(range(7))
    assert [bytes(f) for f in on_4[1:6]] == [b"bytes", b"bytearray", b"view", b"text", b""]
    assert {f.ts_ns for f in on_4[1:6]} == {123_456_789}
    assert [(f.stream_id, f.seq, bytes(f)) for f in got if f.stream_id == 9] == [(9, 0, b"other stream")]


@pytest.mark.parametrize("bad, error", [
    (12, TypeError),
    (bytes(1 << 20 + 1), ValueError),  # longer on the line than a receiver accepts
])
def test_a_batch_with_a_bad_payload_queues_none_and_uses_no_seq(bad, error):
    a, b = creader.pair()
    with a, b:
        with pytest.raises(error):
            a.send_many([b"good", bad, b"never"], stream_id=2)
        a.send(b"after", stream_id=2)
        [frame] = receive(b, 1)
        assert (frame.seq, bytes(frame)) == (0, b"after")
        assert b.frames(0.2) == []


def test_payloads_whose_iteration_sends_on_the_same_link_all_arrive_intact():
    a, b = creader.pair()
    payloads = [bytes([i]) * (100 + 300 * i) for i in range(8)]

    def sending_between():
        for i, payload in enumerate(payloads):
            a.send(b"inner %d" % i, stream_id=8)
            yield payload

    with a, b:
        assert a.send_many(sending_between(), stream_id=4) == len(payloads)
        got = receive(b, 2 * len(payloads))
    assert [(f.seq, bytes(f)) for f in got if f.stream_id == 4] == list(enumerate(payloads))
    assert [bytes(f) for f in got if f.stream_id == 8] == [b"inner %d" % i for i in range(8)]
    assert b.stats()["decode_errors"] == 0
