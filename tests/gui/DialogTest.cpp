#include "DialogTest.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "Version.h"
#include "ui/CAboutDlg.h"
#include "serial/ComPort.h"
#include "app/DemoMode.h"
#include "ui/DialogUnits.h"
#include "ui/FlashFileTypes.h"
#include "ui/MessageBoxes.h"

namespace tamberlow {
namespace {

constexpr std::uint32_t kBoardComPort = 42;  // the COM number the virtual board answers on

// Expected entries of m_boxes.Texts(). The "plain: " or "error: " in front is part of the compared
// string, so a box of the wrong kind fails a test just as wrong words do.
const QString kPortNotOpen = QStringLiteral("plain: 통신이 열리지 않았습니다.");
const QString kOpened = QStringLiteral("plain: 통신이 열렸습니다");
const QString kOpenFailed = QStringLiteral("plain: 통신 설정에 문제가 있습니다");
const QString kPrompt = QStringLiteral("plain: 양의 정수를 입력하십시오.");
const QString kWritten = QStringLiteral("plain: Flash Writing이 완료되었습니다.");
const QString kRejected = QStringLiteral("plain: CRC 에러. 파일이 손상되었습니다.");
const QString kNoFile = QStringLiteral("plain: 에러 : 파일을 찾을 수 없습니다.");
const QString kHelpFailed = QStringLiteral("plain: 도움말을 시작하지 못했습니다.");
const QString kConfirmed = QStringLiteral("plain: 확인되었습니다");

// Only an upper bound: the waits that use it return as soon as the download has ended. It has to
// leave room for the 1.2 s board reset plus the transfer.
constexpr int kDownloadWaitMs = 20000;

// Gives the port field's text as it stood at each box, in the order the boxes came. This shows
// whether a box came before or after the field was updated: the texts "1" and "4294967295" mean
// the update fell between two boxes.
QStringList FieldsAtBoxes(const RecordingBoxes& boxes) {
    QStringList fields;
    for (const RecordedBox& box : boxes.shown) {
        fields << box.state.portField;
    }
    return fields;
}

}  // namespace

// Qt Test runs this before each test function and again before each data row, so no row sees what
// an earlier one scripted or recorded. If the check at the end fails, the test function itself is
// not run.
void DialogTest::init() {
    m_adapters = ScriptedAdapters{};
    m_boxes.shown.clear();
    // The window this pointed to was destroyed by the last cleanup. Open sets the pointer again.
    m_boxes.dialog = nullptr;
    m_chooser = AnsweringChooser{};
    m_help.requests.clear();
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
}

// Runs after each test or data row, also after a failed one. The order matters: the window goes
// first, then the port, and the board last, because the open port leads to the board.
void DialogTest::cleanup() {
    m_dialog.reset();
    CloseComPort();
    // This flag is kept apart from the port's own state, and tests compare both. Left true, it
    // would carry an open port into the next test.
    g_bComOpen = false;
    SetComPortAlias(kBoardComPort, std::string());
    SetComPortAlias(0xFFFFFFFFu, std::string());
    m_board.reset();
    m_folder.reset();
}

// Shows a new window on the scripted services and waits until it is active. Adapter scripts for
// start-up detection must be set before this call. A null help stands for a platform without a
// help engine.
bool DialogTest::Open(HelpEngine* help) {
    m_dialog = std::make_unique<QtDialogWindow>(DialogServices{&m_adapters, help},
                                                QtWindowServices{&m_boxes, &m_chooser});
    // Set before show(), so that the pointer is in place for boxes raised while the window opens.
    m_boxes.dialog = m_dialog.get();
    m_dialog->show();
    // False when the window does not become active in time. QApplication::focusWidget() gives
    // nothing without an active window, so the focus checks rely on this result.
    return QTest::qWaitForWindowActive(m_dialog.get());
}

// Starts a virtual board and lets two COM numbers lead to it: 42, which the tests connect to, and
// 4294967295, which must not reach it. On failure it logs the reason, sets no alias and returns
// false. It has to run before Connect.
bool DialogTest::StartBoard(const BoardOptions& options) {
    m_board = std::make_unique<VirtualBoard>(options);
    std::string error;
    if (!m_board->Start(&error)) {
        qWarning("virtual board: %s", error.c_str());
        return false;
    }
    SetComPortAlias(kBoardComPort, m_board->SlavePath());
    // "COM%0d" prints 4294967295 as COM-1; were it printed unsigned, it would reach the board.
    SetComPortAlias(0xFFFFFFFFu, m_board->SlavePath());
    return true;
}

// Connects through the user's own path: number into the field, click on the button. It needs a
// started board, an open window and no box recorded so far, since it accepts exactly one box, the
// one for an opened port.
bool DialogTest::Connect() {
    Edit(kIdPortField)->setText(QString::number(kBoardComPort));
    QTest::mouseClick(Button(kIdConnect), Qt::LeftButton);
    const bool opened = m_boxes.Texts() == QStringList{kOpened} && IsComPortOpen();
    // Cleared on success and failure alike, so that later comparisons list only the boxes that
    // come after connecting.
    m_boxes.shown.clear();
    return opened;
}

// Builds an image of blocks and writes it as hex text. Each block is a two-byte length, high byte
// first, then the payload, so lengths {8, 18} give blocks of 10 and 20 bytes that start with 00 08
// and 00 12. The raw bytes go to image for comparison with what the board accepted. Lengths must
// lie in 0..65535 to fit the two bytes. An empty path means the file could not be written.
QString DialogTest::WriteImage(const std::vector<int>& payloadLengths, QByteArray* image) {
    image->clear();
    QByteArray text;
    for (const int length : payloadLengths) {
        image->append(static_cast<char>(length >> 8));
        image->append(static_cast<char>(length & 0xFF));
        for (int i = 0; i < length; ++i) {
            image->append(static_cast<char>((i * 7 + length) & 0xFF));
        }
    }
    for (const char byte : *image) {
        // The cast keeps bytes from 0x80 up from turning negative where char is signed. The
        // padding turns 8 into "08", so each byte takes two digits.
        text += QByteArray::number(static_cast<unsigned char>(byte), 16).rightJustified(2, '0');
        text += ' ';
    }
    const QString path = m_folder->filePath(QStringLiteral("image.hex"));
    QFile file(path);
    // A short write counts as a failure too; otherwise a test would go on with a cut image.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        return QString();
    }
    return path;
}

