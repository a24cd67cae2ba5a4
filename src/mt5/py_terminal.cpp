/*
 * Runs the terminal's Python package on one interpreter thread and turns its Python answers into
 * JSON values and OrderResult values. Each PyTerminal method first calls load(). It then hands a
 * lambda to run_on_interpreter, which wraps it in a Task that Interpreter::run queues and waits
 * for within a time-out. The lambda calls the package function kept in the shared PyPackage and
 * checks the answer through record_answer, records_answer or flag_answer, all built on to_json. At
 * import, the package's constants are paired with the system's own values, and order requests,
 * results and positions are translated through those pairs. Each call's failure, or its absence,
 * is stored in own_error_, which last_error reports before asking the package; a call that runs
 * past its time-out is interrupted and blocks further calls until it returns.
 */
#include "mt5/py_terminal.h"

#include "mt5/json_values.h"

#include <pybind11/embed.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <utility>

namespace py = pybind11;

namespace kestrune {
namespace {

// The package answered something that is not what its function gives.
class BadAnswer : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Texts from the package go into last errors and log lines: bounded, cut on a character.
constexpr std::size_t PACKAGE_TEXT_MAX_BYTES = 300;

std::string cut(std::string text) {
    if (text.size() <= PACKAGE_TEXT_MAX_BYTES) return text;
    // The byte at the limit is stepped back over while it is a UTF-8 continuation byte (10xxxxxx),
    // so the cut falls before a character's lead byte: when byte 300 is the second byte of a
    // two-byte character, end becomes 299, and 299 bytes plus "..." remain.
    std::size_t end = PACKAGE_TEXT_MAX_BYTES;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "...";
}

// Milliseconds as seconds, for time-out texts: 2500 ms gives the text format_double makes of 2.5.
std::string seconds_text(std::chrono::milliseconds d) {
    return format_double(static_cast<double>(d.count()) / 1000.0);
}

// ---- The interpreter thread ----------------------------------------------------------------

struct Task {
    std::function<void()> body;  // runs on the interpreter thread, holding the GIL
    // Set by run under the mutex. _interrupt matches it against running_, so an interrupt meant
    // for an earlier task never hits a later one.
    std::uintptr_t serial = 0;
    bool done = false;       // under Interpreter::mutex_
    bool cancelled = false;  // under Interpreter::mutex_: timed out before it started
    // Set by run when it gives up on a task that has already started. It is atomic because the
    // body reads it on the interpreter thread without the mutex; initialize uses it to detach
    // again.
    std::atomic<bool> abandoned{false};
};

// done: the body finished in time; timeout: it did not; busy: refused at once because an abandoned
// call still holds the thread.
enum class RunStatus { done, timeout, busy };

// The one thread that owns Python. Tasks run one at a time, in the order they were queued.
class Interpreter {
  public:
    // The process's interpreter, started on first use and never ended: Python cannot be
    // started twice in one process, and a thread stuck in the package cannot be joined.
    static Interpreter& instance() {
        // Never deleted, so the mutex and condition variables used by the detached thread stay
        // valid even while the process's statics are destroyed.
        static Interpreter* interpreter = new Interpreter();
        return *interpreter;
    }

    // Empty when the interpreter runs; otherwise why it could not start.
    const std::string& start_error() const { return start_error_; }

    // Hands `task` to the interpreter thread and waits at most `timeout` for it. `busy_with`
    // names the abandoned call that holds the thread when the status is busy.
    RunStatus run(const std::shared_ptr<Task>& task, std::chrono::milliseconds timeout,
                  const std::string& function, std::string& busy_with) {
        std::unique_lock lock(mutex_);
        // An abandoned task still holds the only thread, and anything queued would just wait
        // behind it, so callers are refused immediately with the stuck function's name.
        if (!stuck_function_.empty()) {
            busy_with = stuck_function_;
            return RunStatus::busy;
        }
        // Pre-increment means serials start at 1; 0 stays free to mean "nothing running" in
        // running_.
        task->serial = ++serial_;
        queue_.push_back(task);
        work_.notify_one();
        // done_ is shared by all callers, so each one waits on its own task's done flag rather
        // than on the notification itself.
        if (done_.wait_for(lock, timeout, [&] { return task->done; })) return RunStatus::done;
        // The thread has taken this task and its body is running; the body cannot be stopped from
        // here.
        if (current_ == task) {
            // Still running: break it off at its next Python step, and refuse further calls
            // until it is back.
            stuck_function_ = function;
            // The abandoned flag is set before the interrupt is scheduled. _interrupt then raises
            // TimeoutError inside the running Python code, but only while running_ still holds
            // this task's serial.
            task->abandoned = true;
            Py_AddPendingCall(&Interpreter::_interrupt, reinterpret_cast<void*>(task->serial));
        } else {
            // Not yet taken: it is marked cancelled and removed from the queue, so its body never
            // runs and the caller's timeout is final.
            task->cancelled = true;
            queue_.erase(std::remove(queue_.begin(), queue_.end(), task), queue_.end());
        }
        return RunStatus::timeout;
    }

