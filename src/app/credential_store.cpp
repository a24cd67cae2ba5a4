#include "app/credential_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QtGlobal>

namespace kestrune {

namespace {

const char* const SERVICE = "Kestrune Master";
const char* const ENTRY = "backend_api_key";

struct JobResult {
    bool finished = false;
    bool ok = false;
    QString text;
};

// QtKeychain answers through a signal; the settings code wants a plain call, so each job runs
// in a local event loop bounded by a time-out. The job lives on the heap and deletes itself
// when it finishes, so one that outlives the time-out ends on its own later.
std::shared_ptr<JobResult> run_job(QKeychain::Job* job, int timeout_ms) {
    auto result = std::make_shared<JobResult>();
    QEventLoop loop;
    QPointer<QEventLoop> loop_guard(&loop);
    QObject::connect(job, &QKeychain::Job::finished, job, [result, loop_guard](QKeychain::Job* j) {
        result->finished = true;
        result->ok = j->error() == QKeychain::NoError;
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j)) result->text = read->textData();
        if (loop_guard) loop_guard->quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    job->setAutoDelete(true);
    job->start();
    if (!result->finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    return result;
}

class SystemCredentialStore : public CredentialStore {
public:
    explicit SystemCredentialStore(int timeout_ms) : timeout_ms_(timeout_ms) {}

    std::optional<std::string> read() override {
        try {
            auto* job = new QKeychain::ReadPasswordJob(SERVICE);
            job->setKey(ENTRY);
            auto r = run_job(job, timeout_ms_);
            if (!r->finished || !r->ok) return std::nullopt;
            return r->text.toStdString();
        } catch (...) {
            return std::nullopt;
        }
    }

    bool write(const std::string& key) override {
        try {
            auto* job = new QKeychain::WritePasswordJob(SERVICE);
            job->setKey(ENTRY);
            job->setTextData(QString::fromStdString(key));
            auto r = run_job(job, timeout_ms_);
            return r->finished && r->ok;
        } catch (...) {
            return false;
        }
    }

private:
    int timeout_ms_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store(int timeout_ms) {
    if (qEnvironmentVariable("KESTRUNE_CREDENTIAL_STORE") == QLatin1String("off")) {
        auto off = std::make_unique<MemoryCredentialStore>();
        off->refuse_writes = true;
        return off;
    }
    return std::make_unique<SystemCredentialStore>(timeout_ms);
}

}  // namespace kestrune