// Null when the id names no control or one of another type. The callers use the result unchecked,
// so pass only ids of push buttons.
QPushButton* DialogTest::Button(int id) const {
    return qobject_cast<QPushButton*>(m_dialog->GetDlgItem(id));
}

QLineEdit* DialogTest::Edit(int id) const {
    return qobject_cast<QLineEdit*>(m_dialog->GetDlgItem(id));
}

QProgressBar* DialogTest::Progress() const {
    return qobject_cast<QProgressBar*>(m_dialog->GetDlgItem(kIdProgress));
}

// ---- template 102 -------------------------------------------------------------------------

void DialogTest::controlsOfTemplate102_data() {
    QTest::addColumn<int>("id");  // -1 for the labels
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    // Position and size as x, y, width, height in dialog units. The test turns them into pixels
    // with the base units of the dialog's font, so the rows hold for any font.
    QTest::addColumn<QRect>("dialogUnits");

    QTest::newRow("1 download") << 1 << "download"
                                << "다운로드" << QRect(209, 111, 50, 14);
    QTest::newRow("2 close") << 2 << "close"
                             << "닫기" << QRect(262, 111, 50, 14);
    QTest::newRow("port label") << -1 << "portLabel"
                                << "포트번호(COM)" << QRect(15, 19, 48, 8);
    QTest::newRow("1000 connect") << 1000 << "connect"
                                  << "연결" << QRect(184, 16, 50, 14);
    QTest::newRow("1001 disconnect") << 1001 << "disconnect"
                                     << "끊기" << QRect(245, 16, 50, 14);
    QTest::newRow("1002 browse") << 1002 << "browse"
                                 << "..." << QRect(208, 46, 26, 14);
    QTest::newRow("1008 port field") << 1008 << "portField"
                                     << "1" << QRect(66, 16, 40, 14);
    QTest::newRow("1009 path field") << 1009 << "pathField"
                                     << "" << QRect(36, 46, 168, 14);
    QTest::newRow("1010 progress") << 1010 << "progress"
                                   << "" << QRect(7, 76, 305, 14);
    QTest::newRow("1011 rescan") << 1011 << "rescan"
                                 << "재스캔" << QRect(116, 16, 39, 14);
    QTest::newRow("HEX label") << -1 << "hexLabel"
                               << "HEX" << QRect(14, 50, 14, 8);
}

void DialogTest::controlsOfTemplate102() {
    QFETCH(int, id);
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QRect, dialogUnits);
    QVERIFY(Open(&m_help));

    // Looked up by object name, since the two labels share the id -1 and cannot be found by id.
    // For the other rows the id must lead to the same widget.
    QWidget* control = m_dialog->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    if (id != -1) {
        QCOMPARE(m_dialog->GetDlgItem(id), control);
    }
    QCOMPARE(control->geometry(), MapDialogRect(dialogUnits, DialogBaseUnits(m_dialog->font())));
    QVERIFY(control->isEnabled());
    // A progress bar's text property is the percentage text it formats itself, not a caption, so
    // it is left out.
    if (qobject_cast<QProgressBar*>(control) == nullptr) {
        QCOMPARE(control->property("text").toString(), text);
    }
    // Labels and buttons show their whole text.
    if (qobject_cast<QLabel*>(control) != nullptr || qobject_cast<QPushButton*>(control)) {
        // Compares only the width of the text with the width of the control; the frame of a button
        // is not counted.
        QVERIFY2(control->fontMetrics().horizontalAdvance(text) <= control->width(),
                 qPrintable(QStringLiteral("%1 is %2 px wide, its text %3 px")
                                .arg(name)
                                .arg(control->width())
                                .arg(control->fontMetrics().horizontalAdvance(text))));
    }
}