  private:
    // Blocks until _loop has tried to start Python, so start_error() already holds its final value
    // when instance() returns.
    Interpreter() {
        std::unique_lock lock(mutex_);
        thread_ = std::thread([this] { _loop(); });
        thread_.detach();
        done_.wait(lock, [this] { return started_; });
    }

    // Runs on the interpreter thread between two Python steps, holding the GIL: an exception
    // set here surfaces in the running call.
    static int _interrupt(void* serial) {
        // By the time this runs, the abandoned task may have ended and another may be running; a
        // serial mismatch leaves that one untouched. Returning -1 with TimeoutError set makes the
        // current Python step raise it.
        if (instance().running_.load() != reinterpret_cast<std::uintptr_t>(serial)) return 0;
        PyErr_SetString(PyExc_TimeoutError, "call abandoned after its time-out");
        return -1;
    }

    void _loop() {
        std::string error;
        try {
            PyConfig config;
            PyConfig_InitPythonConfig(&config);
            // The host owns the process's signals; the working directory is no module source.
            config.install_signal_handlers = 0;
            config.parse_argv = 0;
            config.safe_path = 1;
            // When initialisation throws, the message goes into start_error_ and the thread ends
            // without serving tasks.
            py::initialize_interpreter(&config, 0, nullptr, false);
        } catch (const std::exception& e) {
            error = e.what();
        }
        {
            std::lock_guard lock(mutex_);
            // Left empty on success; load() and the destructor read an empty text as "the
            // interpreter runs".
            start_error_ = error.empty() ? "" : "the Python interpreter could not start: " + error;
            started_ = true;
        }
        done_.notify_all();
        if (!error.empty()) return;
        // The GIL is released while the thread waits for work and is taken back with the same
        // thread state for each task.
        PyThreadState* state = PyEval_SaveThread();
        for (;;) {
            std::shared_ptr<Task> task;
            {
                std::unique_lock lock(mutex_);
                // Woken by run's notify_one, or spuriously; the predicate makes it take a task
                // only when one is queued.
                work_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
                // A task cancelled after its caller timed out is dropped without running its body.
                if (task->cancelled) continue;
                // Set under the lock, so run sees the task as running from here on and _interrupt
                // can match its serial.
                current_ = task;
                running_ = task->serial;
            }
            PyEval_RestoreThread(state);
            try {
                // Bodies from run_on_interpreter catch their own exceptions into their Slot; the
                // catch-all below only protects the thread.
                task->body();
            } catch (...) {
                // Bodies keep their failures; nothing may end this thread.
            }
            // Cleared before the GIL is released, so an interrupt that fires later matches no
            // task.
            running_ = 0;
            // No Python error indicator left by this body, such as a late TimeoutError from
            // _interrupt, carries into the next task.
            PyErr_Clear();
            // What the body holds may hold Python objects: let go of it with the GIL.
            task->body = nullptr;
            state = PyEval_SaveThread();
            {
                std::lock_guard lock(mutex_);
                // Clearing stuck_function_ here is what makes run accept calls again once an
                // abandoned call has come back.
                current_.reset();
                task->done = true;
                stuck_function_.clear();
            }
            // Wakes every waiting caller; each checks only its own task's done flag.
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;  // the thread waits for tasks
    std::condition_variable done_;  // callers wait for the start and for their task
    // Tasks waiting for the thread, first in first out. run removes any that time out before being
    // taken.
    std::deque<std::shared_ptr<Task>> queue_;
    // The task whose body is running; run compares it to tell a running task from a queued one.
    std::shared_ptr<Task> current_;
    std::string stuck_function_;  // non-empty while an abandoned call holds the thread
    std::uintptr_t serial_ = 0;
    // Read by _interrupt without the mutex, hence atomic.
    std::atomic<std::uintptr_t> running_{0};
    bool started_ = false;
    std::string start_error_;
    std::thread thread_;
};

// ---- Python to JSON --------------------------------------------------------------------------

constexpr int MAX_DEPTH = 16;

std::string type_name(py::handle value) {
    return Py_TYPE(value.ptr())->tp_name;
}

// Returns the text's UTF-8 bytes. A string holding lone surrogates is encoded with "replace"
// instead, so those code points become replacement characters rather than failing.
std::string text_of(PyObject* o) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size)) return std::string(utf8, size);
    // Lone surrogates have no UTF-8 form.
    PyErr_Clear();
    py::object bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(o, "utf-8", "replace"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The field names of the named tuple types met in the answer being read: a sequence of records
// is nearly always of one type. Entries hold their type, so that its address cannot pass to
// another type meanwhile; names are shared, so that reading a nested record of another type
// never changes the names of the record around it.
using FieldNames = std::shared_ptr<const std::vector<std::string>>;

struct FieldCache {
    std::vector<std::pair<py::object, FieldNames>> entries;
};

// Used only on the interpreter thread, and emptied by ForgetFields when each body ends, so cached
// types are held only for one answer and are let go with the GIL.
thread_local FieldCache t_fields;

// The field names when `value` is a named tuple, else null.
FieldNames named_tuple_fields(py::handle value) {
    PyObject* o = value.ptr();
    // Exact tuples and non-tuples are no named tuples; only tuple subclasses are asked for
    // _fields.
    if (!PyTuple_Check(o) || PyTuple_CheckExact(o)) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    // A linear search, fast because one answer usually holds one or two record types.
    for (const auto& [known, names] : t_fields.entries)
        if (known.ptr() == type) return names;
    static PyObject* const FIELDS = PyUnicode_InternFromString("_fields");
    py::object fields = py::reinterpret_steal<py::object>(PyObject_GetAttr(type, FIELDS));
    // A tuple subclass without _fields is treated as a plain sequence; its AttributeError is
    // cleared so it does not leak into later calls.
    if (!fields) {
        PyErr_Clear();
        return nullptr;
    }
    // A _fields that exists but is not a tuple of strings is a bad answer, not a plain tuple.
    if (!PyTuple_Check(fields.ptr())) throw BadAnswer("a named tuple whose _fields is no tuple");
    auto names = std::make_shared<std::vector<std::string>>();
    for (py::handle name : py::reinterpret_borrow<py::tuple>(fields)) {
        if (!PyUnicode_Check(name.ptr()))
            throw BadAnswer("a record with a field name of type " + type_name(name));
        names->push_back(text_of(name.ptr()));
    }
    // Cached only after every name has been read, so a type that fails is asked again next time.
    t_fields.entries.emplace_back(py::reinterpret_borrow<py::object>(type), names);
    return names;
}

bool is_named_tuple(py::handle value) {
    return named_tuple_fields(value) != nullptr;
}

// Named tuples come first because they are also tuples; a dict or any object with _asdict() counts
// as a record too.
bool is_record(py::handle value) {
    return is_named_tuple(value) || PyDict_Check(value.ptr()) || py::hasattr(value, "_asdict");
}

Json to_json(py::handle value, int depth);

// A record (named tuple, or anything with _asdict(), or a dict) as an object in its own field
// order. Field names are unique in each of those, so members are appended without a search.
Json record_to_json(py::handle value, int depth) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    if (const FieldNames names = named_tuple_fields(value)) {
        // Only paired items are read: a type with 5 names whose instance holds 4 items gives 4
        // members, and extra items beyond the names are dropped.
        const auto n =
            std::min(names->size(), static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr())));
        members.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            Json item =
                to_json(PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i)), depth + 1);
            members.emplace_back((*names)[i], std::move(item));
        }
        return out;
    }
    // A dict is read as it is; anything else is asked for _asdict(), which must give a dict or a
    // dict subclass.
    py::object dict = PyDict_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                : value.attr("_asdict")();
    if (!PyDict_Check(dict.ptr()))
        throw BadAnswer("a record whose _asdict() gave " + type_name(dict));
    members.reserve(static_cast<std::size_t>(PyDict_Size(dict.ptr())));
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    // PyDict_Next walks the dict in insertion order, which keeps the record's own field order.
    // Every key must be a str.
    while (PyDict_Next(dict.ptr(), &pos, &key, &item)) {
        if (!PyUnicode_Check(key))
            throw BadAnswer("a record with a field name of type " + type_name(key));
        members.emplace_back(text_of(key), to_json(item, depth + 1));
    }
    return out;
}

