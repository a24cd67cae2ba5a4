#include "core/metrics_client.h"
#include "support/closed_port.h"
#include "support/env.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#ifdef _WIN32
#include "support/loopback_http.h"
namespace httplib = kestrune::testing::http;
#else
#include <httplib.h>
#endif
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

// A real HTTP server on loopback; handlers are set by each test before start().
class Backend {
public:
    explicit Backend(httplib::Server* server = nullptr) : srv_(server ? server : &own_) {}
    ~Backend() { stop(); }
    httplib::Server& srv() { return *srv_; }
    void start() {
        port_ = srv_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_->listen_after_bind(); });
        // bind_to_any_port listens already: connections wait in the backlog until the loop runs.
    }
    void stop() {
        srv_->stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    httplib::Server own_;
    httplib::Server* srv_;
    int port_ = 0;
    std::thread thread_;
};

MetricsConfig config(const std::string& url, const std::string& endpoint = "/hub/metrics/ingest") {
    MetricsConfig c;
    c.url = url;
    c.endpoint = endpoint;
    return c;
}

// Answers one request with 200 "{}" and returns the request's bytes up to its blank line.
class RawCapture {
public:
    RawCapture() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            asio::ip::tcp::socket s = acceptor_.accept();
            asio::error_code ec;
            asio::read_until(s, asio::dynamic_buffer(head_), "\r\n\r\n", ec);
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
            asio::write(s, asio::buffer(reply), ec);
        });
    }
    ~RawCapture() {
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::string head() {
        thread_.join();
        return head_;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::string head_;
    std::thread thread_;
};

// A logger whose lines the test can read.
struct CapturedLog {
    std::ostringstream out;
    Logger log;
    CapturedLog() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern("%l | %v");
        log = std::make_shared<spdlog::logger>("metrics-test", sink);
        log->set_level(spdlog::level::info);
    }
    std::string text() {
        log->flush();
        return out.str();
    }
};

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

TEST(MetricsUrl, JoinsWithExactlyOneSlash) {
    struct Case {
        const char* url;
        const char* endpoint;
        const char* want;
    };
    const Case cases[] = {
        {"http://h", "/hub/metrics/ingest", "http://h/hub/metrics/ingest"},
        {"http://h/", "/e", "http://h/e"},
        {"http://h///", "e", "http://h/e"},
        {"http://h/api", "e", "http://h/api/e"},
        {"http://h/", "", "http://h/"},
        {"http://h", "", "http://h/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " + " + c.endpoint);
        EXPECT_EQ(_metrics_full_url(c.url, c.endpoint), c.want);
    }
}

TEST(MetricsUrl, PasswordMaskedForLogs) {
    EXPECT_EQ(mask_url_password("https://user:secret@host:8443/x"), "https://user:***@host:8443/x");
    EXPECT_EQ(mask_url_password("https://user@host/"), "https://user@host/");
    EXPECT_EQ(mask_url_password("http://host/a@b"), "http://host/a@b");
    EXPECT_EQ(mask_url_password("http://host"), "http://host");
}

TEST(CleanHeaderValue, OneTrimmedLine) {
    EXPECT_EQ(_clean_header_value(std::nullopt), "");
    EXPECT_EQ(_clean_header_value(std::string("  abc \r\n  def\t\tg \f")), "abc def g");
    EXPECT_EQ(_clean_header_value(std::string("a\xC2\xA0\xE2\x80\x83" "b")), "a b");  // no-break and em spaces
    EXPECT_EQ(_clean_header_value(std::string("   ")), "");
}

TEST(RequestJson, HeadersAndBodyBytes) {
    Backend b;
    httplib::Headers seen;
    std::string body, method;
    b.srv().Post("/in", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req.headers;
        body = req.body;
        method = req.method;
        res.set_content("{\"ok\":true}", "application/json");
    });
    b.start();
    Json snap = Json::object();
    snap["mt5_login"] = 501;
    snap["name"] = "Jos\xC3\xA9";
    snap["balance"] = 10000.0;
    snap["list"] = Json::array({1, 2.5});
    const auto [status, obj] = _request_json("post", b.url() + "/in", " key \n  two ", 2.5, &snap);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(obj, Json({{"ok", true}}));
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(body, "{\"mt5_login\": 501, \"name\": \"Jos\xC3\xA9\", \"balance\": 10000.0, \"list\": [1, 2.5]}");
    EXPECT_EQ(seen.find("Content-Type")->second, "application/json");
    EXPECT_EQ(seen.find("User-Agent")->second, "kestrune/metrics");
    EXPECT_EQ(seen.find("X-Account-Key")->second, "key two");

    // No key, no header; a key of blanks sends the header empty.
    _request_json("POST", b.url() + "/in", "", 2.5, &snap);
    EXPECT_EQ(seen.count("X-Account-Key"), 0u);
    RawCapture raw;
    EXPECT_EQ(_request_json("GET", raw.url() + "/health", "   ", 2.5).first, 200);
    const std::string head = raw.head();
    // The header with an empty value (a blank after the colon changes nothing in HTTP, and
    // WinHTTP writes one).
    EXPECT_TRUE(head.find("\r\nX-Account-Key:\r\n") != std::string::npos ||
                head.find("\r\nX-Account-Key: \r\n") != std::string::npos)
        << head;
    EXPECT_EQ(head.rfind("GET /health HTTP/1.1\r\n", 0), 0u) << head;
}