// Checks the window as a whole: fixed size, title, system buttons, icon sizes, initial focus and
// tab order.
void DialogTest::windowOfTemplate102() {
    QVERIFY(Open(&m_help));
    const QSize base = DialogBaseUnits(m_dialog->font());
    QVERIFY(base.width() > 0 && base.height() > 0);
    const QSize client = MapDialogRect(QRect(0, 0, 319, 132), base).size();
    QCOMPARE(m_dialog->size(), client);
    // Minimum and maximum both equal to the current size mean that the user cannot resize the
    // window.
    QCOMPARE(m_dialog->minimumSize(), client);
    QCOMPARE(m_dialog->maximumSize(), client);

    QCOMPARE(m_dialog->windowTitle(), QStringLiteral("Vellistrand    Okkaro"));
    const Qt::WindowFlags flags = m_dialog->windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    const QList<QSize> iconSizes = m_dialog->windowIcon().availableSizes();
    for (const int size : {16, 24, 32, 48, 256}) {
        QVERIFY2(iconSizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
    }

    // Two separate things: the default button takes Enter from the edit fields, and the focus
    // decides where the first key press goes.
    QVERIFY(Button(kIdDownload)->isDefault());
    QCOMPARE(QApplication::focusWidget(), Button(kIdDownload));
    QCOMPARE(Progress()->minimum(), 0);
    QCOMPARE(Progress()->maximum(), 100);
    QCOMPARE(Progress()->value(), 0);

    // Tab order is template order.
    QList<int> order;
    // The focus chain is a ring, so the walk starts at the download button and stops on coming
    // back to it. The test comes after the step because start and end are the same widget.
    QWidget* widget = Button(kIdDownload);
    do {
        // Finds the id that belongs to the current widget. Widgets without one of these ids, such
        // as the labels, are passed over, and so is the progress bar 1010, which takes no Tab
        // focus and is therefore absent from the expected list.
        for (const int id : {1, 2, 1000, 1001, 1002, 1008, 1009, 1010, 1011}) {
            if (m_dialog->GetDlgItem(id) == widget && (widget->focusPolicy() & Qt::TabFocus)) {
                order << id;
            }
        }
        widget = widget->nextInFocusChain();
    } while (widget != Button(kIdDownload));
    QCOMPARE(order, (QList<int>{1, 2, 1000, 1001, 1002, 1008, 1009, 1011}));
}

// ---- data exchange ------------------------------------------------------------------------

void DialogTest::portFieldExchange_data() {
    // When read is false, the number column is not used: the test expects the old value to stay.
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("read");
    QTest::addColumn<quint32>("number");

    QTest::newRow("3abc") << "3abc" << true << 3u;
    // The sign is accepted and the value wraps into 32 unsigned bits, so -1 becomes 4294967295.
    QTest::newRow("-1") << "-1" << true << 4294967295u;
    QTest::newRow("spaces before") << "  12" << true << 12u;
    // 62 spaces and "45" make 64 characters. The cut after 63 drops the 5, which leaves 4.
    QTest::newRow("cut at 63 characters") << QString(62, u' ') + "45" << true << 4u;
    QTest::newRow("empty") << "" << false << 0u;
    QTest::newRow("letters") << "abc" << false << 0u;
    QTest::newRow("spaces only") << "   " << false << 0u;
    // Here the digit is the 64th character, so only spaces are left after the cut and no number is
    // read.
    QTest::newRow("digit beyond 63 characters") << QString(63, u' ') + "9" << false << 0u;
}

void DialogTest::portFieldExchange() {
    QFETCH(QString, field);
    QFETCH(bool, read);
    QFETCH(quint32, number);
    QVERIFY(Open(&m_help));
    // A value that no row yields, so that both a stored number and an untouched member can be told
    // apart.
    m_dialog->Core().m_nComPort = 77;
    Edit(kIdPortField)->setText(field);
    // Moves the focus away from the port field, so that finding it there later proves that the
    // failed exchange put it there.
    Button(kIdConnect)->setFocus();

    QCOMPARE(m_dialog->Core().UpdateData(true), read);

    if (read) {
        QCOMPARE(m_dialog->Core().m_nComPort, number);
        QVERIFY(m_boxes.shown.isEmpty());
        return;
    }
    // A failed exchange keeps the old number, shows one prompt, and puts the focus on the field
    // with its whole text selected, ready to be typed over. The text itself stays as entered.
    QCOMPARE(m_dialog->Core().m_nComPort, 77u);
    QCOMPARE(m_boxes.Texts(), QStringList{kPrompt});
    QCOMPARE(QApplication::focusWidget(), Edit(kIdPortField));
    QCOMPARE(Edit(kIdPortField)->selectedText(), field);
    QCOMPARE(Edit(kIdPortField)->text(), field);
}

// ---- detection ----------------------------------------------------------------------------

void DialogTest::detectionAtStartUp_data() {
    // A status of 0 means success. An adapter that cannot be opened is passed over without a box,
    // while a failure to get its number is reported.
    QTest::addColumn<int>("openStatus");
    QTest::addColumn<int>("numberStatus");
    QTest::addColumn<int>("number");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("fieldsAtBoxes");
    QTest::addColumn<QString>("field");

    QTest::newRow("no adapter") << 1 << 0 << 0 << QStringList{} << QStringList{} << "1";
    QTest::newRow("adapter on COM5") << 0 << 0 << 5 << QStringList{} << QStringList{} << "5";
    // The box comes while the field still shows 1; afterwards the -1 is stored all the same and
    // shows as 4294967295.
    QTest::newRow("number missing")
        << 0 << 0 << -1 << QStringList{"error: USB 시리얼 포트 번호를 확인할 수 없습니다"}
        << QStringList{"1"} << "4294967295";
    // A failed query leaves the field at 1, although the script holds the number 5.
    QTest::newRow("number query fails")
        << 0 << 3 << 5 << QStringList{"error: USB 시리얼 포트를 인식할 수 없습니다"}
        << QStringList{"1"} << "1";
}

void DialogTest::detectionAtStartUp() {
    QFETCH(int, openStatus);
    QFETCH(int, numberStatus);
    QFETCH(int, number);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, fieldsAtBoxes);
    QFETCH(QString, field);
    // Detection runs while the window opens, so the script has to be complete before Open.
    m_adapters.openStatus = openStatus;
    m_adapters.numberStatus = numberStatus;
    m_adapters.number = number;

    QVERIFY(Open(&m_help));

    QCOMPARE(m_boxes.Texts(), boxes);
    QCOMPARE(FieldsAtBoxes(m_boxes), fieldsAtBoxes);
    QCOMPARE(Edit(kIdPortField)->text(), field);
    // Checked for each row, so the paths that fail after opening an adapter must give it back as
    // well.
    QCOMPARE(m_adapters.openDevices, 0);
}

void DialogTest::rescan_data() {
    // The steps run in the order of these columns: count, open, number. The first one that fails
    // ends the rescan, and the failures of counting and of the number query have texts that differ
    // from those at start-up.
    QTest::addColumn<int>("countStatus");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("openStatus");
    QTest::addColumn<int>("numberStatus");
    QTest::addColumn<int>("number");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("fieldsAtBoxes");
    QTest::addColumn<QString>("field");

    // The confirmation comes after the field was updated: the field already shows 7 at the box.
    QTest::newRow("adapter on COM7")
        << 0 << 1 << 0 << 0 << 7 << QStringList{kConfirmed} << QStringList{"7"} << "7";
    QTest::newRow("count fails") << 5 << 0 << 0 << 0 << 7
                                 << QStringList{"error: USB 시리얼 포트에 문제가 있습니다"}
                                 << QStringList{"1"} << "1";
    QTest::newRow("no adapters") << 0 << 0 << 0 << 0 << 7
                                 << QStringList{"error: USB 시리얼 통신 포트가 인식되지 않습니다"}
                                 << QStringList{"1"} << "1";
    // The only failure without a box: the field keeps its 1 and no confirmation follows.
    QTest::newRow("open fails") << 0 << 1 << 2 << 0 << 7 << QStringList{} << QStringList{} << "1";
    QTest::newRow("number query fails")
        << 0 << 1 << 0 << 3 << 7 << QStringList{"error: 포트 번호 확인 중 에러가 발생했습니다"}
        << QStringList{"1"} << "1";
    // A number of -1 does not stop the rescan. The error box comes with the old field text, then
    // the field takes 4294967295 and the confirmation follows.
    QTest::newRow("number missing")
        << 0 << 1 << 0 << 0 << -1 << QStringList{"error: 포트 번호를 알 수 없습니다", kConfirmed}
        << QStringList{"1", "4294967295"} << "4294967295";
}