Json to_json(py::handle value, int depth) {
    // The top value has depth 0 and each nesting adds 1, so up to 17 levels are read; a value at
    // depth 17 fails.
    if (depth > MAX_DEPTH)
        throw BadAnswer("a value nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
    PyObject* o = value.ptr();
    if (o == Py_None) return nullptr;
    // Checked before integers because Python's bool is a subclass of int; True would otherwise
    // become 1.
    if (PyBool_Check(o)) return o == Py_True;
    if (PyLong_Check(o)) {
        int overflow = 0;
        // -1 is also a valid value, so it counts as a failure only when Python reports an error.
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            return static_cast<std::int64_t>(v);
        }
        // Values from 2^63 to 2^64-1 are kept as unsigned: 2^63 becomes uint64
        // 9223372036854775808. 2^64 and any negative overflow fail.
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
            PyErr_Clear();
        }
        throw BadAnswer("an integer beyond 64 bits");
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_Check(o)) return text_of(o);
    // Records come before sequences, so a named tuple becomes an object with its field names
    // rather than an array.
    if (is_record(value)) return record_to_json(value, depth);
    if (PyTuple_Check(o) || PyList_Check(o)) {
        Json out = Json::array();
        py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
        for (py::handle item : seq) out.push_back(to_json(item, depth + 1));
        return out;
    }
    // Anything else, such as bytes, sets or arbitrary objects, is a bad answer rather than being
    // guessed at.
    throw BadAnswer("a value of type " + type_name(value));
}

// ---- JSON to Python --------------------------------------------------------------------------

