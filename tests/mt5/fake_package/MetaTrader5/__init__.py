"""A stand-in for the terminal's Python package, for tests on machines without the terminal.

It answers as the package's public documentation describes it: functions of the module, one
terminal connection per process, records as named tuples (with _asdict()), None on failure
with the reason in last_error(), order_send taking a request dict whose fields are checked and
answering a result with retcode, deal, order, comment and the request.

Behind it stands the simulated terminal's state file, read and written the way the system's
simulated terminal does, so that the same scenarios run against both:
- initialize(path): a `path` ending in ".json" is the state file; the path of a terminal
  program attaches to the "terminal.json" beside it; otherwise the file named by
  KESTRUNE_TERMINAL_FILE (as it was when the interpreter started), else a small demo account
  in memory;
- the file is read again whenever it changed; executed orders are written back through a
  temporary file and a rename;
- "faults" makes operations fail on purpose ("initialize": "fail" | "raise" | "hang",
  "account_info", "terminal_info", "positions_get", "symbols_get", "symbol_info_tick",
  "order_send": true or {"retcode", "comment"}, "last_error": [code, text],
  "last_error_raise": true). "hang" holds initialize until the file no longer asks for it.
"""

import collections
import json
import math
import os
import time

# Constants, with the values the package documents.
POSITION_TYPE_BUY = 0
POSITION_TYPE_SELL = 1
ORDER_TYPE_BUY = 0
ORDER_TYPE_SELL = 1
TRADE_ACTION_DEAL = 1
TRADE_ACTION_SLTP = 6
ORDER_TIME_GTC = 0
ORDER_FILLING_FOK = 0
ORDER_FILLING_IOC = 1
ORDER_FILLING_RETURN = 2
TRADE_RETCODE_REJECT = 10006
TRADE_RETCODE_PLACED = 10008
TRADE_RETCODE_DONE = 10009
TRADE_RETCODE_DONE_PARTIAL = 10010
TRADE_RETCODE_INVALID = 10013
TRADE_RETCODE_INVALID_VOLUME = 10014
TRADE_RETCODE_INVALID_PRICE = 10015
TRADE_RETCODE_INVALID_FILL = 10030
TRADE_RETCODE_POSITION_CLOSED = 10036

RES_S_OK = 1
RES_E_FAIL = -1
RES_E_INVALID_PARAMS = -2
RES_E_NOT_FOUND = -4
RES_E_INTERNAL_FAIL_CONNECT = -10004
RES_E_INTERNAL_FAIL_TIMEOUT = -10005

_NO_CONNECTION = (RES_E_INTERNAL_FAIL_CONNECT, "No connection to the terminal")
_STATE_ERROR = RES_E_INTERNAL_FAIL_TIMEOUT

_VOLUME_MIN, _VOLUME_MAX, _VOLUME_STEP = 0.01, 100.0, 0.01

# The request fields the package knows, and the type each must have.
_REQUEST_FIELDS = {
    "action": int, "magic": int, "order": int, "symbol": str, "volume": float, "price": float,
    "stoplimit": float, "sl": float, "tp": float, "deviation": int, "type": int,
    "type_filling": int, "type_time": int, "expiration": int, "comment": str, "position": int,
    "position_by": int,
}

_attached = False
_file = None
_file_signature = None
_state = None
_last_error = (RES_S_OK, "Success")
_types = {}
_positions_cache = None


def _record(type_name, fields):
    """A named tuple of the given type name whose fields are those of `fields`, in order."""
    key = (type_name, tuple(fields))
    cls = _types.get(key)
    if cls is None:
        cls = collections.namedtuple(type_name, list(fields))
        _types[key] = cls
    return cls(*fields.values())


def _demo_state():
    def symbol(name, visible, filling, bid, ask):
        return {"name": name, "visible": visible, "filling_mode": filling, "bid": bid, "ask": ask}
    return {
        "account": {"login": 501, "server": "Demo-1", "name": "Demo", "currency": "USD",
                    "leverage": 100, "balance": 10000.0, "equity": 10000.0},
        "terminal": {"path": "/opt/terminal", "connected": True, "trade_allowed": True},
        "symbols": [symbol("EURUSD", True, 1, 1.1, 1.1002), symbol("XAUUSD", False, 0, 2000.0, 2000.3)],
        "positions": [],
    }


def _fault(name):
    faults = (_state or {}).get("faults")
    return bool(faults.get(name)) if isinstance(faults, dict) else False


def _fail(code, text):
    global _last_error
    faults = (_state or {}).get("faults")
    forced = faults.get("last_error") if isinstance(faults, dict) else None
    if isinstance(forced, list) and len(forced) == 2 and isinstance(forced[1], str):
        _last_error = (forced[0], forced[1])
    else:
        _last_error = (code, text)
    return None


