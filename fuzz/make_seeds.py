#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/seeds/<target>/ from the cases that
the tests use. Run again after changing the input format of a target (see hub_script.h)."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(obj):
    body = json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()
    return struct.pack(">I", len(body)) + body


def msg(event, payload=None, msg_id=None, version=2, **extra):
    m = {"version": version, "event": event, "ts": "2024-05-01T12:00:00Z"}
    if msg_id is not None:
        m["msg_id"] = msg_id
    m.update(extra)
    m["payload"] = payload if payload is not None else {}
    return m


# ---- the hub script (hub_script.h) ----

def data(conn, raw):
    out = b""
    while True:  # one step carries at most 255 bytes
        part, raw = raw[:255], raw[255:]
        out += bytes([(0 << 2) | conn, len(part)]) + part
        if not raw:
            return out


def send(conn, obj):
    return data(conn, frame(obj))


def close(conn):
    return bytes([(40 << 2) | conn])


def write(conn, frames=8):
    return bytes([((47 + frames) << 2) | conn])


def clock(seconds):
    return bytes([(56 << 2), int(seconds * 2)])


MASTER = {"role": "MASTER", "account": {"login": 501, "server": "Demo-1"}}
SLAVE = {"role": "slave", "account": {"login": 777, "server": "Demo-2"}}
OPEN = {"master_ticket": 1001, "symbol": "EURUSD", "volume": 0.1, "type": "BUY"}


def hub_scripts():
    yield "register_route", (
        send(0, msg("HELLO", MASTER, "h0")) + send(1, msg("HELLO", SLAVE, "h1"))
        + send(1, msg("SUBSCRIBE", {"master_id": "501@Demo-1"}, "s1"))
        + send(0, msg("OPEN", OPEN, "e1")) + send(0, msg("OPEN", OPEN, "e1"))
        + write(1) + write(0) + send(1, msg("HEARTBEAT", {}, "hb1"))
        + send(1, msg("MASTERS_LIST_REQUEST", {}, "ml1")) + write(1)
        + clock(40) + send(0, msg("CLOSE", OPEN, "e1")) + close(0)
        + send(2, msg("OPEN", OPEN, "e9")))
    yield "v1_default_takeover", (
        send(1, msg("HELLO", {"role": "SLAVE"}, version=1)) + send(0, msg("HELLO", {**MASTER, "master_id": "m"}))
        + send(2, msg("HELLO", {"role": "MASTER", "master_id": "m"})) + send(3, msg("HELLO", SLAVE))
        + send(0, msg("MODIFY_SLTP", OPEN, "e2")) + send(2, msg("BE", OPEN, 5))
        + send(0, msg("HELLO", {"client_type": "slave"}, version="2")) + close(2)
        + send(1, msg("PARTIAL_CLOSE", OPEN, None)) + write(1, 3))
    yield "garbage", (
        data(0, b"\x00\x00\x00\x00") + data(1, frame(msg("HELLO", {"role": 5})))
        + data(2, frame(msg("HELLO", MASTER, version="abc"))) + data(3, struct.pack(">I", 3) + b"[1]")
        + data(0, frame({"event": 7})) + data(1, frame({"event": None, "payload": []}))
        + data(2, b"\x00\x00\x00\x05{\"a\"") + clock(100))
    flood = send(1, msg("HELLO", SLAVE)) + send(0, msg("HELLO", MASTER))
    for i in range(12):
        flood += send(0, msg("OPEN", OPEN, "id-%d" % i))
    yield "backpressure", flood + write(1, 1) + clock(30) + write(0)


def write_dir(name, seeds):
    d = os.path.join(HERE, "seeds", name)
    os.makedirs(d, exist_ok=True)
    for seed_name, blob in seeds:
        with open(os.path.join(d, seed_name), "wb") as f:
            f.write(blob if isinstance(blob, bytes) else blob.encode())