py::object to_python(const Json& value) {
    // The reverse of to_json for request values: objects become dicts in the Json object's
    // iteration order, and integers keep their signedness.
    switch (value.type()) {
        case Json::value_t::null:
            return py::none();
        case Json::value_t::boolean:
            return py::bool_(value.get<bool>());
        case Json::value_t::number_integer:
            return py::int_(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return py::int_(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return py::float_(value.get<double>());
        case Json::value_t::string:
            return py::str(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            py::list out;
            for (const auto& item : value) out.append(to_python(item));
            return out;
        }
        case Json::value_t::object: {
            py::dict out;
            for (const auto& [key, item] : value.items()) out[py::str(key)] = to_python(item);
            return out;
        }
        // The remaining Json kinds have no Python counterpart here and become None.
        default:
            return py::none();
    }
}

// ---- The package's answers -------------------------------------------------------------------

// What each kind of answer must be; None is the package's failure answer (std::nullopt).
std::optional<Json> record_answer(py::handle answer) {
    // None is the package's way of saying the call failed; the caller then reads last_error for
    // the reason.
    if (answer.is_none()) return std::nullopt;
    if (!is_record(answer)) throw BadAnswer(type_name(answer) + ", expected a record or None");
    return record_to_json(answer, 0);
}

std::optional<std::vector<Json>> records_answer(py::handle answer) {
    if (answer.is_none()) return std::nullopt;
    if (!PyTuple_Check(answer.ptr()) && !PyList_Check(answer.ptr()))
        throw BadAnswer(type_name(answer) + ", expected a sequence of records or None");
    // A named tuple passes the tuple check, but it is one record, and reading its fields as
    // records would be wrong, so it is refused here.
    if (is_named_tuple(answer))
        throw BadAnswer("one record, expected a sequence of records or None");
    std::vector<Json> out;
    out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(answer.ptr())));
    // Each item must be a record: an answer such as (record, 5) fails at the 5 with a bad_answer
    // naming int.
    for (py::handle item : py::reinterpret_borrow<py::sequence>(answer)) {
        if (!is_record(item))
            throw BadAnswer("a sequence holding " + type_name(item) + ", expected records");
        out.push_back(record_to_json(item, 0));
    }
    return out;
}

bool flag_answer(py::handle answer) {
    // Only the True and False singletons are accepted; 1, 0 or None are bad answers.
    if (!PyBool_Check(answer.ptr())) throw BadAnswer(type_name(answer) + ", expected True or False");
    return answer.ptr() == Py_True;
}

std::string describe(py::error_already_set& e) {
    // Gives "ValueError: bad volume", or just "ValueError" when the message is empty. The result
    // is cut to 300 bytes.
    std::string type = "Exception";
    std::string message;
    // Reading the exception's name or text may itself raise; that failure is cleared and replaced
    // by a fixed text.
    try {
        type = py::str(e.type().attr("__name__"));
        message = py::str(e.value());
    } catch (...) {
        PyErr_Clear();
        message = "(the exception has no readable text)";
    }
    return cut(message.empty() ? type : type + ": " + message);
}

// The constants whose values the system and the package must agree on, and where they occur.
struct Constant {
    const char* name;
    int ours;
    // When true, a package without the name fails the import. When false, the value is simply
    // unmapped and passes through the translation unchanged.
    bool required;
};

const Constant REQUEST_ACTION[] = {{"TRADE_ACTION_DEAL", TRADE_ACTION_DEAL, true},
                                   {"TRADE_ACTION_SLTP", TRADE_ACTION_SLTP, true}};
const Constant REQUEST_TYPE[] = {{"ORDER_TYPE_BUY", ORDER_TYPE_BUY, true},
                                 {"ORDER_TYPE_SELL", ORDER_TYPE_SELL, true}};
const Constant REQUEST_TIME[] = {{"ORDER_TIME_GTC", ORDER_TIME_GTC, true}};
const Constant REQUEST_FILLING[] = {{"ORDER_FILLING_FOK", ORDER_FILLING_FOK, true},
                                    {"ORDER_FILLING_IOC", ORDER_FILLING_IOC, true},
                                    {"ORDER_FILLING_RETURN", ORDER_FILLING_RETURN, true}};
// Only the first three result codes are required; the others are translated only when the package
// defines them.
const Constant RESULT_RETCODE[] = {
    {"TRADE_RETCODE_DONE", TRADE_RETCODE_DONE, true},
    {"TRADE_RETCODE_PLACED", TRADE_RETCODE_PLACED, true},
    {"TRADE_RETCODE_DONE_PARTIAL", TRADE_RETCODE_DONE_PARTIAL, true},
    {"TRADE_RETCODE_REJECT", TRADE_RETCODE_REJECT, false},
    {"TRADE_RETCODE_INVALID", TRADE_RETCODE_INVALID, false},
    {"TRADE_RETCODE_INVALID_VOLUME", TRADE_RETCODE_INVALID_VOLUME, false},
    {"TRADE_RETCODE_INVALID_PRICE", TRADE_RETCODE_INVALID_PRICE, false},
    {"TRADE_RETCODE_INVALID_FILL", TRADE_RETCODE_INVALID_FILL, false},
    {"TRADE_RETCODE_POSITION_CLOSED", TRADE_RETCODE_POSITION_CLOSED, false}};