def _ok():
    global _last_error
    _last_error = (RES_S_OK, "Success")


def _problem(state):
    if not isinstance(state, dict):
        return "the state must be an object"
    if not isinstance(state.get("account"), dict):
        return '"account" must be an object'
    if not isinstance(state.get("positions", []), list):
        return '"positions" must be an array'
    if not isinstance(state.get("symbols", []), list):
        return '"symbols" must be an array'
    return ""


def _refresh():
    """Reads the file again when it changed. False (last error set) when it cannot."""
    global _state, _file_signature, _positions_cache
    if not _attached:
        _fail(*_NO_CONNECTION)
        return False
    if _file is None:
        return True
    try:
        st = os.stat(_file)
    except OSError:
        _state, _file_signature = None, None
        _fail(_STATE_ERROR, "terminal file not found: " + _file)
        return False
    signature = (st.st_ino, st.st_mtime_ns, st.st_size)
    if signature == _file_signature and _state is not None:
        return True
    try:
        with open(_file, "rb") as f:
            state = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError) as e:
        _state, _file_signature = None, None
        _fail(_STATE_ERROR, "terminal file is not JSON: %s: %s" % (_file, e))
        return False
    problem = _problem(state)
    if problem:
        _state, _file_signature = None, None
        _fail(_STATE_ERROR, "terminal file of the wrong shape: %s: %s" % (_file, problem))
        return False
    _state, _file_signature, _positions_cache = state, signature, None
    return True


