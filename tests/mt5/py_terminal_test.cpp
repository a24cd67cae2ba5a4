// The real terminal's backend against packages that misbehave: each a few lines of Python
// written for the case, imported under a name of its own. Then calls from many threads, a
// package that hangs, and the package's own constants.
#include "adapter_fixture.h"

#ifdef KESTRUNE_WITH_PYTHON

// LeakSanitizer: the embedded interpreter lives until the process ends and is never finalised
// (Python cannot be started twice, and a thread stuck in a package cannot be joined), so what
// libpython (not instrumented) allocated for it is still held at exit.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer looks this hook up at start and reads its text as suppression rules, one per line.
// The one rule hides every leak whose stack runs through a library matching libpython3. A string
// literal has static storage, so returning it directly stays valid for the whole run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpython3\n";
}

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace kestrune::testing {
namespace {

// A package that answers every function plainly; a case appends the lines that redefine what
// it tests.
const char* const PLAIN_PACKAGE = R"py(
POSITION_TYPE_BUY, POSITION_TYPE_SELL = 0, 1
ORDER_TYPE_BUY, ORDER_TYPE_SELL = 0, 1
TRADE_ACTION_DEAL, TRADE_ACTION_SLTP = 1, 6
ORDER_TIME_GTC = 0
ORDER_FILLING_FOK, ORDER_FILLING_IOC, ORDER_FILLING_RETURN = 0, 1, 2
TRADE_RETCODE_PLACED, TRADE_RETCODE_DONE, TRADE_RETCODE_DONE_PARTIAL = 10008, 10009, 10010
import collections
Record = collections.namedtuple("Record", ["ticket", "symbol", "comment"])
Result = collections.namedtuple("Result", ["retcode", "deal", "order", "comment"])
def initialize(path=None): return True
def shutdown(): return True
def last_error(): return (1, "Success")
def account_info(): return Record(1, "X", "")
def terminal_info(): return None
def positions_get(ticket=None): return ()
def symbols_get(): return ()
def symbol_info(symbol): return None
def symbol_info_tick(symbol): return None
def symbol_select(symbol, enable=True): return True
def order_send(request): return Result(10009, 2, 1, "done")
)py";

// Each test gets its own TempDir and counter. The packages it writes are found only through that
// directory, because install_package gives it as the sole search path.
class PyTerminalTest : public AdapterFixture {
  protected:
    // Writes a package made of PLAIN_PACKAGE and `lines` under a fresh module name and
    // installs a PyTerminal over it.
    std::shared_ptr<PyTerminal> install_package(const std::string& lines,
                                                PyTerminalOptions options = {}) {
        // Python caches imported modules by name and the interpreter outlives every test, so no
        // two packages may share a name. The counter separates packages within one test. The first
        // eight characters of a fresh UUID separate tests, whose counters all start again at 0.
        // The second package of a test is thus "variant_2_" plus eight characters.
        const std::string name = "variant_" + std::to_string(++count_) + "_" +
                                 uuid4().substr(0, 8);
        // The case's lines come after the plain package, so a `def` there rebinds the plain
        // function of the same name, and a line such as `del order_send` removes one. Whatever the
        // case leaves alone keeps its plain answer.
        write_text(dir / (name + ".py"), std::string(PLAIN_PACKAGE) + lines);
        // The caller's options are taken as given and only the module and search path are
        // overwritten. That is how a time-out chosen by a test survives.
        options.module = name;
        options.search_paths = {dir.path()};
        auto terminal = std::make_shared<PyTerminal>(options);
        install(terminal);
        // Returned as well as installed so a test can call the terminal directly, with no adapter
        // in between.
        return terminal;
    }

    TempDir dir;
    int count_ = 0;
};

// Each case pairs a package with one fault, the adapter call that meets it and the whole message
// expected. The code is 'package_error' when the package raised, even SystemExit or an exception
// whose own text raises. It is 'bad_answer' when the value has the wrong shape, has no JSON type,
// nests past 16 levels or holds an integer beyond 64 bits. A last_error that answers badly gives
// 'last_error_failed'.
TEST_F(PyTerminalTest, MisbehavingPackagesGiveAClearLastError) {
    // Only the thrown message matters, so the snapshot is discarded.
    auto snapshot = [] { mt5_adapter::positions_snapshot(); };
    struct Case {
        const char* name;
        std::string lines;
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {"raises", "def positions_get(ticket=None): raise ValueError('no terminal')\n", snapshot,
         "positions_get failed: ('package_error', 'positions_get raised ValueError: no "
         "terminal')"},
        {"ends the interpreter", "import sys\ndef positions_get(ticket=None): sys.exit(3)\n",
         snapshot, "positions_get failed: ('package_error', 'positions_get raised SystemExit: 3')"},
        {"an exception without text",
         "class Odd(Exception):\n    def __str__(self): raise ValueError()\n"
         "def positions_get(ticket=None): raise Odd()\n",
         snapshot,
         "positions_get failed: ('package_error', 'positions_get raised Odd: (the exception has "
         "no readable text)')"},
        {"a number for records", "def positions_get(ticket=None): return 42\n", snapshot,
         "positions_get failed: ('bad_answer', 'positions_get gave int, expected a sequence of "
         "records or None')"},
        {"text for records", "def positions_get(ticket=None): return 'abc'\n", snapshot,
         "positions_get failed: ('bad_answer', 'positions_get gave str, expected a sequence of "
         "records or None')"},
        {"one record for many", "def positions_get(ticket=None): return Record(1, 'X', '')\n",
         snapshot,
         "positions_get failed: ('bad_answer', 'positions_get gave one record, expected a "
         "sequence of records or None')"},
        {"numbers for records", "def positions_get(ticket=None): return (1, 2)\n", snapshot,
         "positions_get failed: ('bad_answer', 'positions_get gave a sequence holding int, "
         "expected records')"},
        {"a field of no JSON type",
         "def positions_get(ticket=None): return (Record(1, {1, 2}, ''),)\n", snapshot,
         "positions_get failed: ('bad_answer', 'positions_get gave a value of type set')"},
        {"a field that holds itself",
         "loop = []\nloop.append(loop)\n"
         "def positions_get(ticket=None): return (Record(1, 'X', loop),)\n",
         snapshot,
         "positions_get failed: ('bad_answer', 'positions_get gave a value nested deeper than "
         "16 levels')"},
        {"an integer beyond 64 bits",
         "def positions_get(ticket=None): return (Record(2**64, 'X', ''),)\n", snapshot,
         "positions_get failed: ('bad_answer', 'positions_get gave an integer beyond 64 bits')"},
        {"a list for a record", "def account_info(): return [1]\n",
         [] { mt5_adapter::account_info(); },
         "account_info failed: ('bad_answer', 'account_info gave list, expected a record or "
         "None')"},
        {"a result without retcode",
         "R = collections.namedtuple('R', ['deal', 'order', 'comment'])\n"
         "def symbol_info(symbol): return Record(1, symbol, '')\n"
         "def symbol_info_tick(symbol): return collections.namedtuple('T', 'bid ask')(1.0, 1.1)\n"
         "def order_send(request): return R(1, 2, 'done')\n",
         [] { mt5_adapter::open_market("X", "BUY", 0.1, 0.0, 0.0, 1); },
         "order_send failed: ('bad_answer', 'order_send gave a result whose \"retcode\" is no "
         "integer')"},
        {"a last error that is no pair", "def account_info(): return None\n"
         "def last_error(): return 'oops'\n",
         [] { mt5_adapter::account_info(); },
         "account_info failed: ('last_error_failed', 'RuntimeError: last_error gave str, "
         "expected a pair (code, text)')"},
    };
    // Every case installs its own package and attaches first. The plain initialize answers True,
    // so connect must succeed, and the failure can come only from the call under test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_package(c.lines);
        ASSERT_TRUE(mt5_adapter::connect(nullptr, std::nullopt));
        // error_of yields the message the call throws, or "(no error)", compared in full, which
        // fixes both the code and the wording.
        EXPECT_EQ(error_of(c.call), c.error);
    }
}