TEST(RequestJson, AnswersBecomeObjects) {
    Backend b;
    auto answer = [&](const char* path, int status, std::string body) {
        b.srv().Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            if (!body.empty()) res.set_content(body, "application/json");
        });
    };
    answer("/empty", 200, "");
    answer("/nocontent", 204, "");
    answer("/text", 200, "hello \xFF");
    answer("/array", 200, "[1,2]");
    answer("/null", 200, "null");
    answer("/unprocessable", 422, "{\"detail\":\"bad\"}");
    answer("/broken", 500, "<html>oops</html>");
    answer("/redirect", 302, "");
    b.start();
    struct Case {
        const char* path;
        int status;
        Json obj;
    };
    const Case cases[] = {
        {"/empty", 200, Json::object()},
        {"/nocontent", 204, Json::object()},
        {"/text", 200, Json{{"raw", "hello \xEF\xBF\xBD"}}},
        {"/array", 200, Json{{"data", Json::array({1, 2})}}},
        {"/null", 200, Json{{"data", nullptr}}},
        {"/unprocessable", 422, Json{{"detail", "bad"}}},
        {"/broken", 500, Json{{"ok", false}, {"error", "HTTP 500 Internal Server Error"}}},
        {"/redirect", 302, Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto [status, obj] = _request_json("GET", b.url() + c.path, "", 2.5);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(obj, c.obj);
    }
}

TEST(RequestJson, NoAnswerIsStatusZeroNeverAnError) {
    const kestrune::testing::ClosedPort closed;
    const std::string urls[] = {"127.0.0.1:1/x", "ftp://127.0.0.1/x", "",
                                "http://127.0.0.1:" + std::to_string(closed.port()) + "/x"};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        const auto [status, obj] = _request_json("GET", url, "", 1.0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(obj["ok"], false);
        EXPECT_TRUE(obj["error"].is_string());
        EXPECT_FALSE(obj["error"].get<std::string>().empty());
    }
}

TEST(RequestJson, SilentBackendTimesOut) {
    Backend b;
    b.srv().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        res.set_content("{}", "application/json");
    });
    b.start();
    const auto [status, obj] = _request_json("GET", b.url() + "/slow", "", 0.3);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(obj["error"], "timed out");
}

TEST(RequestJson, SelfSignedCertificateRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "no TLS test server in the Windows build (no OpenSSL for it here)";
#else
    const fs::path dir = fs::temp_directory_path() / ("kestrune-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                            key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    std::atomic<int> hits{0};
    tls.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("{}", "application/json");
    });
    Backend b(&tls);
    b.start();
    const auto [status, obj] = _request_json("GET", b.url("https") + "/health", "", 2.0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(obj["ok"], false);
    EXPECT_EQ(hits.load(), 0);
    b.stop();
    fs::remove_all(dir);
#endif
}

