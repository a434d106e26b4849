// The platform's look as the windows use it: the system font at a size in points (one point is
// one logical pixel, as on the Mac), the semantic colours, the system's symbol images and the
// icons of applications.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QString>

#include <string>

namespace core::look {

QFont systemFont(int points, QFont::Weight weight = QFont::Normal);

QColor labelColor();
QColor secondaryLabelColor();
QColor tertiaryLabelColor();
QColor linkColor();
QColor accentColor();
QColor separatorColor();
QColor controlBackgroundColor();
QColor systemGreen();

// `label`'s text drawn in `color`.
void setTextColor(QLabel& label, const QColor& color);

// The image in `file`, `points` across at the screen's pixel density; empty when it cannot be
// read.
QPixmap iconFromFile(const QString& file, int points);

// The application's own icon from the running bundle's resources, `points` across; empty
// when the bundle has none.
QPixmap appIcon(const std::string& bundlePath, int points);

// The icon the system shows for an application without one of its own, `points` across.
QPixmap genericApplicationIcon(int points);

// A system symbol image drawn at `points` in `color`: "checkmark.circle.fill", "hand.draw".
// Empty for a symbol the system does not have.
QPixmap systemSymbol(const QString& name, int points, const QColor& color, QFont::Weight weight = QFont::Normal);

}  // namespace core::look