def _save():
    global _file_signature, _positions_cache
    _positions_cache = None
    if _file is None:
        return
    tmp = "%s.tmp-%d" % (_file, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(_state, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, _file)
    st = os.stat(_file)
    _file_signature = (st.st_ino, st.st_mtime_ns, st.st_size)


def _symbol(name):
    for s in _state.get("symbols", []):
        if s.get("name") == name:
            return s
    return None


def _number(value, default=None):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else default


def _round_volume(v):
    if not math.isfinite(v) or abs(v) >= 1e15:
        return v
    scaled = v * 1e8
    return math.copysign(math.floor(abs(scaled) + 0.5), scaled) / 1e8


def _limits(symbol):
    return (_number(symbol.get("volume_min"), _VOLUME_MIN),
            _number(symbol.get("volume_max"), _VOLUME_MAX),
            _number(symbol.get("volume_step"), _VOLUME_STEP))


def _volume_problem(v, limits):
    low, high, step = limits
    if not math.isfinite(v):
        return "Invalid volume: %r is no number" % v
    if v <= 0.0:
        return "Invalid volume: %r is not positive" % v
    if v < low - 1e-9:
        return "Invalid volume: %r is below volume_min %r" % (v, low)
    if v > high + 1e-9:
        return "Invalid volume: %r is above volume_max %r" % (v, high)
    steps = v / step
    if abs(steps - round(steps)) > 1e-6:
        return "Invalid volume: %r is no multiple of volume_step %r" % (v, step)
    return ""


def _accepted_filling(symbol):
    modes = symbol.get("filling_modes")
    if isinstance(modes, list):
        return [m for m in modes if m in (0, 1, 2)]
    mode = symbol.get("filling_mode")
    if mode in (0, 1, 2) and not isinstance(mode, bool):
        return [mode]
    return [ORDER_FILLING_FOK, ORDER_FILLING_IOC, ORDER_FILLING_RETURN]


def _next_ticket():
    n = _state.get("next_ticket", 1001)
    for p in _state.get("positions", []):
        n = max(n, p.get("ticket", 0) + 1)
    _state["next_ticket"] = n + 1
    return n


def _result(request, retcode, comment, order=0, deal=0, volume=0.0, price=0.0):
    return _record("OrderSendResult", {
        "retcode": retcode, "deal": deal, "order": order, "volume": volume, "price": price,
        "bid": 0.0, "ask": 0.0, "comment": comment, "request_id": 0, "retcode_external": 0,
        "request": _record("TradeRequest", request)})


# ---- The package's functions -------------------------------------------------------------

def initialize(path=None, **kwargs):
    global _attached, _file, _state, _file_signature
    _attached, _state, _file_signature = False, None, None
    beside = os.path.join(os.path.dirname(path), "terminal.json") if path else ""
    if path and path.lower().endswith(".json"):
        _file = path
    elif beside and os.path.isfile(beside):
        # The terminal's program, its state beside it.
        _file = beside
    else:
        _file = os.environ.get("KESTRUNE_TERMINAL_FILE") or None
    _attached = True
    if _file is None:
        _state = _demo_state()
    if not _refresh():
        _attached, _file = False, None
        return False
    try:
        while _state.get("faults", {}).get("initialize") == "hang":
            time.sleep(0.01)
            _refresh()
            if _state is None:
                break
    except BaseException:
        # Broken off from outside: not attached.
        _attached, _file = False, None
        raise
    fault = (_state or {}).get("faults", {}).get("initialize")
    if fault in ("fail", "raise") or _state is None:
        _attached = False
        if fault == "raise":
            _file = None
            raise RuntimeError("initialize failed on purpose (faults)")
        _fail(RES_E_FAIL, "initialize failed on purpose (faults)")
        _file = None
        return False
    _ok()
    return True


def login(login, password=None, server=None, timeout=None):
    if not _refresh():
        return False
    if _state["account"].get("login") != login:
        return _fail(-6, "Terminal: Authorization failed") or False
    _ok()
    return True


def shutdown():
    global _attached, _file, _state, _file_signature
    _attached, _file, _state, _file_signature = False, None, None, None
    return True


def last_error():
    if _fault("last_error_raise"):
        raise RuntimeError("last_error failed on purpose (faults)")
    return _last_error


def account_info():
    if not _refresh():
        return None
    if _fault("account_info"):
        return _fail(RES_E_FAIL, "account_info failed on purpose")
    _ok()
    return _record("AccountInfo", _state["account"])


def terminal_info():
    if not _refresh():
        return None
    if _fault("terminal_info") or "terminal" not in _state:
        return _fail(RES_E_FAIL, "terminal_info failed")
    _ok()
    return _record("TerminalInfo", _state["terminal"])


def positions_get(symbol=None, group=None, ticket=None):
    global _positions_cache
    if not _refresh():
        return None
    if _fault("positions_get"):
        return _fail(RES_E_FAIL, "positions_get failed on purpose")
    _ok()
    if _positions_cache is None:
        _positions_cache = tuple(_record("TradePosition", p) for p in _state.get("positions", []))
    if ticket is not None:
        return tuple(p for p in _positions_cache if getattr(p, "ticket", None) == ticket)
    if symbol is not None:
        return tuple(p for p in _positions_cache if getattr(p, "symbol", None) == symbol)
    return _positions_cache


def symbols_get(group=None):
    if not _refresh():
        return None
    if _fault("symbols_get"):
        return _fail(RES_E_FAIL, "symbols_get failed on purpose")
    _ok()
    return tuple(_record("SymbolInfo", s) for s in _state.get("symbols", []))


def symbol_info(symbol):
    if not _refresh():
        return None
    s = _symbol(symbol)
    if s is None:
        return _fail(RES_E_NOT_FOUND, "Symbol not found: " + symbol)
    _ok()
    info = dict(s)
    info["volume_min"], info["volume_max"], info["volume_step"] = _limits(s)
    return _record("SymbolInfo", info)


def symbol_info_tick(symbol):
    if not _refresh():
        return None
    if _fault("symbol_info_tick"):
        return _fail(RES_E_FAIL, "symbol_info_tick failed on purpose")
    s = _symbol(symbol)
    if s is None:
        return _fail(RES_E_NOT_FOUND, "Symbol not found: " + symbol)
    if _number(s.get("bid")) is None or _number(s.get("ask")) is None:
        return _fail(RES_E_NOT_FOUND, "No prices for " + symbol)
    _ok()
    return _record("Tick", {"time": int(time.time()), "bid": s["bid"], "ask": s["ask"],
                            "last": 0.0, "volume": 0})


def symbol_select(symbol, enable=True):
    if not _refresh():
        return False
    s = _symbol(symbol)
    if s is None:
        _fail(RES_E_NOT_FOUND, "Symbol not found: " + symbol)
        return False
    s["visible"] = bool(enable)
    _save()
    _ok()
    return True


def order_send(request):
    global _state
    if not isinstance(request, dict):
        return _fail(RES_E_INVALID_PARAMS, "Invalid arguments")
    for field, value in request.items():
        kind = _REQUEST_FIELDS.get(field)
        if kind is None:
            return _fail(RES_E_INVALID_PARAMS, 'Invalid "%s" argument' % field)
        if type(value) is not kind:
            return _fail(RES_E_INVALID_PARAMS, 'Invalid "%s" argument type' % field)
    if not _refresh():
        return None
    fault = _state.get("faults", {}).get("order_send")
    if isinstance(fault, dict):
        _ok()
        return _result(request, fault.get("retcode", TRADE_RETCODE_REJECT), str(fault.get("comment", "")))
    if fault:
        return _fail(RES_E_FAIL, "order_send failed on purpose")
    _ok()
    before = json.loads(json.dumps(_state))
    result = _execute(request)
    if result.retcode == TRADE_RETCODE_DONE:
        try:
            _update_equity()
            _save()
        except OSError as e:
            _state = before
            return _result(request, TRADE_RETCODE_REJECT, str(e))
    return result


def _update_equity():
    account = _state["account"]
    if _number(account.get("balance")) is None or "equity" not in account:
        return
    account["equity"] = account["balance"] + sum(
        _number(p.get("profit"), 0.0) for p in _state.get("positions", []))


def _execute(request):
    if "next_ticket" not in _state:
        _state["next_ticket"] = _next_ticket()
    action = request.get("action")
    filling = request.get("type_filling", ORDER_FILLING_FOK)
    if action == TRADE_ACTION_SLTP:
        p = _position(request.get("position"))
        if p is None:
            return _result(request, TRADE_RETCODE_POSITION_CLOSED, "Position not found")
        p["sl"] = float(request.get("sl", 0.0))
        p["tp"] = float(request.get("tp", 0.0))
        return _result(request, TRADE_RETCODE_DONE, "Request executed")
    if action != TRADE_ACTION_DEAL:
        return _result(request, TRADE_RETCODE_INVALID, "Invalid request")
    if "position" not in request:
        return _open(request, filling)
    p = _position(request.get("position"))
    if p is None:
        return _result(request, TRADE_RETCODE_POSITION_CLOSED, "Position not found")
    return _close(request, p, filling)


def _position(ticket):
    for p in _state.get("positions", []):
        if ticket is not None and p.get("ticket") == ticket:
            return p
    return None


def _open(request, filling):
    symbol = _symbol(request.get("symbol"))
    if symbol is None:
        return _result(request, TRADE_RETCODE_INVALID, "Unknown symbol")
    kind = request.get("type")
    if kind not in (ORDER_TYPE_BUY, ORDER_TYPE_SELL):
        return _result(request, TRADE_RETCODE_INVALID, "Invalid order type")
    volume = _round_volume(request.get("volume", float("nan")))
    problem = _volume_problem(volume, _limits(symbol))
    if problem:
        return _result(request, TRADE_RETCODE_INVALID_VOLUME, problem)
    if filling not in _accepted_filling(symbol):
        return _result(request, TRADE_RETCODE_INVALID_FILL, "Unsupported filling mode")
    price = _number(symbol.get("ask" if kind == ORDER_TYPE_BUY else "bid"))
    if price is None:
        return _result(request, TRADE_RETCODE_INVALID_PRICE, "No prices")
    ticket, deal = _next_ticket(), _next_ticket()
    _state.setdefault("positions", []).append({
        "ticket": ticket, "time": int(time.time()),
        "type": POSITION_TYPE_BUY if kind == ORDER_TYPE_BUY else POSITION_TYPE_SELL,
        "magic": request.get("magic", 0), "volume": volume, "price_open": price,
        "sl": request.get("sl", 0.0), "tp": request.get("tp", 0.0), "profit": 0.0,
        "symbol": request["symbol"], "comment": request.get("comment", ""), "swap": 0.0})
    return _result(request, TRADE_RETCODE_DONE, "Request executed", ticket, deal, volume, price)


def _close(request, position, filling):
    symbol = _symbol(position.get("symbol"))
    if symbol is None:
        return _result(request, TRADE_RETCODE_INVALID, "Unknown symbol")
    is_buy = position.get("type", POSITION_TYPE_BUY) == POSITION_TYPE_BUY
    if request.get("type") != (ORDER_TYPE_SELL if is_buy else ORDER_TYPE_BUY):
        return _result(request, TRADE_RETCODE_INVALID, "Invalid order type")
    held = _number(position.get("volume"), 0.0)
    volume = _round_volume(request.get("volume", float("nan")))
    whole = math.isfinite(volume) and abs(volume - held) <= 1e-9
    if not whole:
        problem = _volume_problem(volume, _limits(symbol))
        if problem:
            return _result(request, TRADE_RETCODE_INVALID_VOLUME, problem)
        if volume > held:
            return _result(request, TRADE_RETCODE_INVALID_VOLUME,
                           "Invalid volume: %r is more than the position's %r" % (volume, held))
    if filling not in _accepted_filling(symbol):
        return _result(request, TRADE_RETCODE_INVALID_FILL, "Unsupported filling mode")
    price = _number(symbol.get("bid" if is_buy else "ask"))
    if price is None:
        return _result(request, TRADE_RETCODE_INVALID_PRICE, "No prices")
    profit = _number(position.get("profit"), 0.0)
    share = profit * min(1.0, volume / held) if held > 0.0 else profit
    account = _state["account"]
    if _number(account.get("balance")) is not None:
        account["balance"] = account["balance"] + share
    rest = 0.0 if whole else _round_volume(held - volume)
    if rest <= 0.0:
        _state["positions"].remove(position)
    else:
        position["volume"] = rest
        if "profit" in position:
            position["profit"] = profit - share
    order, deal = _next_ticket(), _next_ticket()
    return _result(request, TRADE_RETCODE_DONE, "Request executed", order, deal, volume, price)
