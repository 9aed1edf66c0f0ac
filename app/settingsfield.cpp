#include "settingsfield.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>

namespace {

// A selector's item data is an int, the scale factor's a double.
QVariant asDefaultType(const QVariant &value, const QVariant &defaultValue)
{
    if (defaultValue.typeId() == QMetaType::Double)
        return value.toDouble();
    return value.toInt();
}

} // namespace

SettingsField::SettingsField(const QString &key, QWidget *widget, const QVariant &defaultValue, Rule rule)
    : key(key)
    , widget(widget)
    , defaultValue(defaultValue)
    , rule(rule)
{
}

QVariant SettingsField::value() const
{
    if (auto *spin = qobject_cast<QSpinBox *>(widget))
        return spin->value();
    if (auto *check = qobject_cast<QCheckBox *>(widget))
        return check->isChecked();
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return rule == Trimmed ? edit->text().trimmed() : edit->text();
    if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        if (combo->isEditable()) {
            // The port used is the one the field shows. While it shows the
            // current item, that item's data names the port (the text may add a
            // description). A name typed, or restored when no item carries it,
            // leaves the current item as it was: then the text itself is the name.
            const int index = combo->currentIndex();
            const QVariant data = combo->currentData();
            if (index >= 0 && data.isValid() && combo->currentText() == combo->itemText(index))
                return data.toString();
            return combo->currentText().trimmed();
        }
        return asDefaultType(combo->currentData(), defaultValue);
    }
    return {};
}

void SettingsField::restore(QSettings &settings) const
{
    const QVariant stored = defaultValue.isValid() ? settings.value(key, defaultValue) : settings.value(key);
    if (auto *spin = qobject_cast<QSpinBox *>(widget)) {
        spin->setValue(stored.toInt());
    } else if (auto *check = qobject_cast<QCheckBox *>(widget)) {
        check->setChecked(stored.toBool());
    } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        showText(edit, stored.toString());
    } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        if (combo->isEditable()) {
            // An empty name leaves the selector alone; a name that no item carries
            // is shown as typed, and the current item stays.
            const QString name = stored.toString();
            if (name.isEmpty())
                return;
            const int index = combo->findData(name);
            if (index >= 0) {
                combo->setCurrentIndex(index);
            } else {
                combo->setEditText(name);
                combo->lineEdit()->setCursorPosition(0);
            }
            return;
        }
        // A value that no item carries leaves the current item.
        const int index = combo->findData(asDefaultType(stored, defaultValue));
        if (index >= 0)
            combo->setCurrentIndex(index);
    }
}

void SettingsField::showText(QLineEdit *edit, const QString &text)
{
    edit->setText(text);
    edit->setCursorPosition(0);
}
