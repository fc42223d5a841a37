/*
 * Builds a station run or a naming run completely before it starts, and ends it in an order that
 * keeps its references valid. Prepare() goes through checks that each return nullptr with a filled
 * refusal, then makes the watcher, the window and the station, which work on the session's own
 * members. Start() needs a prepared session: its thread stays in Run() and passes the result to
 * the window as a queued call. The atomic m_stop is the shared signal that ends the run, set by
 * Stop() or the destructor.
 */
#include "app/StationSession.h"

#include <QMetaObject>

#include <cstring>

#include "messages/Messages.h"
#include "os/Sha256.h"
#include "station/ExitCode.h"
#include "station/StationSetup.h"

namespace tamberlow {

std::unique_ptr<StationSession> StationSession::Prepare(
    const station::StationCommandOptions& options, bool scan, StationRefusal& refusal) {
    // The constructor is private, so make_unique cannot be used. An early return destroys a
    // session whose thread never started, which the destructor allows for.
    std::unique_ptr<StationSession> session(new StationSession);
    std::string error;
    const std::optional<station::SlotNames> names = station::LoadStationSlotNames(options, error);
    if (!names) {
        refusal = {tamberlow::kExitUsage, error, "--slot-names: no board was touched"};
        return nullptr;
    }
    session->m_names = *names;

    station::FlashOptions recordOptions;
    recordOptions.file = options.file;
    recordOptions.record = options.record;
    recordOptions.recordDatabase = options.recordDatabase;
    recordOptions.operatorName = options.operatorName;
    recordOptions.expectSha256 = options.expectSha256;
    recordOptions.expectSha256From = options.expectSha256From;
    recordOptions.program = "tamberlow-station";
    // A hash this system cannot compute (no libcrypto): the box says what to install.
    if (const std::string reason = station::NoHashReason(recordOptions); !reason.empty()) {
        refusal = {tamberlow::kExitUsage, "SHA-256", reason};
        return nullptr;
    }
    // A reference into the session, not a local copy: the lambdas below read this record for as
    // long as the station runs.
    station::FlashRecord& record = session->m_record;
    if (const int refused = station::PrepareFlashRecord(recordOptions, true, record);
        refused != tamberlow::kExitWritten) {
        // A refused file has two causes here. If a hash was computed and differs from the expected
        // one, it is a mismatch; otherwise the last branch reports the file as too large.
        if (refused == tamberlow::kExitFileRefused && record.image && record.image->sha256 &&
            *record.image->sha256 != options.expectSha256) {
            refusal = {
                refused, std::string(StationMessage(StationText::HashMismatch)),
                options.file + "\nSHA-256 " + *record.image->sha256 + "\nexpected " +
                    options.expectSha256 +
                    (options.expectSha256From.empty() ? std::string()
                                                      : " (" + options.expectSha256From + ")") +
                    "\nno board was touched",
                true};
        } else if (refused == tamberlow::kExitUsage) {
            // The whole reason in the box: a window started from the menu has no terminal.
            refusal = {refused, "the record cannot be kept: no board was touched", record.refusal,
                       true};
        } else {
            const DownloadEnd end = refused == tamberlow::kExitFileRefused
                                        ? DownloadEnd::FileTooLarge
                                        : DownloadEnd::FileNotFound;
            // The preparation's own reason is used whole and marked as said. Without one, the
            // file's name takes its place and said stays false.
            refusal = {
                refused, std::string(OutcomeMessage(end)),
                record.refusal.empty() ? options.file + ": no board was touched" : record.refusal,
                !record.refusal.empty()};
        }
        return nullptr;
    }
    // The preparation can succeed without leaving an image. Reading it here means record.image
    // holds a value from now on and may be dereferenced.
    if (!record.image) {
        record.image = os::ReadHashedFile(options.file);
    }
    if (!record.image->file.opened) {
        refusal = {tamberlow::kExitFileUnopenable,
                   std::string(OutcomeMessage(DownloadEnd::FileNotFound)),
                   options.file + ": " + std::strerror(record.image->file.openError) +
                       "; no board was touched"};
        return nullptr;
    }
    // Loaded from the bytes already read, not from the path again, so a file changed meanwhile
    // cannot be flashed under the earlier hash. Written as the verdict's end means that nothing
    // speaks against the image.
    session->m_load = session->m_image.LoadFlashImage(record.image->file);
    if (const DownloadEnd refused = EndFor(session->m_image.Check(session->m_load).verdict);
        refused != DownloadEnd::Written) {
        refusal = {tamberlow::ExitCodeFor(refused), std::string(OutcomeMessage(refused)),
                   options.file +
                       ": `tamberlow-cli inspect FILE` shows why; no board was "
                       "touched"};
        return nullptr;
    }

    WatcherOptions watching;
    watching.sysfsRoot = options.sysfsRoot;
    watching.devRoot = options.devRoot;
    watching.ueventSocket = options.ueventSocket;
    session->m_watcher = MakeSystemAdapterWatcher(watching);

    station::StationOptions stationOptions;
    stationOptions.slots = options.slots;
    stationOptions.waitForNew = options.waitForNew;
    stationOptions.limit = options.limit;
    stationOptions.labels = scan;
    // The lambdas outlive this call, so they hold the object's address; a reference to the local
    // unique_ptr would dangle after the return. Moving the pointer out does not move the session.
    StationSession* self = session.get();
    if (record.run.sink != nullptr) {
        record.run.imageSize = session->m_load.size;
        stationOptions.sink = record.run.sink;
        stationOptions.makeRecord = [self](const station::Attempt& attempt) {
            return station::MakeStationRecord(self->m_record.run, attempt, self->m_names);
        };
    }
    std::function<std::size_t()> waiting;
    if (record.database) {
        waiting = [self] { return self->m_record.database->WaitingCount(); };
    }
    const station::JobFacts job{options.file, session->m_load.size,
                                record.image->sha256.value_or(std::string()), options.operatorName,
                                options.jobFile};
    // Window and station need each other. The station takes the window by reference, so the window
    // is made first and learns of the station through Attach(), before Start() can be called.
    session->m_window = std::make_unique<QtStationWindow>(
        station::StationPresenter(session->m_names), job, scan, session->m_stop, waiting);
    session->m_station = std::make_unique<station::Station>(
        session->m_image, session->m_load, session->m_clock, *session->m_watcher,
        station::OpenStationPort, stationOptions, *session->m_window);
    session->m_window->Attach(*session->m_station);
    return session;
}

void StationSession::Stop() {
    m_stop.store(true);
}

void StationSession::Start() {
    // To be called once: assigning to a thread that is still joinable ends the program.
    m_thread = std::thread([this] {
        const station::StationResult result = m_station->Run(m_stop);
        // The result is copied into the call and stored on the window's thread, so m_result needs
        // no lock. If the window is destroyed first, Qt drops the queued call and this is not
        // touched.
        QMetaObject::invokeMethod(
            m_window.get(),
            [this, result] {
                m_result = result;
                m_window->RunEnded(result);
                if (m_stop.load()) {
                    m_window->close();  // stopped from outside (SIGTERM, Ctrl-C): it ends too
                }
            },
            Qt::QueuedConnection);
    });
}

// The thread is joined before any member goes, because Run() uses the station, window, watcher,
// clock and image. It is not joinable if Start() was never called.
StationSession::~StationSession() {
    m_stop.store(true);
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::unique_ptr<NamingSession> NamingSession::Start(const station::StationCommandOptions& options,
                                                    std::string& error) {
    std::unique_ptr<NamingSession> session(new NamingSession);
    session->m_window = std::make_unique<QtNamingWindow>(options.nameSlots, 32);
    WatcherOptions watching;
    watching.sysfsRoot = options.sysfsRoot;
    watching.devRoot = options.devRoot;
    watching.ueventSocket = options.ueventSocket;
    session->m_watcher = MakeSystemAdapterWatcher(watching);
    // The window exists before watching begins, since an event may arrive at once. If the watcher
    // cannot start, the returning session still calls Stop() on it.
    QtNamingWindow* window = session->m_window.get();
    if (!session->m_watcher->Start(
            [window](const AdapterEvent& event) { window->OnAdapterEvent(event); }, error)) {
        return nullptr;
    }
    return session;
}

// Stopped while the window is still alive, because the callback holds a plain pointer to it.
NamingSession::~NamingSession() {
    if (m_watcher) {
        m_watcher->Stop();
    }
}

}  // namespace tamberlow