TEST(Healthcheck, HealthThenRootFirstAnswerWins) {
    Backend b;
    std::vector<std::string> paths;
    std::mutex m;
    b.srv().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(m);
        paths.push_back(req.path);
        res.status = 404;
    });
    b.start();
    MetricsConfig cfg;
    cfg.url = b.url() + "//";
    const auto [status, obj] = healthcheck(cfg);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(paths, std::vector<std::string>{"/health"});

    const kestrune::testing::ClosedPort closed;
    cfg.url = "http://127.0.0.1:" + std::to_string(closed.port());
    cfg.timeout_s = 1.0;
    const auto [s2, o2] = healthcheck(cfg);
    EXPECT_EQ(s2, 0);
    EXPECT_EQ(o2, Json({{"ok", false}, {"error", "no response"}}));
}

// ---- the sender ----------------------------------------------------------------------

class Sender : public ::testing::Test {
protected:
    CapturedLog cap;
    std::mutex m;
    std::vector<double> pauses;
    std::vector<Json> posted;
    std::vector<int> answers;  // statuses to answer, in order; 200 once exhausted

    MetricsClient::Options options() {
        MetricsClient::Options o;
        o.wake_poll_s = 0.01;
        o.sleep = [this](double s) {
            std::lock_guard lk(m);
            pauses.push_back(s);
        };
        o.post = [this](const MetricsConfig&, const Json& body) -> HttpResult {
            std::lock_guard lk(m);
            posted.push_back(body);
            const int status = answers.empty() ? 200 : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            if (status == 0) return {0, Json{{"ok", false}, {"error", "connection refused"}}};
            return {status, Json{{"detail", "x"}}};
        };
        return o;
    }
    std::size_t posted_count() {
        std::lock_guard lk(m);
        return posted.size();
    }
    static Json snap(int n) { return Json{{"mt5_login", 501}, {"mt5_server", "Demo-1"}, {"n", n}}; }
};

TEST_F(Sender, FailedSnapshotRetriedFirstWithGrowingPauses) {
    answers = {422, 0, 0, 0, 0, 0};  // six failures, then success
    MetricsClient c(config("http://backend", "/in"), cap.log, options());
    c.enqueue_metricsin(snap(1));
    c.enqueue_metricsin(snap(2));
    c.start();
    ASSERT_TRUE(wait_until([&] { return posted_count() >= 8; }));
    c.stop();
    std::lock_guard lk(m);
    std::vector<int> order;
    for (const auto& p : posted) order.push_back(p["n"].get<int>());
    EXPECT_EQ(order, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 2}));
    ASSERT_EQ(pauses.size(), 6u);
    const double want[] = {0.5, 0.9, 1.62, 2.916, 5.0, 5.0};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(pauses[i], want[i], 1e-9) << i;
    const std::string log = cap.text();
    EXPECT_NE(log.find("warning | METRICS -> failed status=422 err=null (will retry)"), std::string::npos) << log;
    EXPECT_NE(log.find("METRICS -> failed status=0 err=connection refused (will retry)"), std::string::npos);
    EXPECT_NE(log.find("info | METRICS connected -> account=501@Demo-1 status=200"), std::string::npos);
}

TEST_F(Sender, BackoffFallsBackAfterSuccess) {
    answers = {0, 0, 200, 0};
    MetricsClient c(config("http://backend"), cap.log, options());
    c.start();
    for (int i = 1; i <= 2; ++i) c.enqueue_metricsin(snap(i));
    ASSERT_TRUE(wait_until([&] { return posted_count() >= 5; }));
    c.stop();
    std::lock_guard lk(m);
    ASSERT_GE(pauses.size(), 3u);
    EXPECT_DOUBLE_EQ(pauses[0], 0.5);
    EXPECT_DOUBLE_EQ(pauses[1], 0.9);
    EXPECT_DOUBLE_EQ(pauses[2], 0.5);
}