void DialogTest::rescan() {
    QFETCH(int, countStatus);
    QFETCH(int, count);
    QFETCH(int, openStatus);
    QFETCH(int, numberStatus);
    QFETCH(int, number);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, fieldsAtBoxes);
    QFETCH(QString, field);
    QVERIFY(Open(&m_help));  // no adapter at start-up: field 1, no box
    // The script changes only after Open, so start-up detection and the click on rescan see
    // different adapters.
    m_adapters.countStatus = countStatus;
    m_adapters.count = static_cast<std::uint32_t>(count);
    m_adapters.openStatus = openStatus;
    m_adapters.numberStatus = numberStatus;
    m_adapters.number = number;

    QTest::mouseClick(Button(kIdRescan), Qt::LeftButton);

    QCOMPARE(m_boxes.Texts(), boxes);
    QCOMPARE(FieldsAtBoxes(m_boxes), fieldsAtBoxes);
    QCOMPARE(Edit(kIdPortField)->text(), field);
    QCOMPARE(m_adapters.openDevices, 0);
}

void DialogTest::rescanLeavesOpenPortAlone() {
    // A rescan during a connection changes only the field. Afterwards the field shows 7 while the
    // open port is still number 42, and the buttons stay in the connected state.
    QVERIFY(StartBoard());
    QVERIFY(Open(&m_help));
    QVERIFY(Connect());
    m_adapters.openStatus = 0;
    m_adapters.number = 7;

    QTest::mouseClick(Button(kIdRescan), Qt::LeftButton);

    QCOMPARE(m_boxes.Texts(), QStringList{kConfirmed});
    QCOMPARE(Edit(kIdPortField)->text(), QStringLiteral("7"));
    QVERIFY(IsComPortOpen());
    QVERIFY(g_bComOpen);
    QVERIFY(!Button(kIdConnect)->isEnabled());
    QVERIFY(Button(kIdDisconnect)->isEnabled());
}

// ---- connect and disconnect ---------------------------------------------------------------

void DialogTest::connectButton_data() {
    // With the board running, only its own number may open a port. The other rows must end in the
    // failure box.
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("opens");

    QTest::newRow("the board's number") << QString::number(kBoardComPort) << true;
    QTest::newRow("4294967295 names COM-1") << "4294967295" << false;
    QTest::newRow("COM0 names no device") << "0" << false;
    QTest::newRow("no device behind COM41") << "41" << false;
}

void DialogTest::connectButton() {
    QFETCH(QString, field);
    QFETCH(bool, opens);
    QVERIFY(StartBoard());
    QVERIFY(Open(&m_help));
    Edit(kIdPortField)->setText(field);

    QTest::mouseClick(Button(kIdConnect), Qt::LeftButton);

    QCOMPARE(m_boxes.Texts(), QStringList{opens ? kOpened : kOpenFailed});
    // The box comes first: while it shows, both buttons are as they were at start.
    QVERIFY(m_boxes.shown[0].state.connectEnabled);
    QVERIFY(m_boxes.shown[0].state.disconnectEnabled);
    // After a failed connect the disconnect button is disabled, although it was enabled at start.
    // After a successful one the two buttons swap roles.
    QCOMPARE(Button(kIdConnect)->isEnabled(), !opens);
    QCOMPARE(Button(kIdDisconnect)->isEnabled(), opens);
    // The dialog's flag and the port's own state must agree in both outcomes.
    QCOMPARE(g_bComOpen, opens);
    QCOMPARE(IsComPortOpen(), opens);
}

void DialogTest::connectAfterRejectedEntryUsesPreviousNumber() {
    // A rejected entry does not stop the connect: after the prompt it goes on with the number read
    // before. "COM3" starts with a letter and gives no number, so m_nComPort keeps 42 and the
    // board's port opens.
    QVERIFY(StartBoard());
    QVERIFY(Open(&m_help));
    m_dialog->Core().m_nComPort = kBoardComPort;
    Edit(kIdPortField)->setText(QStringLiteral("COM3"));

    QTest::mouseClick(Button(kIdConnect), Qt::LeftButton);

    QCOMPARE(m_boxes.Texts(), (QStringList{kPrompt, kOpened}));
    QCOMPARE(m_dialog->Core().m_nComPort, kBoardComPort);
    QVERIFY(IsComPortOpen());
}

void DialogTest::disconnectButton() {
    QVERIFY(StartBoard());
    QVERIFY(Open(&m_help));

    // Before any connect: only the buttons change.
    QTest::mouseClick(Button(kIdDisconnect), Qt::LeftButton);
    // Both buttons are enabled at start, so this click disables the disconnect button even though
    // no port was open.
    QVERIFY(Button(kIdConnect)->isEnabled());
    QVERIFY(!Button(kIdDisconnect)->isEnabled());
    QVERIFY(m_boxes.shown.isEmpty());

    QVERIFY(Connect());
    QTest::mouseClick(Button(kIdDisconnect), Qt::LeftButton);
    QVERIFY(!IsComPortOpen());
    QVERIFY(!g_bComOpen);
    QVERIFY(Button(kIdConnect)->isEnabled());
    QVERIFY(!Button(kIdDisconnect)->isEnabled());
    QVERIFY(m_boxes.shown.isEmpty());

    // The port can be opened afresh.
    QVERIFY(Connect());
}

// ---- keyboard -----------------------------------------------------------------------------

void DialogTest::enterKey_data() {
    // Enter in an edit field presses the default button, which is download; on another button it
    // presses that button. The boxes column shows which action ran.
    QTest::addColumn<int>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("closes");

    // No port is open in this test, so a download ends at once with this box. It has been recorded
    // by the time keyClick returns, and no wait is needed.
    const QStringList download{kPortNotOpen};
    QTest::newRow("Return in port field")
        << kIdPortField << int(Qt::Key_Return) << download << false;
    QTest::newRow("Return in path field")
        << kIdPathField << int(Qt::Key_Return) << download << false;
    QTest::newRow("keypad Enter in path field")
        << kIdPathField << int(Qt::Key_Enter) << download << false;
    QTest::newRow("Return on download") << kIdDownload << int(Qt::Key_Return) << download << false;
    QTest::newRow("Return on connect")
        << kIdConnect << int(Qt::Key_Return) << QStringList{kOpenFailed} << false;
    QTest::newRow("Return on close") << kIdClose << int(Qt::Key_Return) << QStringList{} << true;
}