// initialize must answer a flag. None is a bad answer: connect returns false, and the failure is
// the first journal line, naming Python's type NoneType.
TEST_F(PyTerminalTest, InitializeThatAnswersNoFlagFails) {
    install_package("def initialize(path=None): return None\n");
    EXPECT_FALSE(mt5_adapter::connect(logger, "C:/Terminal/terminal64.exe"));
    EXPECT_EQ(journal->at(0),
              "ERROR MT5 initialize FAILED: ('bad_answer', 'initialize gave NoneType, expected "
              "True or False')");
}

TEST_F(PyTerminalTest, TextWithoutAUtf8FormIsRepairedNotRefused) {
    install_package("def positions_get(ticket=None): return (Record(7, 'EUR\\ud800', 'caf\\xe9'),)\n");
    ASSERT_TRUE(mt5_adapter::connect(nullptr, std::nullopt));
    // The snapshot is keyed by ticket, so at(7) finds the one record.
    const PositionInfo p = mt5_adapter::positions_snapshot().at(7);
    EXPECT_EQ(p.symbol, "EUR?");
    EXPECT_EQ(p.comment, "caf\xc3\xa9");
}

// Records inside records, one directly inside another of the same type and one held in a dict,
// each become a JSON object named by its own fields.
TEST_F(PyTerminalTest, NestedRecordsKeepTheirOwnFieldNames) {
    install_package(R"py(
Inner = collections.namedtuple("Inner", ["a"])
Outer = collections.namedtuple("Outer", ["login", "inner", "server", "more"])
def account_info(): return Outer(5, Inner(Inner(1)), "S", {"b": Record(1, "X", "")})
)py");
    ASSERT_TRUE(mt5_adapter::connect(nullptr, std::nullopt));
    // The expected text also fixes key order: it follows each record's field order and the dict's
    // order.
    EXPECT_EQ(json_dump(mt5_adapter::account_info()),
              R"({"login":5,"inner":{"a":{"a":1}},"server":"S",)"
              R"("more":{"b":{"ticket":1,"symbol":"X","comment":""}}})");
}

