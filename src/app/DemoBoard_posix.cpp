#include "app/DemoMode.h"
#include "board/VirtualBoard.h"

namespace tamberlow {
namespace {

class PtyDemoBoard final : public DemoBoard {
public:
    explicit PtyDemoBoard(const BoardOptions& options) : m_board(options) {}
    bool Start(std::string* error) { return m_board.Start(error); }
    std::string PortPath() const override { return m_board.SlavePath(); }

private:
    VirtualBoard m_board;
};

}  // namespace

std::unique_ptr<DemoBoard> StartDemoBoard(QString* error) {
    BoardOptions options;
    options.paceWire = true;    // 115200 bit/s, so the progress bar can be watched
    options.writeTimeMs = 4.5;  // about one flash page write of an ATmega128
    auto board = std::make_unique<PtyDemoBoard>(options);
    std::string boardError;
    if (!board->Start(&boardError)) {
        *error = QStringLiteral("the virtual board did not start: %1")
                     .arg(QString::fromStdString(boardError));
        return nullptr;
    }
    return board;
}

}  // namespace tamberlow