const Constant POSITION_TYPE[] = {{"POSITION_TYPE_BUY", POSITION_TYPE_BUY, true},
                                  {"POSITION_TYPE_SELL", POSITION_TYPE_SELL, false}};

// Each name must be a callable attribute of the module, or the import fails naming the first one
// that is missing.
const char* const FUNCTIONS[] = {
    "initialize",  "shutdown",    "last_error",       "account_info",  "terminal_info",
    "positions_get", "symbols_get", "symbol_info",    "symbol_info_tick", "symbol_select",
    "order_send"};

// Pairs (ours, theirs) of one field.
using ValueMap = std::vector<std::pair<std::int64_t, std::int64_t>>;

}  // namespace

namespace detail {

// Touched only on the interpreter thread, holding the GIL.
struct PyPackage {
    py::module_ module;
    // Filled by import_package from FUNCTIONS, so every call below finds its name here once loaded
    // is true.
    std::map<std::string, py::object> functions;
    std::map<std::string, ValueMap> request_values;  // request field -> (ours, theirs)
    ValueMap retcodes;
    ValueMap position_types;
    bool loaded = false;

    // An unknown name makes map::at throw std::out_of_range, which run_on_interpreter reports as a
    // package_error.
    py::object call(const char* name) const { return functions.at(name); }

    // Drops every Python reference and must run holding the GIL. The translation maps hold only
    // integers and are kept, and loaded turns false so the next load imports again.
    void release() {
        functions.clear();
        module = py::module_();
        loaded = false;
    }
};

}  // namespace detail

namespace {

// Linear search; a value without a pair passes unchanged. With the pair (2, 5), 2 becomes 5 and 7
// stays 7.
std::int64_t to_theirs(const ValueMap& map, std::int64_t ours) {
    for (const auto& [o, t] : map)
        if (o == ours) return t;
    return ours;
}

// The reverse lookup: the first pair whose package value matches wins, and unknown package values
// pass unchanged.
std::int64_t to_ours(const ValueMap& map, std::int64_t theirs) {
    for (const auto& [o, t] : map)
        if (t == theirs) return o;
    return theirs;
}

// Imports the package and checks what the system needs of it. Throws std::runtime_error with
// the reason.
void import_package(detail::PyPackage& pkg, const PyTerminalOptions& options);

// A failed import leaves no objects behind: the package may be let go of without the GIL.
void load_package(detail::PyPackage& pkg, const PyTerminalOptions& options) {
    // On any failure the Python objects are dropped while still on the interpreter thread with the
    // GIL, and the request maps are cleared before the error is rethrown.
    try {
        import_package(pkg, options);
    } catch (...) {
        pkg.release();
        pkg.request_values.clear();
        throw;
    }
}

void import_package(detail::PyPackage& pkg, const PyTerminalOptions& options) {
    py::list path = py::module_::import("sys").attr("path");
    // Walking the paths backwards while inserting at the front keeps their given order: for [a,
    // b], b goes in first and then a, giving [a, b, ...]. Entries already present are not moved.
    for (auto it = options.search_paths.rbegin(); it != options.search_paths.rend(); ++it) {
        py::str entry(it->string());
        if (!path.contains(entry)) path.insert(0, entry);
    }
    // Searched on sys.path as it stands after the entries above were added.
    pkg.module = py::module_::import(options.module.c_str());
    for (const char* name : FUNCTIONS) {
        if (!py::hasattr(pkg.module, name) || !PyCallable_Check(pkg.module.attr(name).ptr()))
            throw std::runtime_error(options.module + " has no function " + name);
        pkg.functions[name] = pkg.module.attr(name);
    }
    auto constants = [&](const Constant* begin, const Constant* end) {
        ValueMap map;
        for (const Constant* c = begin; c != end; ++c) {
            if (!py::hasattr(pkg.module, c->name)) {
                if (c->required) throw std::runtime_error(options.module + " has no " + c->name);
                continue;
            }
            py::object value = pkg.module.attr(c->name);
            // bool is excluded because True and False pass PyLong_Check.
            if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
                throw std::runtime_error(options.module + "." + c->name + " is no integer");
            map.emplace_back(c->ours, value.cast<std::int64_t>());
        }
        return map;
    };
    pkg.request_values["action"] = constants(std::begin(REQUEST_ACTION), std::end(REQUEST_ACTION));
    pkg.request_values["type"] = constants(std::begin(REQUEST_TYPE), std::end(REQUEST_TYPE));
    pkg.request_values["type_time"] = constants(std::begin(REQUEST_TIME), std::end(REQUEST_TIME));
    pkg.request_values["type_filling"] =
        constants(std::begin(REQUEST_FILLING), std::end(REQUEST_FILLING));
    pkg.retcodes = constants(std::begin(RESULT_RETCODE), std::end(RESULT_RETCODE));
    pkg.position_types = constants(std::begin(POSITION_TYPE), std::end(POSITION_TYPE));
    // Set only after every check has passed, so a failed import leaves the package unloaded.
    pkg.loaded = true;
}

// Shared by the task body and its caller through shared_ptr, so it stays valid when the caller has
// timed out and the body finishes later.
template <typename T>
struct Slot {
    std::optional<T> value;
    std::optional<LastError> error;
};

}  // namespace

