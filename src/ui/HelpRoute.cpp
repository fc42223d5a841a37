#include "ui/HelpRoute.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tamberlow {

HelpRequest HelpRequestFor(int templateId) {
    const QFileInfo executable(QCoreApplication::applicationFilePath());
    const QString file =
        executable.absoluteDir().filePath(executable.completeBaseName() + QStringLiteral(".HLP"));
    return HelpRequest{file, kHelpContextBase + static_cast<std::uint32_t>(templateId)};
}

}  // namespace tamberlow
