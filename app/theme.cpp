/*
 * Gives the application one dark look in three layers: the Fusion style draws the widgets, a
 * palette supplies colours by role, and a style sheet refines single widget classes. The layers go
 * on in that order, and where the sheet sets a colour it wins over the palette. Several colours
 * stand in both places, so a change to one usually needs the same change in the other.
 */
#include "theme.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyleFactory>

namespace {

// "#hint" and "#accent" match a widget's object name, so a label or button gets those rules only
// once that name is set on it. A button held down under the mouse is both hovered and pressed; of
// equally specific rules the later one wins, so :pressed must stay below :hover. The ":/" images
// come from the Qt resources compiled into the program.
const char styleSheet[] = R"(
* { font-family: "Segoe UI", "Inter", sans-serif; font-size: 10pt; }
QWidget { color: #e6e8eb; }
QGroupBox {
    background: #2a2d33; border: 1px solid #383c44; border-radius: 10px;
    margin-top: 10px; padding: 3px 14px 4px 14px; font-weight: 700;
}
QGroupBox::title {
    subcontrol-origin: margin; subcontrol-position: top left; left: 14px;
    padding: 1px 8px; color: #4d90fe; font-size: 10pt; font-weight: 800;
}
QLabel { background: transparent; }
QLabel#hint { color: #9aa0a8; }
QSpinBox, QComboBox, QLineEdit {
    background: #1b1d21; border: 1px solid #3a3f48; border-radius: 6px;
    padding: 3px 8px; selection-background-color: #1d4ed8; min-height: 16px;
}
QComboBox { max-width: 260px; }
QSpinBox:focus, QComboBox:focus, QLineEdit:focus { border: 1px solid #2563eb; }
QComboBox::drop-down {
    subcontrol-origin: padding; subcontrol-position: center right; border: none; width: 22px;
}
QComboBox::down-arrow { image: url(:/down.png); width: 12px; height: 12px; }
QComboBox QAbstractItemView {
    background: #26292e; border: 1px solid #3a3f48; selection-background-color: #1d4ed8; outline: none;
}
QSpinBox::up-button, QSpinBox::down-button { width: 0; border: none; }
QPushButton {
    background: #343941; border: 1px solid #424854; border-radius: 6px;
    padding: 5px 12px; font-weight: 600;
}
QPushButton:hover { background: #3d434c; border-color: #525a68; }
QPushButton:pressed { background: #2c3037; }
QPushButton:disabled { background: #2a2d33; color: #6b7078; border-color: #34383f; }
QPushButton#accent { background: #1d4ed8; border: 1px solid #1d4ed8; color: white; }
QPushButton#accent:hover { background: #2563eb; border-color: #2563eb; }
QPushButton#accent:pressed { background: #1e40af; }
QPlainTextEdit {
    background: #16181b; border: 1px solid #2f333a; border-radius: 8px; padding: 4px;
    font-family: "Consolas", "Cascadia Code", monospace; font-size: 9.5pt; color: #cdd2d8;
}
QCheckBox { spacing: 8px; background: transparent; }
QCheckBox::indicator {
    width: 18px; height: 18px; border: 1px solid #4a505a; border-radius: 4px; background: #1b1d21;
}
QCheckBox::indicator:hover { border-color: #2563eb; }
QCheckBox::indicator:checked { background: #ffffff; border: 1px solid #1d4ed8; image: url(:/check.png); }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: #3d434c; border-radius: 5px; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: #4a515c; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)";

} // namespace

// Needs an existing application object: app is dereferenced without a check.
void applyTheme(QApplication *app)
{
    // The application takes ownership of the created style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    QPalette palette;
    // All writes the active, inactive and disabled groups at once, so the Disabled calls must come
    // last: Text is first #e6e8eb everywhere, then #6b7078 for disabled widgets only. Put the
    // other way round, the grey would be overwritten.
    const auto set = [&palette](QPalette::ColorGroup group, QPalette::ColorRole role, const QColor &color) {
        palette.setBrush(group, role, QBrush(color));
    };
    set(QPalette::All, QPalette::Window, QColor(0x1e, 0x20, 0x24));
    set(QPalette::All, QPalette::WindowText, QColor(0xe6, 0xe8, 0xeb));
    set(QPalette::All, QPalette::Base, QColor(0x26, 0x29, 0x2e));
    set(QPalette::All, QPalette::AlternateBase, QColor(0x2a, 0x2d, 0x33));
    set(QPalette::All, QPalette::ToolTipBase, QColor(0x2a, 0x2d, 0x33));
    set(QPalette::All, QPalette::ToolTipText, QColor(0xe6, 0xe8, 0xeb));
    set(QPalette::All, QPalette::Text, QColor(0xe6, 0xe8, 0xeb));
    set(QPalette::All, QPalette::Button, QColor(0x2a, 0x2d, 0x33));
    set(QPalette::All, QPalette::ButtonText, QColor(0xe6, 0xe8, 0xeb));
    set(QPalette::All, QPalette::BrightText, Qt::white);
    set(QPalette::All, QPalette::Highlight, QColor(0x1d, 0x4e, 0xd8));
    set(QPalette::All, QPalette::HighlightedText, Qt::white);
    set(QPalette::All, QPalette::PlaceholderText, QColor(0x9a, 0xa0, 0xa8));
    set(QPalette::Disabled, QPalette::Text, QColor(0x6b, 0x70, 0x78));
    set(QPalette::Disabled, QPalette::ButtonText, QColor(0x6b, 0x70, 0x78));
    set(QPalette::Disabled, QPalette::WindowText, QColor(0x6b, 0x70, 0x78));
    // Roles not set above keep their defaults.
    QApplication::setPalette(palette);

    // For example, the palette's Base is #26292e, but a line edit shows the sheet's #1b1d21.
    app->setStyleSheet(QString::fromUtf8(styleSheet));
}
