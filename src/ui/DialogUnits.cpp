#include "ui/DialogUnits.h"

#include <QFontMetrics>
#include <QStringList>

namespace tamberlow {
namespace {

// value * base / divisor, rounded half away from zero (non-negative inputs only).
int MulDivRound(int value, int base, int divisor) {
    return (value * base * 2 + divisor) / (divisor * 2);
}

}  // namespace

QSize DialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((letters / 26 + 1) / 2, metrics.height());
}

QRect MapDialogRect(const QRect& dialogUnits, const QSize& baseUnits) {
    const int left = MulDivRound(dialogUnits.x(), baseUnits.width(), 4);
    const int top = MulDivRound(dialogUnits.y(), baseUnits.height(), 8);
    const int right = MulDivRound(dialogUnits.x() + dialogUnits.width(), baseUnits.width(), 4);
    const int bottom = MulDivRound(dialogUnits.y() + dialogUnits.height(), baseUnits.height(), 8);
    return QRect(left, top, right - left, bottom - top);
}

QFont DialogFont() {
    QFont font;
    // "MS Shell Dlg" maps to one of the first two on Windows; the others are the Korean faces
    // of Linux distributions. Qt falls back per glyph when none is installed.
    font.setFamilies({QStringLiteral("Malgun Gothic"), QStringLiteral("Gulim"),
                      QStringLiteral("NanumGothic"), QStringLiteral("Noto Sans CJK KR")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(9);
    return font;
}

}  // namespace tamberlow
