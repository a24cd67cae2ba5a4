// Shared pieces of the adapter tests: a journal that keeps log lines and critical records in
// the order in which they were made, a temporary directory, and an environment setting that
// is put back afterwards.
#pragma once

#include "core/utils.h"
#include "fakes/scripted_terminal.h"
#include "mt5/mt5_adapter.h"
#include "mt5/sim_terminal.h"
#include "support/env.h"
#ifdef KESTRUNE_WITH_PYTHON
#include "mt5/py_terminal.h"
#endif

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::testing {

// What `f` threw, as text; "(no error)" when it returned.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// "INFO text", "WARNING text", "ERROR text" for log lines; "RECORD event {fields}" for
// critical records (with "exc=..." before the fields for failure records).
using Journal = std::vector<std::string>;

class JournalSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit JournalSink(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        static const char* names[] = {"TRACE", "DEBUG",    "INFO", "WARNING",
                                      "ERROR", "CRITICAL", "OFF"};
        journal_->push_back(std::string(names[msg.level]) + " " +
                            std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

  private:
    std::shared_ptr<Journal> journal_;
};

class TempDir {
  public:
    TempDir() : path_(std::filesystem::temp_directory_path() / ("kestrune-mt5-" + uuid4())) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            set_env(name, *value);
        else
            unset_env(name);
    }
    ~ScopedEnv() {
        if (old_)
            set_env(name_, *old_);
        else
            unset_env(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Installs `api` as the process's terminal, a journaling logger and critical writer; puts
// everything back at the end.
class AdapterFixture : public ::testing::Test {
  protected:
    void install(std::shared_ptr<TerminalApi> api) {
        if (!replaced_)
            previous_ = set_terminal_api(std::move(api));
        else
            set_terminal_api(std::move(api));
        replaced_ = true;
    }

    void SetUp() override {
        logger = std::make_shared<spdlog::logger>("adapter-test",
                                                  std::make_shared<JournalSink>(journal));
        logger->set_level(spdlog::level::info);
        mt5_adapter::detail::set_critical_writer(
            [j = journal](const std::string& event, const std::exception* exc, const Json& fields) {
                std::string line = "RECORD " + event;
                if (exc) line += std::string(" exc=") + exc->what();
                j->push_back(line + " " + json_dump(fields, JsonLayout::spaced));
            });
    }

    void TearDown() override {
        mt5_adapter::detail::set_critical_writer({});
        if (replaced_) set_terminal_api(previous_);
    }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    Logger logger;

  private:
    bool replaced_ = false;
    std::shared_ptr<TerminalApi> previous_;
};

// The adapter over a scripted fake terminal.
class FakeTerminalTest : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        install(fake);
    }
    std::shared_ptr<ScriptedTerminal> fake = std::make_shared<ScriptedTerminal>();
};

// The adapter over a simulated terminal attached to a state file in a temporary directory.
class SimTerminalTest : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        install(sim);
    }
    // Writes `state` as the terminal file and attaches to it.
    void attach(const Json& state) {
        sim_write_state(file, state);
        ASSERT_TRUE(mt5_adapter::connect(nullptr, file.string()));
    }
    Json file_state() const { return json_parse(read_text(file)); }

    TempDir dir;
    std::filesystem::path file = dir / "terminal.json";
    std::shared_ptr<SimTerminal> sim = std::make_shared<SimTerminal>();
};

// The terminals that the shared scenarios run against: the simulated terminal, and the real
// terminal's backend over the stand-in package in fake_package/ (which reads and writes the
// same state file).
enum class Backend { sim, python };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::sim ? "Sim" : "Python";
}

inline std::vector<Backend> all_backends() {
#ifdef KESTRUNE_WITH_PYTHON
    return {Backend::sim, Backend::python};
#else
    return {Backend::sim};
#endif
}

#ifdef KESTRUNE_WITH_PYTHON
inline PyTerminalOptions fake_package_options(std::string module = TERMINAL_PACKAGE) {
    PyTerminalOptions options;
    options.module = std::move(module);
    options.search_paths = {KESTRUNE_FAKE_PACKAGE_DIR};
    return options;
}
#endif

inline std::shared_ptr<TerminalApi> make_backend(Backend backend) {
#ifdef KESTRUNE_WITH_PYTHON
    if (backend == Backend::python) return std::make_shared<PyTerminal>(fake_package_options());
#endif
    (void)backend;
    return std::make_shared<SimTerminal>();
}

// The adapter over one backend attached to a state file in a temporary directory.
class BackendTest : public AdapterFixture, public ::testing::WithParamInterface<Backend> {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        install(terminal);
    }
    // Writes `state` as the terminal file and attaches to it.
    void attach(const Json& state) {
        sim_write_state(file, state);
        ASSERT_TRUE(mt5_adapter::connect(nullptr, file.string()))
            << last_error_text(mt5_adapter::get_last_error_safe());
    }
    Json file_state() const { return json_parse(read_text(file)); }
    bool python() const { return GetParam() == Backend::python; }

    TempDir dir;
    std::filesystem::path file = dir / "terminal.json";
    std::shared_ptr<TerminalApi> terminal = make_backend(GetParam());
};

}  // namespace kestrune::testing