void DialogTest::enterKey() {
    QFETCH(int, focus);
    QFETCH(int, key);
    QFETCH(QStringList, boxes);
    QFETCH(bool, closes);
    QVERIFY(Open(&m_help));
    Edit(kIdPortField)->setText(QStringLiteral("4294967295"));  // names no port
    QWidget* target = m_dialog->GetDlgItem(focus);
    target->setFocus();
    QCOMPARE(QApplication::focusWidget(), target);

    // Qt reports the keypad's Enter as a key of its own with the keypad modifier, so the simulated
    // press carries it too.
    const Qt::KeyboardModifiers modifiers =
        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);

    QCOMPARE(m_boxes.Texts(), boxes);
    QCOMPARE(m_dialog->isVisible(), !closes);
    if (closes) {
        // Pressing the close button by Enter gives the same result as a cancel.
        QCOMPARE(m_dialog->result(), int(QDialog::Rejected));
    }
}

void DialogTest::endingTheDialogLeavesPortOpen_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Escape") << "escape";
    QTest::newRow("close button") << "button";
    QTest::newRow("window close") << "window";
}

void DialogTest::endingTheDialogLeavesPortOpen() {
    // Ending the window by any of the three ways must not close the port, which is global and not
    // owned by the dialog. It stays open until cleanup closes it.
    QFETCH(QString, how);
    QVERIFY(StartBoard());
    QVERIFY(Open(&m_help));
    QVERIFY(Connect());

    if (how == "escape") {
        // Sent to the path field rather than to the dialog: the line edit does not use Escape, so
        // the key reaches the dialog.
        QTest::keyClick(Edit(kIdPathField), Qt::Key_Escape);
    } else if (how == "button") {
        QTest::mouseClick(Button(kIdClose), Qt::LeftButton);
    } else {
        QVERIFY(m_dialog->close());
    }

    QVERIFY(!m_dialog->isVisible());
    QCOMPARE(m_dialog->result(), int(QDialog::Rejected));
    QVERIFY(IsComPortOpen());
    QVERIFY(g_bComOpen);
    QVERIFY(m_boxes.shown.isEmpty());
}

// ---- download -----------------------------------------------------------------------------

void DialogTest::wholeDownload() {
    // Follows one download from the click to the image on the board, including the order of the
    // box and the bar's return to 0.
    QVERIFY(StartBoard());
    QVERIFY(Open(&m_help));
    QVERIFY(Connect());
    QByteArray image;
    // Blocks of 10, 20, 40 and 20 bytes: the bar shows 11, 33, 77 and 100 percent.
    const QString path = WriteImage({8, 18, 38, 18}, &image);
    QVERIFY(!path.isEmpty());
    Edit(kIdPathField)->setText(path);
    // Collects each change of the bar. Of 90 bytes, 10, 30, 70 and 90 are accepted in turn, and
    // the share is cut to whole percent: 11, 33, 77, 100. The signal fires only on a change, so
    // the 0 at start is missing and the 0 at the end is the reset.
    QList<int> bar;
    QObject::connect(Progress(), &QProgressBar::valueChanged, [&bar](int value) { bar << value; });

    QTest::mouseClick(Button(kIdDownload), Qt::LeftButton);
    // The click returns while the download is still running. The wait below keeps processing
    // events, which lets the progress and the end reach the dialog.
    QVERIFY(m_dialog->Core().IsDownloading());
    QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->Core().IsDownloading(), kDownloadWaitMs);

    QCOMPARE(m_boxes.Texts(), QStringList{kWritten});
    QVERIFY(m_boxes.shown[0].state.onUiThread);
    QCOMPARE(m_boxes.shown[0].state.progress, 100);  // the box comes before the bar returns
    QCOMPARE(bar, (QList<int>{11, 33, 77, 100, 0}));
    QCOMPARE(Progress()->value(), 0);
    // The accepted blocks are compared with their length bytes included, so a block that is lost,
    // repeated or out of order shows up.
    const std::vector<std::uint8_t> accepted = m_board->AcceptedImage();
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(accepted.data()),
                        static_cast<qsizetype>(accepted.size())),
             image);
    QVERIFY(IsComPortOpen());
    QVERIFY(m_dialog->isVisible());
}

void DialogTest::rejectedDownloadKeepsProgress() {
    // Rejection entries count blocks from 0, so entry 1 is the second block. With the first block
    // accepted, 10 of 90 bytes are done and the bar stands at 11.
    BoardOptions options;
    options.rejections[1] = 4;  // the second block is rejected four times in a row
    QVERIFY(StartBoard(options));
    QVERIFY(Open(&m_help));
    QVERIFY(Connect());
    QByteArray image;
    const QString path = WriteImage({8, 18, 38, 18}, &image);
    Edit(kIdPathField)->setText(path);

    QTest::mouseClick(Button(kIdDownload), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->Core().IsDownloading(), kDownloadWaitMs);

    QCOMPARE(m_boxes.Texts(), QStringList{kRejected});
    QCOMPARE(m_boxes.shown[0].state.progress, 11);
    QCOMPARE(Progress()->value(), 11);  // only a written image returns the bar to 0
    // One send of the first block and four of the second; the third and fourth blocks are never
    // sent.
    QCOMPARE(m_board->ReceivedBlocks().size(), std::size_t{5});
}

void DialogTest::inputIgnoredWhileDownloading() {
    // Clicks, keys and attempts to close must have no effect while a download runs, and must not
    // be carried out late once it has ended.
    QVERIFY(StartBoard());
    QVERIFY(Open(&m_help));
    QVERIFY(Connect());
    QByteArray image;
    const QString path = WriteImage({8, 18}, &image);
    Edit(kIdPathField)->setText(path);

    QTest::mouseClick(Button(kIdDownload), Qt::LeftButton);
    // The board reset alone takes 1.2 s: all of this happens while the download runs.
    QVERIFY(m_dialog->Core().IsDownloading());
    QTest::mouseClick(Button(kIdDownload), Qt::LeftButton);
    QTest::mouseClick(Button(kIdDisconnect), Qt::LeftButton);
    QTest::keyClick(Edit(kIdPathField), Qt::Key_X);
    QTest::keyClick(Edit(kIdPathField), Qt::Key_Return);
    QTest::keyClick(Edit(kIdPathField), Qt::Key_Escape);
    QTest::keyClick(m_dialog.get(), Qt::Key_F1);
    // close() returns false when the window refuses the close event.
    QVERIFY(!m_dialog->close());
    // Calls the slot directly, past any handling of keys and close events, so the dialog must
    // refuse here too.
    m_dialog->reject();
    QVERIFY(m_dialog->Core().IsDownloading());

    QVERIFY(m_dialog->isVisible());
    QVERIFY(IsComPortOpen());
    // Unchanged text shows that the X did not arrive in the field.
    QCOMPARE(Edit(kIdPathField)->text(), path);
    QVERIFY(m_help.requests.isEmpty());
    QVERIFY(m_boxes.shown.isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->Core().IsDownloading(), kDownloadWaitMs);
    QTest::qWait(100);  // time for a second download to show itself, were one started
    QCOMPARE(m_boxes.Texts(), QStringList{kWritten});
    // Two blocks make exactly one download of this image. A second download, queued by the ignored
    // click or by Return, would add to the count.
    QCOMPARE(m_board->ReceivedBlocks().size(), std::size_t{2});
    QVERIFY(!m_dialog->Core().IsDownloading());

    // Afterwards the dialog takes input again.
    QTest::keyClick(Edit(kIdPathField), Qt::Key_Escape);
    QVERIFY(!m_dialog->isVisible());
}