// A package that cannot be loaded makes the terminal unavailable. connect throws the fixed
// unavailable message, and the last error is 'import_failed' with the cause. Later calls throw the
// same message, and exactly one record is written. A missing function or a constant that is no
// number is caught at load, with a text starting with the module's name.
TEST_F(PyTerminalTest, APackageThatCannotBeLoadedIsNotAvailable) {
    struct Case {
        const char* name;
        std::optional<std::string> lines;  // nullopt: no such module
        std::string load_error;            // the start of it
    } cases[] = {
        {"missing", std::nullopt, "TerminalUnavailableError: ModuleNotFoundError: No module named"},
        {"raises on import", "raise ImportError('needs Windows')\n",
         "TerminalUnavailableError: ImportError: needs Windows"},
        {"lacks a function", "del order_send\n", "TerminalUnavailableError: variant_"},
        {"a constant that is no number", "TRADE_ACTION_DEAL = 'deal'\n",
         "TerminalUnavailableError: variant_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so the count of one journal line covers this case only.
        journal->clear();
        if (c.lines) {
            install_package(*c.lines);
        } else {
            // Nothing is written under this name and no search path is added, so the import itself
            // fails.
            PyTerminalOptions options;
            options.module = "no_such_terminal_package";
            install(std::make_shared<PyTerminal>(options));
        }
        EXPECT_EQ(error_of([&] { mt5_adapter::connect(logger, "C:/T/terminal64.exe"); }),
                  mt5_adapter::MT5_UNAVAILABLE_MESSAGE);
        const LastError error = mt5_adapter::get_last_error_safe();
        EXPECT_EQ(error.code, "import_failed");
        // rfind(prefix, 0) == 0 is a starts-with test. Only the start is fixed, since the rest
        // names the module or carries Python's wording.
        EXPECT_EQ(error.text.rfind(c.load_error, 0), 0u) << error.text;
        EXPECT_EQ(error_of(mt5_adapter::positions_snapshot), mt5_adapter::MT5_UNAVAILABLE_MESSAGE);
        // The later failed call added no line: the import record stays the only one.
        ASSERT_EQ(journal->size(), 1u);
        EXPECT_EQ(journal->front().rfind("RECORD mt5_import_failed", 0), 0u) << journal->front();
    }
    // The next connect chooses again.
    install_package("");
    EXPECT_TRUE(mt5_adapter::connect(logger, "C:/T/terminal64.exe"));
    EXPECT_TRUE(mt5_adapter::is_available());
}

// Every constant differs from the plain package's, so the test passes only if the adapter reads
// them from the package. Positions of type 30 and 31 must come back as BUY and SELL. order_send
// answers its own done code 1 only for a request carrying 101, 40, 50 and 61. Otherwise it answers
// 10013 with the request in the comment.
TEST_F(PyTerminalTest, ThePackagesConstantsAreTranslated) {
    install_package(R"py(
POSITION_TYPE_BUY, POSITION_TYPE_SELL = 30, 31
ORDER_TYPE_BUY, ORDER_TYPE_SELL = 40, 41
TRADE_ACTION_DEAL = 101
ORDER_TIME_GTC = 50
ORDER_FILLING_FOK, ORDER_FILLING_IOC, ORDER_FILLING_RETURN = 60, 61, 62
TRADE_RETCODE_DONE = 1
P = collections.namedtuple("P", ["ticket", "type", "volume", "symbol"])
positions = [P(5, 30, 1.0, "X"), P(6, 31, 1.0, "X")]
seen = []
def positions_get(ticket=None):
    return tuple(p for p in positions if ticket is None or p.ticket == ticket)
def symbol_info(symbol): return collections.namedtuple("S", "name visible filling_mode")(symbol, True, 1)
def symbol_info_tick(symbol): return collections.namedtuple("T", "bid ask")(1.0, 1.1)
def order_send(request):
    seen.append(request)
    ok = (request["action"], request["type"], request["type_time"], request["type_filling"]) == (101, 40, 50, 61)
    return Result(1 if ok else 10013, 0, 0, "done" if ok else "untranslated %r" % request)
)py");
    ASSERT_TRUE(mt5_adapter::connect(nullptr, std::nullopt));
    PositionSnapshot snap = mt5_adapter::positions_snapshot();
    EXPECT_EQ(snap.at(5).type, "BUY");
    EXPECT_EQ(snap.at(6).type, "SELL");
    // Closing the sell buys: ORDER_TYPE_BUY, filling IOC (the symbol's own), done in their code.
    EXPECT_NO_THROW(mt5_adapter::close_position(6, logger));
    // The package answered 1, yet the log reads retcode=10009 and filling=1, the plain package's
    // values for done and IOC. So results are translated back before they are logged.
    EXPECT_EQ(journal->back(), "INFO CLOSE pos=6 vol=1.0 retcode=10009 filling=1");
}

// Four threads make 200 calls between them. The package records each Python thread identity it
// runs on, and account_info reports how many in the ticket field.
TEST_F(PyTerminalTest, CallsFromManyThreadsRunOnTheInterpreterThread) {
    auto terminal = install_package(R"py(
import threading
threads = set()
def positions_get(ticket=None):
    threads.add(threading.get_ident())
    return (Record(1, "X", ""), Record(2, "Y", ""))
def account_info(): return Record(len(threads), "threads", "")
)py");
    // Called on the terminal itself; the adapter takes no part in this test.
    ASSERT_TRUE(terminal->initialize(std::nullopt));
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (auto p = terminal->positions_get(); p && p->size() == 2) ++good;
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(good, 200);
    // A count of 1 means every call, whichever C++ thread made it, ran on one Python thread.
    EXPECT_EQ(terminal->account_info()->at("ticket"), 1) << "Python ran on more than one thread";
}

// Holds initialize until `release` exists, through every attempt to break it off.
std::string stubborn_initialize(const std::filesystem::path& release) {
    // The loop swallows every BaseException, so nothing raised into it ends it; only the file
    // appearing does. json_dump quotes and escapes the path, and Python reads that JSON string as
    // a string literal. shutdown clears `attached`, so account_info and last_error reveal whether
    // a late success was undone.
    return "import os, time\n"
           "attached = False\n"
           "def initialize(path=None):\n"
           "    global attached\n"
           "    while not os.path.exists(" + json_dump(release.string()) + "):\n"
           "        try: time.sleep(0.005)\n"
           "        except BaseException: pass\n"
           "    attached = True\n"
           "    return True\n"
           "def shutdown():\n"
           "    global attached\n"
           "    attached = False\n"
           "def account_info(): return Record(1, 'X', '') if attached else None\n"
           "def last_error(): return (1, 'Success') if attached else (-10004, 'No connection')\n";
}

// With a 200 ms limit, connect gives up while Python is still inside initialize; the limit shows
// as "0.2 s" in the message.
TEST_F(PyTerminalTest, InitializeThatHangsIsBoundedAndTheTerminalRecovers) {
    PyTerminalOptions options;
    options.initialize_timeout = std::chrono::milliseconds(200);
    const auto release = dir / "release";
    install_package(stubborn_initialize(release), options);

    EXPECT_FALSE(mt5_adapter::connect(logger, "C:/T/terminal64.exe"));
    EXPECT_EQ(journal->at(0),
              "ERROR MT5 initialize FAILED: ('timeout', 'initialize gave no answer within 0.2 s')");
    // While it holds the interpreter, calls fail at once instead of queueing behind it.
    EXPECT_EQ(error_of(mt5_adapter::account_info),
              "account_info failed: ('busy', 'an earlier initialize that gave no answer has not "
              "come back yet')");

    // Creating the file ends the loop, and the late initialize returns True.
    write_text(release, "");
    // Once it is back, the terminal answers again; the late success was undone, since the
    // caller was told that attaching failed.
    std::string error;
    // Polls every 10 ms, at most 500 times (about 5 s), until the answer is no longer 'busy'.
    for (int i = 0; i < 500; ++i) {
        error = error_of(mt5_adapter::account_info);
        if (error.find("busy") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only the package's unattached branch gives this pair, so shutdown ran after the late True.
    EXPECT_EQ(error, "account_info failed: (-10004, 'No connection')");
    // The release file exists now, so initialize returns at once and connect succeeds.
    EXPECT_TRUE(mt5_adapter::connect(logger, "C:/T/terminal64.exe"));
}

// The stand-in package's hang: a plain Python loop, broken off after the time-out.
TEST_F(PyTerminalTest, AHangThatCanBeBrokenOffFreesTheInterpreterAtOnce) {
    // The hang comes from the fault put into the state file below; erasing it later lets the same
    // terminal attach.
    PyTerminalOptions options = fake_package_options();
    options.initialize_timeout = std::chrono::milliseconds(200);
    install(std::make_shared<PyTerminal>(options));
    const auto file = dir / "terminal.json";
    Json state = sim_demo_state();
    state["faults"] = {{"initialize", "hang"}};
    sim_write_state(file, state);

    EXPECT_FALSE(mt5_adapter::connect(nullptr, file.string()));
    // The time-out is what the last error reports, under the code 'timeout'.
    EXPECT_EQ(mt5_adapter::get_last_error_safe(),
              (LastError{"timeout", "initialize gave no answer within 0.2 s"}));
    std::string error;
    // The same bound of about 5 s as above. Here the answer should stop being 'busy' almost at
    // once, as the hang is broken off rather than waited out.
    for (int i = 0; i < 500; ++i) {
        error = error_of(mt5_adapter::positions_snapshot);
        if (error.find("busy") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The package was left unattached, so its own no-connection error comes back.
    EXPECT_EQ(error, "positions_get failed: (-10004, 'No connection to the terminal')");
    // Writing the state without faults is enough for the next connect to attach.
    state.erase("faults");
    sim_write_state(file, state);
    EXPECT_TRUE(mt5_adapter::connect(nullptr, file.string()));
}

}  // namespace
}  // namespace kestrune::testing

#endif  // KESTRUNE_WITH_PYTHON