// ---- PyTerminal ------------------------------------------------------------------------------

PyTerminal::PyTerminal(PyTerminalOptions options)
    : options_(std::move(options)), package_(std::make_shared<detail::PyPackage>()) {}

PyTerminal::~PyTerminal() {
    // Without a load attempt no Python object was made, and the interpreter need not even start.
    if (!load_tried_) return;  // the package was never touched
    Interpreter& interpreter = Interpreter::instance();
    if (!interpreter.start_error().empty()) return;
    auto task = std::make_shared<Task>();
    // The lambda holds its own reference to the package, so the release can still run after this
    // object is gone.
    task->body = [package = package_] { package->release(); };
    std::string busy_with;
    // Timeout or busy: the package may still hold Python objects that can only go with the GIL. A
    // reference is leaked on purpose, so they are never destroyed on this thread.
    if (interpreter.run(task, options_.call_timeout, "releasing the package", busy_with) !=
        RunStatus::done) {
        // Its Python objects may only go with the GIL held: left for the process's end.
        new std::shared_ptr<detail::PyPackage>(package_);
    }
}

// A nullopt clears the stored error, so after a successful call last_error asks the package again.
void PyTerminal::_set_error(std::optional<LastError> error) {
    std::lock_guard lock(mutex_);
    own_error_ = std::move(error);
}

namespace {

// Runs `body(package)` on the interpreter thread within `timeout`. The answer, or nullopt
// with `error` set to why there is none.
template <typename T, typename Body>
std::optional<T> run_on_interpreter(const std::shared_ptr<detail::PyPackage>& package,
                                    const std::string& function, std::chrono::milliseconds timeout,
                                    Body body, std::optional<LastError>& error) {
    // Every call goes through the one process-wide interpreter, so PyTerminal objects share its
    // queue and its busy state.
    Interpreter& interpreter = Interpreter::instance();
    auto slot = std::make_shared<Slot<T>>();
    auto task = std::make_shared<Task>();
    // The body gets a raw Task pointer, because a shared_ptr inside the task's own body would keep
    // the task alive forever. Initialize reads abandoned through it.
    task->body = [slot, package, function, body, raw = task.get()] {
        // Its destructor empties the field cache when the body ends, even through an exception,
        // while the GIL is still held.
        struct ForgetFields {
            ~ForgetFields() { t_fields = FieldCache{}; }
        } forget;
        try {
            // An exception leaves value empty, so the caller gets nullopt together with the error
            // set below.
            slot->value = body(*package, *raw);
        } catch (py::error_already_set& e) {
            // A Python exception, including the TimeoutError raised by _interrupt, becomes
            // "package_error" with "{function} raised {type}: {message}".
            slot->error = LastError{"package_error", function + " raised " + describe(e)};
        } catch (const BadAnswer& e) {
            slot->error = LastError{"bad_answer", function + " gave " + e.what()};
        } catch (const std::exception& e) {
            slot->error = LastError{"package_error", function + " failed: " + cut(e.what())};
        }
    };
    std::string busy_with;
    // On timeout or busy, slot is never read; the body may still fill it later, unseen.
    switch (interpreter.run(task, timeout, function, busy_with)) {
        case RunStatus::done:
            break;
        case RunStatus::timeout:
            error = LastError{"timeout",
                              function + " gave no answer within " + seconds_text(timeout) + " s"};
            return std::nullopt;
        case RunStatus::busy:
            error = LastError{"busy", "an earlier " + busy_with +
                                          " that gave no answer has not come back yet"};
            return std::nullopt;
    }
    // On success slot->error is nullopt, so the caller's error is cleared as well.
    error = slot->error;
    return std::move(slot->value);
}

}  // namespace

void PyTerminal::load() {
    if (loaded_) return;
    // Marked before anything can fail, so the destructor releases whatever a partial attempt left.
    load_tried_ = true;
    Interpreter& interpreter = Interpreter::instance();
    if (!interpreter.start_error().empty())
        throw TerminalUnavailableError(interpreter.start_error());
    std::optional<LastError> error;
    // The copy goes into the task, which may outlive this call when it times out.
    auto options = options_;
    auto loaded = run_on_interpreter<bool>(
        package_, "import " + options_.module, options_.call_timeout,
        [options](detail::PyPackage& pkg, Task&) {
            // An earlier load whose caller timed out may have finished importing since then; the
            // package is not imported twice.
            if (!pkg.loaded) load_package(pkg, options);
            return true;
        },
        error);
    if (!loaded) {
        // "import pkg raised ModuleNotFoundError: No module named 'pkg'" becomes
        // "ModuleNotFoundError: No module named 'pkg'". Timeout and busy texts keep their wording.
        std::string why = error ? error->text : "import " + options_.module + " failed";
        // "ModuleNotFoundError: ..." reads better without "import X raised ".
        for (const std::string& prefix :
             {"import " + options_.module + " raised ", "import " + options_.module + " failed: "})
            if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
        throw TerminalUnavailableError(why);
    }
    // Set only on success, so a failed load is tried again on the next call.
    loaded_ = true;
}

