/*
 * Lays out the About box in the constructor from dialog units and handles F1 itself, leaving other
 * keys to QDialog. The child controls belong to the dialog and are deleted with it.
 */
#include "ui/CAboutDlg.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "ui/DialogUnits.h"
#include "ui/ProgramIcon.h"

namespace tamberlow {

// CustomizeWindowHint turns off the default title bar hints, so the window has just the ones
// listed here. `onHelp` must hold a callable, since F1 runs it without a test.
CAboutDlg::CAboutDlg(QWidget* owner, std::function<void()> onHelp)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_onHelp(std::move(onHelp)) {
    // Set first, because the base units below are measured from this font and every position
    // depends on them.
    setFont(DialogFont());
    const QSize base = DialogBaseUnits(font());
    const auto place = [&](QWidget* control, int x, int y, int w, int h) {
        control->setGeometry(MapDialogRect(QRect(x, y, w, h), base));
    };
    setWindowTitle(QString::fromUtf8(kAboutCaption.data(), kAboutCaption.size()));
    // Only the size is used; a fixed size keeps the user from resizing a layout that has no layout
    // manager.
    setFixedSize(MapDialogRect(QRect(0, 0, 170, 62), base).size());

    // The icon control shows the icon at the platform's standard icon size (32 pixels),
    // from its top left corner, as an icon control does.
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    const QRect iconRect = MapDialogRect(QRect(14, 14, 21, 20), base);
    // Only the corner is scaled from dialog units; the size stays at 32 by 32, so the 21 by 20 of
    // the template rectangle is not used.
    icon->setGeometry(QRect(iconRect.topLeft(), QSize(32, 32)));
    icon->setPixmap(ProgramIcon().pixmap(32, 32));

    auto* version = new QLabel(QString::fromUtf8(kAboutVersionLine.data(), kAboutVersionLine.size()), this);
    version->setObjectName(QStringLiteral("aboutVersion"));
    // Plain text stops QLabel from reading markup into the line.
    version->setTextFormat(Qt::PlainText);
    place(version, 42, 14, 114, 8);

    auto* second = new QLabel(QString::fromUtf8(kAboutSecondLine.data(), kAboutSecondLine.size()), this);
    second->setObjectName(QStringLiteral("aboutSecondLine"));
    second->setTextFormat(Qt::PlainText);
    place(second, 42, 26, 114, 8);

    auto* ok = new QPushButton(QString::fromUtf8(kAboutOkText.data(), kAboutOkText.size()), this);
    ok->setObjectName(QStringLiteral("aboutOk"));
    place(ok, 113, 41, 50, 14);
    // As the default button it answers Enter even when another control has the focus.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}

void CAboutDlg::keyPressEvent(QKeyEvent* event) {
    // Only a bare F1 counts; Shift+F1, for example, goes to QDialog.
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        m_onHelp();
        return;
    }
    // The base class must get the remaining keys, since it is what makes Enter and Escape end the
    // box.
    QDialog::keyPressEvent(event);
}

}  // namespace tamberlow
