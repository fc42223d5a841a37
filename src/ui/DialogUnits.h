// DialogUnits: the layout of templates 100 and 102 in pixels.
//
// The dialogs are designed in dialog units, which scale with the dialog's font: one
// horizontal unit is a quarter of the font's average character width, one vertical unit an
// eighth of its height. The average width is taken over the 52 Latin letters, rounded, as
// the classic dialog manager measures it, rather than from the font's own average (which a
// CJK font sets to the width of its ideographs).
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace tamberlow {

// Base units of a font in pixels: width() is the average character width (4 dialog units),
// height() the character height (8 dialog units).
QSize DialogBaseUnits(const QFont& font);

// A rectangle in dialog units (x, y, width, height) in pixels. Each edge is mapped on its
// own and rounded, so neighbouring controls stay as far apart as the template says.
QRect MapDialogRect(const QRect& dialogUnits, const QSize& baseUnits);

// The font both dialogs use: 9 points, a face that carries Hangul where one is installed.
QFont DialogFont();

}  // namespace tamberlow
