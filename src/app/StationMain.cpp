// tamberlow-station: the station in a window, for a production line (docs/station.md).
//
//   tamberlow-station [--scan] [station options] FILE
//   tamberlow-station [--scan] [--slot LOCATION]... [--limit N] --job JOB
//   tamberlow-station --name-slots FILE     naming mode
//
// The station options are those of `tamberlow-cli station` (station/StationSetup.h). A file or
// a job that cannot run is refused in a box before any adapter is watched; the exit code is
// then the command's. Otherwise the exit code is StationRunExitCode's once the window closes.
#include <CLI/CLI.hpp>

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Version.h"
#include "app/StationSession.h"
#include "download/FilePath.h"
#include "messages/Messages.h"
#include "os/Process.h"
#include "station/ExitCode.h"
#include "station/SlotNames.h"
#include "station/StationSetup.h"
#include "ui/BoxKind.h"
#include "ui/MessageBoxes.h"
#include "ui/ProgramIcon.h"
#include "ui/QtTranslations.h"

namespace {

std::atomic<tamberlow::StationSession*> g_session{nullptr};
static_assert(std::atomic<tamberlow::StationSession*>::is_always_lock_free);

void OnStop() {
    if (tamberlow::StationSession* session = g_session.load()) {
        session->Stop();
    }
}

// Where the sample image is: beside the program in a build, in the shared data folder once
// installed.
std::string SampleFolder() {
    const std::string folder = tamberlow::os::ExecutableDirectory();
    for (const std::string& candidate :
         {folder + "/../share/tamberlow", folder + "/../../res/sample"}) {
        if (std::filesystem::is_directory(candidate)) {
            return candidate;
        }
    }
    return folder;
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace tamberlow;
    CLI::App command{
        "The station in a window: flashes FILE into each board as its adapter is "
        "plugged in, a tile per slot.",
        "tamberlow-station"};
    command.set_version_flag("--version", "tamberlow-station " TAMBERLOW_VERSION);
    command.footer(station::kStationWindowExitCodes);
    command.allow_windows_style_options(false);
    station::StationCommandOptions options;
    std::vector<std::string> records;
    bool scan = false;
    station::AddStationOptions(command, options, records);
    command.add_flag("--scan", scan,
                     "Each board needs a scanned label (a scanner types it and Enter) before "
                     "it starts; the label goes into its record");
    try {
        command.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = command.exit(error);
        return code == 0 ? 0 : tamberlow::kExitUsage;
    }
    // What is wrong with the command line is said on stderr before any window system is
    // needed (and again in a box).
    const bool choose =
        options.file.empty() && options.jobFile.empty() && options.nameSlots.empty();
    std::string wrong = choose ? std::string() : station::FinishStationOptions(options, records);
    if (!wrong.empty()) {
        std::fprintf(stderr, "tamberlow-station: %s\n", wrong.c_str());
    }
    int windowSystemArgc = 1;
    QApplication app(windowSystemArgc, argv);
    LoadQtTranslations(app);
    app.setWindowIcon(ProgramIcon());
    if (options.file.empty() && options.jobFile.empty() && options.nameSlots.empty()) {
        // Started from the menu: the job (or a flash file) is chosen once, here; the window
        // that follows cannot change it.
        const std::string_view title = StationMessage(StationText::WindowTitle);
        const QString chosen = QFileDialog::getOpenFileName(
            nullptr, QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
            QString::fromStdString(SampleFolder()),
            QStringLiteral("Station job / flash file (*.job *.hex *.txt);;All files (*)"));
        if (chosen.isEmpty()) {
            return tamberlow::kExitUsage;
        }
        station::TakeChosenFile(chosen.toStdString(), options);
    }
    if (choose) {
        wrong = station::FinishStationOptions(options, records);
        if (!wrong.empty()) {
            std::fprintf(stderr, "tamberlow-station: %s\n", wrong.c_str());
        }
    }
    if (!wrong.empty()) {
        MakeMessageBox(nullptr, BoxKind::Error, QString::fromStdString(wrong))->exec();
        return tamberlow::kExitUsage;
    }

    if (!options.nameSlots.empty()) {
        std::string error;
        // Naming mode never replaces a record file or a spool.
        if (!station::MayWriteSlotNamesFile(options.nameSlots, error)) {
            MakeMessageBox(nullptr, BoxKind::Error, QString::fromStdString(error))->exec();
            return tamberlow::kExitUsage;
        }
        const std::unique_ptr<NamingSession> naming = NamingSession::Start(options, error);
        if (!naming) {
            MakeMessageBox(nullptr, BoxKind::Error, QString::fromStdString(error))->exec();
            return tamberlow::kExitPort;
        }
        naming->Window().resize(900, 600);
        naming->Window().show();
        app.exec();
        return naming->Window().WriteError().empty() ? tamberlow::kExitWritten
                                                     : tamberlow::kExitUsage;
    }

    StationRefusal refusal;
    const std::unique_ptr<StationSession> session = StationSession::Prepare(options, scan, refusal);
    if (!session) {
        if (!refusal.said) {
            std::fprintf(stderr, "tamberlow-station: %s\n%s\n", refusal.message.c_str(),
                         refusal.detail.c_str());
        }
        const std::unique_ptr<QMessageBox> box =
            MakeMessageBox(nullptr, BoxKind::Error, QString::fromStdString(refusal.message));
        box->setInformativeText(QString::fromStdString(refusal.detail));
        box->exec();
        return refusal.exitCode;
    }
    QtStationWindow& window = session->Window();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        window.resize(screen->availableGeometry().size().boundedTo(QSize(1366, 768)));
    } else {
        window.resize(1366, 768);
    }
    window.show();
    g_session.store(session.get());
    os::InstallInterruptHandler(OnStop);
    session->Start();
    app.exec();
    os::RemoveInterruptHandler();
    g_session.store(nullptr);
    // For the benchmark (bench/station_goals.py): how often the window redrew.
    if (const char* stats = std::getenv("TAMBERLOW_STATION_STATS"); stats != nullptr) {
        if (std::FILE* out = std::fopen(stats, "w")) {
            std::fprintf(out, "refreshes %ld\nwidget_updates %ld\n", window.Refreshes(),
                         window.WidgetUpdates());
            std::fclose(out);
        }
    }
    return tamberlow::StationRunExitCode(session->Result());
}