void DialogTest::demoMode() {
    // Builds the window by hand instead of through Open, because the adapters must come from the
    // demo and not from the script.
    DemoMode demo;
    QString error;
    QVERIFY2(demo.Start(&error), qPrintable(error));
    m_dialog = std::make_unique<QtDialogWindow>(DialogServices{&demo.Adapters(), &m_help},
                                                QtWindowServices{&m_boxes, &m_chooser});
    m_boxes.dialog = m_dialog.get();
    m_dialog->show();
    QVERIFY(QTest::qWaitForWindowActive(m_dialog.get()));

    // Start-up detection found the demo adapter, silently.
    QCOMPARE(Edit(kIdPortField)->text(), QString::number(kDemoComPort));
    QVERIFY(m_boxes.shown.isEmpty());

    Edit(kIdPathField)->setText(demo.SampleFile());
    // Connect() does not fit here: it would put 42 into the field in place of the detected number,
    // and would clear the recorded box.
    QTest::mouseClick(Button(kIdConnect), Qt::LeftButton);
    QTest::mouseClick(Button(kIdDownload), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->Core().IsDownloading(), kDownloadWaitMs);
    QCOMPARE(m_boxes.Texts(), (QStringList{kOpened, kWritten}));

    // The board goes with `demo`: close the port first.
    m_dialog.reset();
    // The demo is a local object and is gone before cleanup runs, so leaving this to cleanup would
    // close the port after its board.
    CloseComPort();
}

// ---- file selection -----------------------------------------------------------------------

void DialogTest::browse_data() {
    QTest::addColumn<bool>("chosen");
    QTest::newRow("file chosen") << true;
    QTest::newRow("cancelled") << false;
}

void DialogTest::browse() {
    QFETCH(bool, chosen);
    QVERIFY(Open(&m_help));
    // A text that must survive a cancelled choice unchanged and be replaced by a chosen one.
    Edit(kIdPathField)->setText(QStringLiteral("typed by hand.hex"));
    if (chosen) {
        m_chooser.answer = QStringLiteral("/boards/rev2/main.rom");
    }

    QTest::mouseClick(Button(kIdBrowse), Qt::LeftButton);

    QCOMPARE(m_chooser.calls, 1);
    // The chooser must get the dialog as its owner, so that a real one opens in front of it.
    QCOMPARE(m_chooser.owner, m_dialog.get());
    QCOMPARE(Edit(kIdPathField)->text(), chosen ? QStringLiteral("/boards/rev2/main.rom")
                                                : QStringLiteral("typed by hand.hex"));
    QVERIFY(m_boxes.shown.isEmpty());
}

void DialogTest::flashFileDialog() {
    // Looks only at how the file dialog is set up; it is never shown.
    QVERIFY(Open(&m_help));
    const std::unique_ptr<QFileDialog> dialog = MakeFlashFileDialog(m_dialog.get(), QString());

    QCOMPARE(dialog->parentWidget(), m_dialog.get());
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
    QCOMPARE(dialog->defaultSuffix(), QStringLiteral("hex"));
    // With this option Qt hides the last bracket of a filter. Each name therefore carries its
    // patterns twice: the first bracket is shown to the user, the second is what Qt filters by.
    QVERIFY(dialog->testOption(QFileDialog::HideNameFilterDetails));
    QCOMPARE(dialog->nameFilters(), (QStringList{
                                        "Flash Update File(*.hex;*.rom) (*.hex *.rom)",
                                        "Flash Update File(*.hex) (*.hex)",
                                        "Flash Update File(*.rom) (*.rom)",
                                        "모든파일(*.*) (*.*)",
                                    }));
}

// ---- boxes, help, About -------------------------------------------------------------------

void DialogTest::messageBoxes() {
    // Builds the boxes without showing them and checks icon, title, text, owner and the single OK
    // button for both kinds.
    QVERIFY(Open(&m_help));
    // The title is the base name of the running program, here the test program. The next check
    // pins that name, and the help file's name in helpKey depends on it as well.
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QCOMPARE(program, QStringLiteral("tamberlow_gui_tests"));

    for (const BoxKind kind : {BoxKind::Plain, BoxKind::Error}) {
        const std::unique_ptr<QMessageBox> box =
            MakeMessageBox(m_dialog.get(), kind, QStringLiteral("통신이 열렸습니다"));
        QCOMPARE(box->icon(),
                 kind == BoxKind::Plain ? QMessageBox::Warning : QMessageBox::Critical);
        QCOMPARE(box->windowTitle(), program);
        QCOMPARE(box->text(), QStringLiteral("통신이 열렸습니다"));
        QCOMPARE(box->parentWidget(), m_dialog.get());
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->standardButton(box->buttons().first()), QMessageBox::Ok);
    }
}

void DialogTest::helpKey() {
    // F1 asks the help engine for the dialog's topic, while Shift+F1 does nothing. The failure box
    // appears both when the engine reports a failure and when there is no engine.
    QVERIFY(Open(&m_help));
    const QString helpFile =
        QDir(QCoreApplication::applicationDirPath()).filePath("tamberlow_gui_tests.HLP");

    QTest::keyClick(Edit(kIdPathField), Qt::Key_F1, Qt::ShiftModifier);
    QVERIFY(m_help.requests.isEmpty());

    QTest::keyClick(Edit(kIdPathField), Qt::Key_F1);
    QCOMPARE(m_help.requests.size(), 1);
    QCOMPARE(QString::fromStdString(m_help.requests[0].file), helpFile);
    // The topic is a fixed base plus the number of the dialog template: 0x20000 + 102 = 0x20066.
    // The About box uses 100 in the same way.
    QCOMPARE(m_help.requests[0].topic, 0x20000u + 102u);
    QCOMPARE(m_boxes.Texts(), QStringList{kHelpFailed});

    // Without any help engine, as on every platform but Windows: the same message.
    m_dialog.reset();
    m_boxes.shown.clear();
    QVERIFY(Open(nullptr));
    QTest::keyClick(m_dialog.get(), Qt::Key_F1);
    QCOMPARE(m_boxes.Texts(), QStringList{kHelpFailed});
}