bool PyTerminal::initialize(const std::optional<std::string>& path) {
    load();
    std::optional<LastError> error;
    auto ok = run_on_interpreter<bool>(
        package_, "initialize", options_.initialize_timeout,
        [path](detail::PyPackage& pkg, Task& task) {
            // An absent or empty path calls initialize with no argument, letting the package
            // choose its default terminal.
            py::object answer = path && !path->empty() ? pkg.call("initialize")(py::str(*path))
                                                       : pkg.call("initialize")();
            // A time-out gives false too, through value_or below, while own_error_ tells why.
            bool attached = flag_answer(answer);
            // The caller was told it failed: do not stay attached behind its back.
            if (attached && task.abandoned) pkg.call("shutdown")();
            return attached;
        },
        error);
    _set_error(error);
    return ok.value_or(false);
}

void PyTerminal::shutdown() {
    try {
        load();
    } catch (const TerminalUnavailableError&) {
        return;  // nothing was attached
    }
    std::optional<LastError> error;
    // The package's answer is ignored; only a failure to make the call is recorded.
    run_on_interpreter<bool>(
        package_, "shutdown", options_.call_timeout,
        [](detail::PyPackage& pkg, Task&) {
            pkg.call("shutdown")();
            return true;
        },
        error);
    _set_error(error);
}

LastError PyTerminal::last_error() {
    {
        std::lock_guard lock(mutex_);
        // The last call's own failure (timeout, busy, bad_answer, package_error) is reported in
        // place of asking the package, since the package knows nothing of it.
        if (own_error_) return *own_error_;
    }
    load();
    std::optional<LastError> error;
    auto pair = run_on_interpreter<LastError>(
        package_, "last_error", options_.call_timeout,
        [](detail::PyPackage& pkg, Task&) {
            py::object answer = pkg.call("last_error")();
            // The answer must be a tuple or list of exactly two items: an integer code that is not
            // a bool, and a str.
            if ((!PyTuple_Check(answer.ptr()) && !PyList_Check(answer.ptr())) ||
                PySequence_Fast_GET_SIZE(answer.ptr()) != 2)
                throw BadAnswer(type_name(answer) + ", expected a pair (code, text)");
            py::sequence seq = py::reinterpret_borrow<py::sequence>(answer);
            py::object code = seq[0];
            py::object text = seq[1];
            if (!PyLong_Check(code.ptr()) || PyBool_Check(code.ptr()) ||
                !PyUnicode_Check(text.ptr()))
                throw BadAnswer("(" + type_name(code) + ", " + type_name(text) +
                                "), expected a pair (integer code, text)");
            // The code is kept as a JSON integer through to_json, and the text is cut to 300
            // bytes.
            return LastError{to_json(code, 0), cut(text_of(text.ptr()))};
        },
        error);
    // A failure of last_error itself is thrown rather than stored, and own_error_ is left as it
    // was.
    if (!pair) throw RuntimeError(error ? error->text : "last_error failed");
    return *pair;
}

std::optional<Json> PyTerminal::account_info() {
    load();
    std::optional<LastError> error;
    auto r = run_on_interpreter<std::optional<Json>>(
        package_, "account_info", options_.call_timeout,
        [](detail::PyPackage& pkg, Task&) { return record_answer(pkg.call("account_info")()); },
        error);
    _set_error(error);
    // nullopt both when the package answered None and when the call failed; only the latter sets
    // own_error_.
    return r ? *r : std::nullopt;
}

std::optional<Json> PyTerminal::terminal_info() {
    load();
    std::optional<LastError> error;
    auto r = run_on_interpreter<std::optional<Json>>(
        package_, "terminal_info", options_.call_timeout,
        [](detail::PyPackage& pkg, Task&) { return record_answer(pkg.call("terminal_info")()); },
        error);
    _set_error(error);
    return r ? *r : std::nullopt;
}

namespace {

// Integer "type" members are turned from package values into the system's values; other members,
// and a non-integer type, are left as they are.
std::optional<std::vector<Json>> positions_answer(const detail::PyPackage& pkg, py::handle answer) {
    auto positions = records_answer(answer);
    if (!positions) return positions;
    for (Json& p : *positions) {
        auto it = p.find("type");
        if (it != p.end() && it->is_number_integer())
            *it = to_ours(pkg.position_types, it->get<std::int64_t>());
    }
    return positions;
}

}  // namespace

