/*
 * Starts the demo's virtual board on a pseudo-terminal and locates its sample image, converting
 * between the board code's std::string and Qt's strings.
 */
#include <QCoreApplication>
#include <QFile>

#include "app/DemoMode.h"
#include "board/DemoSetup.h"

namespace tamberlow {
namespace {

class PtyDemoBoard final : public DemoBoard {
public:
    explicit PtyDemoBoard(std::unique_ptr<VirtualBoard> board) : m_board(std::move(board)) {}
    std::string PortPath() const override { return m_board->SlavePath(); }

private:
    std::unique_ptr<VirtualBoard> m_board;
};

}  // namespace

std::unique_ptr<DemoBoard> LaunchDemoBoard(QString* error) {
    std::string reason;
    std::unique_ptr<VirtualBoard> board = StartDemoBoard(&reason);
    if (!board) {
        *error = QString::fromStdString(reason);
        return nullptr;
    }
    return std::make_unique<PtyDemoBoard>(std::move(board));
}

QString DemoSampleFile() {
    // The folder goes out as bytes in the file system's encoding and the result comes back the
    // same way; encodeName() and decodeName() must stay paired for non-ASCII paths to survive.
    const QByteArray programDirectory = QFile::encodeName(QCoreApplication::applicationDirPath());
    return QFile::decodeName(QByteArray::fromStdString(FindSampleImage(programDirectory.toStdString())));
}

}  // namespace tamberlow