def master_messages():
    chunked = bytes([193])  # arrivals of 8 bytes (193 % 31 + 1), 1 s apart (193 >> 5 = 6)
    whole = bytes([30])  # arrivals of 31 bytes, no pause
    yield "hello_ack_token", whole + frame(msg("HELLO_ACK", {"role": "MASTER", "session_token": "tok-1"}))
    yield "hello_ack_no_token", chunked + frame(msg("HELLO_ACK", {"role": "MASTER", "master_id": "501@Demo-1"}))
    yield "auth_denied", whole + frame(msg("AUTH_DENIED", {"reason": "bad key"}))
    yield "auth_denied_odd", whole + frame(msg("AUTH_DENIED", "nope")) + frame(msg("auth_denied", {"reason": {"x": [1]}}))
    yield "garbage", chunked + frame({"event": 5}) + frame(msg("HEARTBEAT", {"ok": True})) + b"\x00\x00\x00\x00" \
        + frame(msg("HELLO_ACK", {"session_token": ""})) + frame(msg("hello_ack", {"session_token": "t2"}))


def master_settings():
    # The cases of the settings tests.
    for i, text in enumerate([
        '{"hub_host":" h ","hub_port":6000,"snap_ms":250,"metrics_enabled":true,"backend_url":"u","backend_api_key":"k","metrics_endpoint":"/e","x":1}',
        '{"hub_port":"5005"}',
        '{"hub_port":" +6001 ","snap_ms":"-5"}',
        '{"hub_port":5005.9,"snap_ms":true}',
        '{"snap_ms":-7.9}',
        '{"metrics_enabled":"false"}',
        '{"hub_host":"","backend_url":null,"metrics_endpoint":""}',
        '{"hub_host":12}',
        '{"hub_host":"h1","hub_port":"abc","snap_ms":100,"metrics_enabled":true,"backend_url":"u"}',
        '{"hub_port":1e20,"snap_ms":1}',
        '{"hub_host":"h",',
        '["hub_host","h"]',
    ]):
        yield "case%02d" % i, text


def sim_state():
    demo = {
        "account": {"login": 501, "server": "Demo-1", "name": "Demo", "currency": "USD", "leverage": 100,
                    "trade_mode": 0, "company": "Demo Broker", "balance": 10000.0},
        "terminal": {"path": "/opt/terminal", "community_account": False, "connected": True,
                     "trade_allowed": True, "dlls_allowed": False},
        "symbols": [{"name": "EURUSD", "visible": True, "filling_mode": 1, "bid": 1.1, "ask": 1.1002},
                    {"name": "XAUUSD", "visible": False, "filling_mode": 0, "filling_modes": [0, 2],
                     "bid": 2000.0, "ask": 2000.5}],
        "positions": [{"ticket": 1001, "time": 1714564800, "type": 0, "magic": 7, "volume": 0.1,
                       "price_open": 1.1002, "sl": 1.09, "tp": 1.12, "profit": 0.0, "symbol": "EURUSD",
                       "comment": "hi"}],
        "next_ticket": 1002,
    }
    yield "demo", json.dumps(demo, indent=2)
    yield "faults", json.dumps({**demo, "faults": {"order_send": {"retcode": 10018, "comment": "Market closed"},
                                                   "last_error": [-10004, "No IPC connection"]}})
    yield "raise", json.dumps({**demo, "faults": {"initialize": "raise"}})
    yield "no_account", '{"positions": []}'
    yield "ticket_text", '{"account": {}, "positions": [{"ticket": "1", "symbol": "X"}]}'
    yield "login_text", '{"account": {"login": "501"}}'


def compact_json():
    event = msg("OPEN", {"master_ticket": 1001, "symbol": "EURUSD", "type": "BUY", "volume": 0.1,
                         "price_open": 1.1002, "sl": 1.09, "tp": 1e-05, "time": 1714564800},
                msg_id="7f1c2a9e-0b1d-4c1e-9a7e-1234567890ab", source="MASTER")
    yield "event", json.dumps(event, separators=(",", ":"), ensure_ascii=False)
    yield "spaced", json.dumps(event)
    yield "texts", '{"t":"tab\\there \\u0007 caf\u00e9 \\"q\\"","u":"\\u00e9"}'
    yield "numbers", '{"a":[0,-1,1e+16,1e16,1E400,-0,-0.0,NaN,-Infinity,123456789012345678901234567890]}'
    yield "repeated", '{"a":1,"b":{"c":2,"c":3},"a":4}'


if __name__ == "__main__":
    scripts = list(hub_scripts())
    write_dir("registry_room", scripts)
    write_dir("threaded_room", scripts)
    write_dir("master_messages", master_messages())
    write_dir("master_settings", master_settings())
    write_dir("sim_state", sim_state())
    write_dir("compact_json", compact_json())
