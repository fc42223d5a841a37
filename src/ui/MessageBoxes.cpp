#include "ui/MessageBoxes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace tamberlow {

QString ApplicationName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, BoxKind kind, const QString& text) {
    const QMessageBox::Icon icon =
        kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::Warning;
    auto box = std::make_unique<QMessageBox>(icon, ApplicationName(), text, QMessageBox::Ok, owner);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    return box;
}

void QtMessageBoxes::Show(BoxKind kind, const QString& text) {
    MakeMessageBox(m_owner, kind, text)->exec();
}

}  // namespace tamberlow
