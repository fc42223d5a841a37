#include "FocusTest.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include "serial/ComPort.h"

namespace tamberlow {
namespace {

// The port field shows 1 after start-up when no adapter is looked for; COM1 is the board.
constexpr std::uint32_t kBoardComPort = 1;
constexpr int kPollMs = 10;
constexpr int kBoxActivationTicks = 500;  // 5 s for a box to become the active window
constexpr int kActivationWaitMs = 5000;
constexpr int kDownloadWaitMs = 15000;

const QString kOpened = QStringLiteral("통신이 열렸습니다");
const QString kWritten = QStringLiteral("Flash Writing이 완료되었습니다.");

// A flash update file of three short blocks; `image` gets the bytes the board should hold.
QString WriteImage(const QTemporaryDir& folder, QByteArray* image) {
    image->clear();
    for (const int length : {64, 64, 17}) {
        image->append(static_cast<char>(length >> 8));
        image->append(static_cast<char>(length & 0xFF));
        for (int i = 0; i < length; ++i) {
            image->append(static_cast<char>((i * 5 + length) & 0xFF));
        }
    }
    QByteArray text;
    for (const char byte : *image) {
        text += QByteArray::number(static_cast<unsigned char>(byte), 16).rightJustified(2, '0');
        text += ' ';
    }
    const QString path = folder.filePath(QStringLiteral("image.hex"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        return QString();
    }
    return path;
}

// A key as the user presses it: to the window that has the keyboard, which hands it to its
// focus widget.
bool PressKey(Qt::Key key) {
    QWindow* window = QGuiApplication::focusWindow();
    if (window == nullptr) {
        return false;
    }
    QTest::keyClick(window, key);
    return true;
}

QString NameOf(const QWidget* widget) {
    return widget != nullptr ? widget->objectName() : QStringLiteral("(none)");
}

}  // namespace

BoxAnswerer::BoxAnswerer(Dismiss how) : m_how(how) {
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::Poll);
    m_timer.start(kPollMs);
}

void BoxAnswerer::Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) {
        return;
    }
    if (box != m_waiting) {
        m_waiting = box;
        m_waitedTicks = 0;
    }
    if (!box->isActiveWindow()) {
        if (++m_waitedTicks > kBoxActivationTicks) {
            problems << QStringLiteral("never active: ") + box->text();
            box->done(QMessageBox::Ok);
        }
        return;
    }
    m_waiting = nullptr;
    texts << box->text();
    if (m_how == Dismiss::EnterKey) {
        if (!PressKey(Qt::Key_Return)) {
            problems << QStringLiteral("no window has the keyboard: ") + box->text();
            box->done(QMessageBox::Ok);
        }
    } else {
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    }
}

void FocusTest::initTestCase() {
    // On any other platform activation is immediate and the test shows nothing.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void FocusTest::init() {
    m_chooser = AnsweringChooser{};
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
    m_board = std::make_unique<VirtualBoard>();
    std::string error;
    QVERIFY2(m_board->Start(&error), error.c_str());
    SetComPortAlias(kBoardComPort, m_board->SlavePath());
}

void FocusTest::cleanup() {
    m_dialog.reset();
    CloseComPort();
    g_bComOpen = false;
    SetComPortAlias(kBoardComPort, std::string());
    m_board.reset();
    m_folder.reset();
}

void FocusTest::enterAfterConnectDownloads_data() {
    QTest::addColumn<bool>("connectByKeyboard");
    QTest::addColumn<bool>("dismissByClick");
    QTest::newRow("click 연결, Enter on the box") << false << false;
    QTest::newRow("click 연결, click 확인") << false << true;
    QTest::newRow("keyboard only") << true << false;
    QTest::newRow("Enter on 연결, click 확인") << true << true;
}

void FocusTest::enterAfterConnectDownloads() {
    QFETCH(bool, connectByKeyboard);
    QFETCH(bool, dismissByClick);

    QByteArray image;
    const QString path = WriteImage(*m_folder, &image);
    QVERIFY(!path.isEmpty());
    // Real boxes; the chooser answers by itself, so a stray "..." cannot block the test.
    m_dialog = std::make_unique<QtDialogWindow>(DialogServices{},
                                                QtWindowServices{nullptr, &m_chooser});
    m_dialog->SetText(kIdPathField, path.toStdString());
    m_dialog->show();
    // A desktop's window manager activates a new window; Xvfb has none.
    m_dialog->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_dialog.get(), kActivationWaitMs));
    QWidget* connectButton = m_dialog->GetDlgItem(kIdConnect);

    BoxAnswerer boxes(dismissByClick ? BoxAnswerer::Dismiss::ClickOk
                                     : BoxAnswerer::Dismiss::EnterKey);
    if (connectByKeyboard) {
        // Tab from 다운로드 to 연결, then Enter.
        for (int i = 0; i < 10 && QApplication::focusWidget() != connectButton; ++i) {
            QVERIFY(PressKey(Qt::Key_Tab));
        }
        QCOMPARE(NameOf(QApplication::focusWidget()), QStringLiteral("connect"));
        QVERIFY(PressKey(Qt::Key_Return));
    } else {
        QTest::mouseClick(connectButton, Qt::LeftButton);
    }
    // The box has come and gone, and the dialog has done what follows it. Now the window
    // manager gives the keyboard back to the dialog (Xvfb has none, so the test does).
    QCOMPARE(boxes.problems, QStringList{});
    QCOMPARE(boxes.texts, QStringList{kOpened});
    QVERIFY(IsComPortOpen());
    m_dialog->activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(m_dialog->isActiveWindow(), kActivationWaitMs);

    // Enter means 다운로드, whichever button the user had used before the box.
    const QString focused = NameOf(QApplication::focusWidget());
    QVERIFY(PressKey(Qt::Key_Return));
    QVERIFY2(m_dialog->Core().IsDownloading(),
             qPrintable(QStringLiteral("Enter went to \"%1\", and the port is %2")
                            .arg(focused, IsComPortOpen() ? QStringLiteral("still open")
                                                          : QStringLiteral("closed"))));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts, (QStringList{kOpened, kWritten}), kDownloadWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->Core().IsDownloading(), kDownloadWaitMs);
    const std::vector<std::uint8_t> accepted = m_board->AcceptedImage();
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(accepted.data()),
                        static_cast<qsizetype>(accepted.size())),
             image);
    QVERIFY(IsComPortOpen());
    QCOMPARE(m_chooser.calls, 0);
    QCOMPARE(boxes.problems, QStringList{});

    // Once the window manager has given the keyboard back, the focus is where the download
    // began, so the next Enter downloads again.
    m_dialog->activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(m_dialog->isActiveWindow(), kActivationWaitMs);
    QCOMPARE(NameOf(QApplication::focusWidget()), QStringLiteral("download"));
}

}  // namespace tamberlow
