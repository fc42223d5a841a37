#include "ui/MessageBoxes.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace tamberlow {
namespace {

// The window icon, the close button and the title bar's margins.
constexpr int kTitleBarExtrasPx = 128;

}  // namespace

QString ApplicationName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

int CaptionWidth(const QString& caption) {
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    return QFontMetrics(titleFont).horizontalAdvance(caption) + kTitleBarExtrasPx;
}

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, BoxKind kind, const QString& text) {
    const QMessageBox::Icon icon =
        kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::Warning;
    const QString caption = ApplicationName();
    auto box = std::make_unique<QMessageBox>(icon, caption, text, QMessageBox::Ok, owner);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    // QMessageBox sizes itself from its text alone, and ignores a minimum width; a spacer
    // across its grid holds it open.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        grid->addItem(new QSpacerItem(CaptionWidth(caption), 0, QSizePolicy::Minimum,
                                      QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    return box;
}

void QtMessageBoxes::Show(BoxKind kind, const QString& text) {
    MakeMessageBox(m_owner, kind, text)->exec();
}

}  // namespace tamberlow