void DialogTest::aboutEntry() {
    // The About box is modal, so the test reads it while it is open and compares the values only
    // after it has closed.
    QVERIFY(Open(&m_help));
    QAction* entry = nullptr;
    for (QAction* action : m_dialog->actions()) {
        if (action->text() == QStringLiteral("Tamberlow 정보(&A)...")) {
            entry = action;
        }
    }
    QVERIFY(entry != nullptr);
    QCOMPARE(m_dialog->contextMenuPolicy(), Qt::ActionsContextMenu);

    QString title, version, secondLine, ok;
    int secondLineNeeds = 0, secondLineHas = 0;
    QWidget* owner = nullptr;
    QSize size;
    bool opened = false;
    // trigger() does not return until the box closes. The zero timer fires inside the box's own
    // event loop, reads the contents into the locals above, and ends the box.
    QTimer::singleShot(0, this, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* about = qobject_cast<CAboutDlg*>(modal)) {
            opened = true;
            title = about->windowTitle();
            version = about->findChild<QLabel*>("aboutVersion")->text();
            const auto* second = about->findChild<QLabel*>("aboutSecondLine");
            secondLine = second->text();
            // The width the label would need for its text, compared below with the width it has; a
            // longer version string could outgrow it.
            secondLineNeeds = second->sizeHint().width();
            secondLineHas = second->width();
            ok = about->findChild<QPushButton*>("aboutOk")->text();
            owner = about->parentWidget();
            size = about->size();
            QTest::keyClick(about, Qt::Key_F1);
        }
        // Sent to whichever modal window is open, even one of the wrong type. Without it trigger()
        // would never return and the test would hang instead of failing.
        if (modal != nullptr) {
            QTest::keyClick(modal, Qt::Key_Escape);
        }
    });
    entry->trigger();

    QVERIFY(opened);
    QCOMPARE(title, QStringLiteral("Tamberlow 정보"));
    QCOMPARE(version, QStringLiteral("Tamberlow, 버전 1.0"));
    // The second line carries the build's whole version, and fits its 114 dialog units.
    QVERIFY2(secondLine.contains(QStringLiteral(" " TAMBERLOW_VERSION ",")), qPrintable(secondLine));
    QVERIFY2(secondLineNeeds <= secondLineHas,
             qPrintable(QStringLiteral("%1 > %2").arg(secondLineNeeds).arg(secondLineHas)));
    QCOMPARE(ok, QStringLiteral("확인"));
    QCOMPARE(owner, m_dialog.get());
    QCOMPARE(size, MapDialogRect(QRect(0, 0, 170, 62), DialogBaseUnits(m_dialog->font())).size());
    // F1 in the About box asks for its own topic.
    QCOMPARE(m_help.requests.size(), 1);
    QCOMPARE(m_help.requests[0].topic, 0x20000u + 100u);
    QCOMPARE(m_boxes.Texts(), QStringList{kHelpFailed});
    // The Escape closed only the About box and did not go on to the dialog.
    QVERIFY(m_dialog->isVisible());
}

// ---- what a technician found ---------------------------------------------------------------

void DialogTest::enterAfterConnectAndDisconnectDownloads() {
    QVERIFY(StartBoard());
    QVERIFY(Open(&m_help));
    Edit(kIdPortField)->setText(QString::number(kBoardComPort));
    // Uses the keyboard instead of Connect(), since the point is where the focus goes when the
    // pressed button becomes disabled.
    Button(kIdConnect)->setFocus();

    // Enter on 연결 connects; the button is then disabled, and Enter goes to 다운로드 rather
    // than to "..." (which would open the file chooser).
    QTest::keyClick(Button(kIdConnect), Qt::Key_Return);
    QCOMPARE(m_boxes.Texts(), QStringList{kOpened});
    QCOMPARE(QApplication::focusWidget(), Button(kIdDownload));

    // The same for 끊기: Enter afterwards must not reach a button the user did not choose.
    Button(kIdDisconnect)->setFocus();
    QTest::keyClick(Button(kIdDisconnect), Qt::Key_Return);
    QVERIFY(!IsComPortOpen());
    QCOMPARE(QApplication::focusWidget(), Button(kIdDownload));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // The list is not cleared in between, so it shows the connect first and then a download that
    // finds the port closed.
    QCOMPARE(m_boxes.Texts(), (QStringList{kOpened, kPortNotOpen}));
    QCOMPARE(m_chooser.calls, 0);
}

void DialogTest::ignoredClickDuringDownloadTakesNoFocus() {
    // A click that is ignored must not move the focus either, or the next Enter would press the
    // close button.
    QVERIFY(StartBoard());
    QVERIFY(Open(&m_help));
    QVERIFY(Connect());
    // This file is never created. The download still runs through the board reset before it
    // reports the missing file, which leaves time for the click.
    Edit(kIdPathField)->setText(m_folder->filePath(QStringLiteral("missing.hex")));
    Button(kIdDownload)->setFocus();

    QTest::keyClick(Button(kIdDownload), Qt::Key_Return);
    QVERIFY(m_dialog->Core().IsDownloading());
    QTest::mouseClick(Button(kIdClose), Qt::LeftButton);  // ignored
    QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->Core().IsDownloading(), kDownloadWaitMs);
    QCOMPARE(m_boxes.Texts(), QStringList{kNoFile});

    // The next Enter downloads again instead of closing the program.
    QCOMPARE(QApplication::focusWidget(), Button(kIdDownload));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(m_dialog->isVisible());
    QVERIFY(m_dialog->Core().IsDownloading());
    // Waits for the second download as well, so that cleanup does not take away the window, the
    // port and the board while it runs.
    QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->Core().IsDownloading(), kDownloadWaitMs);
}

