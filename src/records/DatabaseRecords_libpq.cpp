/*
 * Joins the general record-database interface to the PostgreSQL classes. For writing,
 * OpenDatabaseRecords wraps a DatabaseRecordSink in an object whose destructor drains the spool
 * and reports what is left. For reading, ReadDatabaseRecords opens a connection of its own and
 * does not touch the spool.
 */
#include "records/DatabaseRecords.h"

#include "records/DatabaseConnInfo.h"
#include "records/DatabaseRecordSink.h"
#include "records/RecordDatabase.h"

namespace tamberlow::records {
namespace {

class LinuxDatabaseRecords final : public DatabaseRecordDestination {
public:
    LinuxDatabaseRecords(records::DatabaseSinkOptions options,
                         std::function<void(const std::string&)> say)
        : m_sink(std::move(options)), m_say(std::move(say)) {}
    ~LinuxDatabaseRecords() override {
        // Close joins the forwarder while both members still exist, so its notices have ended
        // before this last message. The count and the note are read afterwards because Close is
        // what settles them.
        if (!m_sink.Close(std::chrono::seconds(3))) {
            const std::size_t waiting = m_sink.WaitingCount();
            const std::string note = m_sink.Status().closeNote;
            m_say(std::to_string(waiting) + (waiting == 1 ? " record waits" : " records wait") +
                  " in " + m_sink.SpoolPath() + " for " + m_sink.ShownUri() +
                  (note.empty() ? "" : " (" + note + ")") +
                  "; the next run with this spool sends " + (waiting == 1 ? "it" : "them"));
        }
    }
    bool Start(std::string& error) {
        std::string notice;
        if (!m_sink.Start(error, notice, std::chrono::seconds(3))) {
            return false;
        }
        if (!notice.empty()) {
            m_say(notice);
        }
        return true;
    }
    records::RecordSink& Sink() override { return m_sink; }
    const std::string& SpoolPath() const override { return m_sink.SpoolPath(); }
    std::size_t WaitingCount() const override { return m_sink.WaitingCount(); }

private:
    records::DatabaseRecordSink m_sink;
    std::function<void(const std::string&)> m_say;
};

}  // namespace

const bool kHasRecordDatabase = true;

std::string ShownDatabase(const std::string& uri) {
    return records::ReadConnInfo(uri).shown;
}

std::unique_ptr<DatabaseRecordDestination> OpenDatabaseRecords(
    const std::string& uri, const std::string& spoolPath,
    std::function<void(const std::string&)> say, std::string& error) {
    records::DatabaseSinkOptions options;
    options.uri = uri;
    options.spoolPath = spoolPath;
    // The sink calls this copy on the forwarder's thread, while m_say runs on the caller's, so
    // `say` must cope with calls from both.
    options.onNotice = say;
    auto destination = std::make_unique<LinuxDatabaseRecords>(std::move(options), say);
    if (!destination->Start(error)) {
        // Start fails only before its thread exists, so the destructor run here neither waits nor
        // reports anything.
        return nullptr;
    }
    return destination;
}

bool ReadDatabaseRecords(const std::string& uri, const records::RecordFilter& filter,
                         const std::function<void(records::AttemptRecord&&)>& onRecord,
                         std::string& error) {
    records::RecordDatabase database(uri, false);
    if (!database.Connect(error)) {
        error = "cannot read " + database.Shown() + ": " + error;
        return false;
    }
    const records::DatabaseQuery query{filter.sinceUnixMs, filter.imagePrefix, filter.jobLine,
                                       filter.jobRevision};
    // Rows are handed over as they arrive, so a false result can follow after onRecord has already
    // received some records.
    if (!database.ForEachRecord(query, onRecord, error)) {
        error = "cannot read " + database.Shown() + ": " + error;
        return false;
    }
    return true;
}

}  // namespace tamberlow::records