std::optional<std::vector<Json>> PyTerminal::positions_get() {
    load();
    std::optional<LastError> error;
    auto r = run_on_interpreter<std::optional<std::vector<Json>>>(
        package_, "positions_get", options_.call_timeout,
        [](detail::PyPackage& pkg, Task&) {
            return positions_answer(pkg, pkg.call("positions_get")());
        },
        error);
    _set_error(error);
    return r ? std::move(*r) : std::nullopt;
}

std::optional<std::vector<Json>> PyTerminal::positions_get(std::int64_t ticket) {
    load();
    std::optional<LastError> error;
    auto r = run_on_interpreter<std::optional<std::vector<Json>>>(
        package_, "positions_get", options_.call_timeout,
        [ticket](detail::PyPackage& pkg, Task&) {
            // The ticket is passed as the keyword argument ticket; an unknown ticket gives
            // whatever sequence or None the package answers.
            return positions_answer(pkg, pkg.call("positions_get")(py::arg("ticket") = ticket));
        },
        error);
    _set_error(error);
    return r ? std::move(*r) : std::nullopt;
}

std::optional<Json> PyTerminal::symbol_info(const std::string& symbol) {
    load();
    std::optional<LastError> error;
    auto r = run_on_interpreter<std::optional<Json>>(
        package_, "symbol_info", options_.call_timeout,
        [symbol](detail::PyPackage& pkg, Task&) {
            return record_answer(pkg.call("symbol_info")(py::str(symbol)));
        },
        error);
    _set_error(error);
    return r ? *r : std::nullopt;
}

bool PyTerminal::symbol_select(const std::string& symbol, bool enable) {
    load();
    std::optional<LastError> error;
    auto r = run_on_interpreter<bool>(
        package_, "symbol_select", options_.call_timeout,
        [symbol, enable](detail::PyPackage& pkg, Task&) {
            return flag_answer(pkg.call("symbol_select")(py::str(symbol), py::bool_(enable)));
        },
        error);
    _set_error(error);
    // false both when the package refuses and when the call fails; own_error_ tells them apart.
    return r.value_or(false);
}

std::optional<Json> PyTerminal::symbol_info_tick(const std::string& symbol) {
    load();
    std::optional<LastError> error;
    auto r = run_on_interpreter<std::optional<Json>>(
        package_, "symbol_info_tick", options_.call_timeout,
        [symbol](detail::PyPackage& pkg, Task&) {
            return record_answer(pkg.call("symbol_info_tick")(py::str(symbol)));
        },
        error);
    _set_error(error);
    return r ? *r : std::nullopt;
}

std::optional<std::vector<Json>> PyTerminal::symbols_get() {
    load();
    std::optional<LastError> error;
    auto r = run_on_interpreter<std::optional<std::vector<Json>>>(
        package_, "symbols_get", options_.call_timeout,
        [](detail::PyPackage& pkg, Task&) { return records_answer(pkg.call("symbols_get")()); },
        error);
    _set_error(error);
    return r ? std::move(*r) : std::nullopt;
}

std::optional<OrderResult> PyTerminal::order_send(const Json& request) {
    load();
    std::optional<LastError> error;
    auto r = run_on_interpreter<std::optional<OrderResult>>(
        package_, "order_send", options_.call_timeout,
        [request](detail::PyPackage& pkg, Task&) -> std::optional<OrderResult> {
            // A copy, so the caller's request keeps the system's values.
            Json theirs = request;
            if (theirs.is_object()) {
                // Only the fields action, type, type_time and type_filling are translated, and
                // only when they hold integers. Every other field goes to the package as given.
                for (const auto& [field, map] : pkg.request_values) {
                    auto it = theirs.find(field);
                    if (it != theirs.end() && it->is_number_integer())
                        *it = to_theirs(map, it->get<std::int64_t>());
                }
            }
            // None from order_send means the request was not sent; the caller reads last_error for
            // the reason.
            auto answer = record_answer(pkg.call("order_send")(to_python(theirs)));
            if (!answer) return std::nullopt;
            const Json& a = *answer;
            // retcode, order and deal must each be integers, or the whole answer is a bad_answer.
            auto integer = [&](const char* field) {
                const Json& v = detail::member(a, field);
                if (!v.is_number_integer())
                    throw BadAnswer(std::string("a result whose \"") + field +
                                    "\" is no integer");
                return v.get<std::int64_t>();
            };
            OrderResult result;
            // Turned back into the system's code, so callers compare it with TRADE_RETCODE_DONE
            // and the other codes as the system defines them.
            result.retcode = to_ours(pkg.retcodes, integer("retcode"));
            result.order = integer("order");
            result.deal = integer("deal");
            const Json& comment = detail::member(a, "comment");
            if (!comment.is_string()) throw BadAnswer("a result whose \"comment\" is no text");
            result.comment = cut(comment.get<std::string>());
            // A volume or price that to_double cannot read becomes 0.0 instead of failing the
            // result.
            result.volume = detail::to_double(detail::member(a, "volume")).value_or(0.0);
            result.price = detail::to_double(detail::member(a, "price")).value_or(0.0);
            return result;
        },
        error);
    _set_error(error);
    return r ? std::move(*r) : std::nullopt;
}

}  // namespace kestrune