TEST_F(Sender, FullQueueDropsOldestAndSaysHowMany) {
    auto o = options();
    o.max_pending = 3;
    MetricsClient c(config("https://u:pw@backend/", "/in"), cap.log, o);
    for (int i = 1; i <= 5; ++i) c.enqueue_metricsin(snap(i));
    EXPECT_EQ(c.pending(), 3u);
    c.start();
    ASSERT_TRUE(wait_until([&] { return posted_count() == 3; }));
    c.stop();
    std::lock_guard lk(m);
    EXPECT_EQ(posted[0]["n"], 3);
    EXPECT_EQ(posted[2]["n"], 5);
    const std::string log = cap.text();
    EXPECT_NE(log.find("info | METRICS enabled -> https://u:***@backend//in"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw"), std::string::npos);
    EXPECT_NE(log.find("warning | METRICS queue full (3): dropped 2 oldest snapshot(s)"), std::string::npos);
}

TEST_F(Sender, QueuedAfterStopWaitsForTheNextStart) {
    MetricsClient c(config("http://backend"), cap.log, options());
    c.start();
    c.enqueue_metricsin(snap(1));
    ASSERT_TRUE(wait_until([&] { return posted_count() == 1; }));
    c.stop();
    ASSERT_TRUE(wait_until([&] { return !c.running(); }));
    c.enqueue_metricsin(snap(2));
    c.enqueue_metricsin(snap(3));
    EXPECT_EQ(c.pending(), 2u);
    c.start();
    ASSERT_TRUE(wait_until([&] { return posted_count() == 3; }));
    c.stop();
    std::lock_guard lk(m);
    EXPECT_EQ(posted[1]["n"], 2);
    EXPECT_EQ(posted[2]["n"], 3);
    // One "connected" line per client, however often it was started.
    const std::string log = cap.text();
    EXPECT_EQ(log.find("METRICS connected"), log.rfind("METRICS connected"));
}

TEST_F(Sender, EnqueueCopiesAndGenericEventsAreDropped) {
    MetricsClient c(config("http://backend"), cap.log, options());
    Json s = snap(1);
    c.enqueue_metricsin(s);
    s["n"] = 99;  // the caller's later change does not reach the queued copy
    c.enqueue("OPEN", Json::object(), Json::object());
    c.enqueue_metricsin(Json());  // absent: an empty object
    EXPECT_EQ(c.pending(), 2u);
    c.start();
    ASSERT_TRUE(wait_until([&] { return posted_count() == 2; }));
    c.stop();
    std::lock_guard lk(m);
    EXPECT_EQ(posted[0]["n"], 1);
    EXPECT_EQ(posted[1], Json::object());
}

TEST(MetricsEnvironment, OkLogInterval) {
    struct Case {
        const char* value;
        double want;
    };
    const Case cases[] = {{nullptr, 1800.0}, {"", 1800.0}, {"abc", 1800.0}, {" 60 ", 60.0}, {"0", 0.0}, {"2.5x", 1800.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            kestrune::testing::set_env("METRICS_OK_LOG_INTERVAL_S", c.value);
        } else {
            kestrune::testing::unset_env("METRICS_OK_LOG_INTERVAL_S");
        }
        MetricsClient client(config("http://x"), nullptr);
        EXPECT_EQ(client.ok_log_interval_s(), c.want);
    }
    kestrune::testing::unset_env("METRICS_OK_LOG_INTERVAL_S");
}

TEST(MetricsWorker, RealPostsInOrderAgainstABackend) {
    Backend b;
    std::mutex m;
    std::vector<std::string> bodies;
    int fail_first = 2;
    b.srv().Post("/hub/metrics/ingest", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(m);
        bodies.push_back(req.body);
        if (fail_first-- > 0) {
            res.status = 422;
            res.set_content("{\"detail\":\"later\"}", "application/json");
        } else {
            res.status = 204;
        }
    });
    b.start();
    MetricsClient::Options o;
    o.wake_poll_s = 0.01;
    o.sleep = [](double) {};
    CapturedLog cap;
    MetricsClient c(config(b.url() + "/"), cap.log, o);
    c.enqueue_metricsin(Json{{"n", 1}});
    c.enqueue_metricsin(Json{{"n", 2}});
    c.start();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(m);
        return bodies.size() == 4;
    }));
    c.stop();
    std::lock_guard lk(m);
    EXPECT_EQ(bodies, (std::vector<std::string>{"{\"n\": 1}", "{\"n\": 1}", "{\"n\": 1}", "{\"n\": 2}"}));
    EXPECT_NE(cap.text().find("METRICS connected -> account=(unknown) status=204"), std::string::npos);
}

}  // namespace