void DialogTest::qtTextsInKorean() {
    // Texts that come from Qt itself, on buttons and in the edit menu, must be in the language of
    // the dialog.
    QVERIFY(Open(&m_help));
    const std::unique_ptr<QMessageBox> box =
        MakeMessageBox(m_dialog.get(), BoxKind::Plain, QStringLiteral("통신이 열렸습니다"));
    QCOMPARE(box->buttons().first()->text(), QStringLiteral("확인"));  // as the About box says

    // createStandardContextMenu hands its menu over to the caller, so the pointer here deletes it.
    const std::unique_ptr<QMenu> menu(Edit(kIdPathField)->createStandardContextMenu());
    QStringList entries;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            entries << action->text();
        }
    }
    QVERIFY(!entries.isEmpty());
    QVERIFY2(!entries.contains(QStringLiteral("&Copy")) && !entries.contains(QStringLiteral("Select All")),
             qPrintable(entries.join(u',')));
}

void DialogTest::boxIsWideEnoughForItsCaption() {
    // A box is sized by its text, so a short message could cut off a longer caption in the title
    // bar.
    QVERIFY(Open(&m_help));
    const QString caption = ApplicationName();
    // Title bars may draw the caption in bold. The width asked for must exceed even the bold text,
    // which leaves room for the rest of the bar.
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    QVERIFY(CaptionWidth(caption) > QFontMetrics(titleFont).horizontalAdvance(caption));

    for (const BoxKind kind : {BoxKind::Plain, BoxKind::Error}) {
        const std::unique_ptr<QMessageBox> box =
            MakeMessageBox(m_dialog.get(), kind, QStringLiteral("확인되었습니다"));
        // The box gets its final size only when it is shown, so its width is read after this.
        box->show();
        QVERIFY2(box->width() >= CaptionWidth(caption),
                 qPrintable(QStringLiteral("%1 < %2").arg(box->width()).arg(CaptionWidth(caption))));
        box->hide();
    }
}

void DialogTest::busyCursorWhileDownloading() {
    QVERIFY(StartBoard());
    QVERIFY(Open(&m_help));
    QVERIFY(Connect());
    Edit(kIdPathField)->setText(m_folder->filePath(QStringLiteral("missing.hex")));
    // Confirms that no earlier test left a cursor behind; otherwise the check during the download
    // would prove nothing.
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    QTest::mouseClick(Button(kIdDownload), Qt::LeftButton);
    // The reset takes 1.2 s before anything else happens.
    QVERIFY(QApplication::overrideCursor() != nullptr);
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->Core().IsDownloading(), kDownloadWaitMs);

    QCOMPARE(m_boxes.Texts(), QStringList{kNoFile});
    // The normal cursor must come back after a failed download too, not only after a written
    // image.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void DialogTest::keyboardOpensTheContextMenu_data() {
    // Both keys are tried on a button and in an edit field, because the edit field brings a menu
    // of its own to which the About entry is added.
    QTest::addColumn<int>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Shift+F10 on a button")
        << kIdDownload << int(Qt::Key_F10) << int(Qt::ShiftModifier);
    QTest::newRow("Menu key on a button") << kIdRescan << int(Qt::Key_Menu) << int(Qt::NoModifier);
    QTest::newRow("Shift+F10 in the path field")
        << kIdPathField << int(Qt::Key_F10) << int(Qt::ShiftModifier);
    QTest::newRow("Menu key in the port field")
        << kIdPortField << int(Qt::Key_Menu) << int(Qt::NoModifier);
}

void DialogTest::keyboardOpensTheContextMenu() {
    QFETCH(int, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QVERIFY(Open(&m_help));
    QWidget* target = m_dialog->GetDlgItem(focus);
    target->setFocus();

    bool holdsAbout = false;
    int entries = 0;
    // The menu runs while keyClick is still at work, so a zero timer looks at it from inside. If
    // no menu opens, holdsAbout stays false and the check below fails.
    QTimer::singleShot(0, this, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            holdsAbout = menu->actions().contains(m_dialog->AboutAction());
            entries = static_cast<int>(menu->actions().size());
            // Closing the menu lets keyClick return.
            menu->close();
        }
    });
    QTest::keyClick(target, static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers));

    QVERIFY(holdsAbout);
    // In an edit field the entry follows the field's own (copy, paste, ...).
    QCOMPARE(entries > 2, qobject_cast<QLineEdit*>(target) != nullptr);
    QVERIFY(m_boxes.shown.isEmpty());
}

void DialogTest::fileChooserStartsAtThePathField_data() {
    QTest::addColumn<QString>("pathField");  // relative to the test's folder; "" for none
    QTest::addColumn<QString>("folder");     // where the chooser starts; "" for the working one
    QTest::newRow("a chosen file's folder") << "boards/rev2/main.hex"
                                            << "boards/rev2";
    QTest::newRow("a folder that does not exist") << "gone/main.hex"
                                                  << "";
    QTest::newRow("empty field") << ""
                                 << "";
}

void DialogTest::fileChooserStartsAtThePathField() {
    QFETCH(QString, pathField);
    QFETCH(QString, folder);
    // Only the folder is made, not main.hex: the chooser needs an existing folder to start in, not
    // an existing file. "gone" is left out on purpose for the second row.
    QVERIFY(QDir(m_folder->path()).mkpath(QStringLiteral("boards/rev2")));
    QVERIFY(Open(&m_help));
    // An empty field has to stay empty here, because filePath would turn it into the test's
    // folder.
    const QString path = pathField.isEmpty() ? QString() : m_folder->filePath(pathField);

    const std::unique_ptr<QFileDialog> dialog = MakeFlashFileDialog(m_dialog.get(), path);

    // Without a usable folder in the path, the chooser falls back to the working directory.
    const QString expected = folder.isEmpty() ? QDir::currentPath() : m_folder->filePath(folder);
    QCOMPARE(dialog->directory().absolutePath(), QDir(expected).absolutePath());
    // An inner widget of Qt's own file dialog, found by its object name. A null result means that
    // the dialog was not built from Qt's widgets.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(name != nullptr);
    // The name field starts with the patterns in each row, even when the path names a file; only
    // the folder is taken from the path.
    QCOMPARE(name->text(), QStringLiteral("*.hex;*.rom"));
    QCOMPARE(dialog->selectedNameFilter(), QStringLiteral("Flash Update File(*.hex;*.rom)"));

    // The dialog's "..." hands the chooser the path field's text.
    Edit(kIdPathField)->setText(path);
    QTest::mouseClick(Button(kIdBrowse), Qt::LeftButton);
    QCOMPARE(m_chooser.currentPath, path);
}

}  // namespace tamberlow
