#pragma once

#include <QString>
#include <QVariant>

class QLineEdit;
class QSettings;
class QWidget;

// One stored field of the window: its key in the settings file, the widget that
// shows it, and what a missing key restores (an invalid default: the key is read
// without one). The widget's kind decides how its value is read and restored: a
// spin box by its value, a check box by its state, a line edit by its text, a
// selector by its current item's data (as the default's type, int or double), and
// an editable selector, which takes a name typed by hand, by what it shows (the
// current item's data while it shows that item, else its text, trimmed).
// Saving, restoring and the "changed since in force" comparison all go by these.
struct SettingsField
{
    enum Rule {
        AsShown, // stored as the widget shows it
        Trimmed, // a text without its leading and trailing blanks
        Secret,  // the password: kept in the credential store, never in the settings file
    };

    SettingsField(const QString &key, QWidget *widget, const QVariant &defaultValue = QVariant(),
                  Rule rule = AsShown);

    QString key;
    QWidget *widget = nullptr;
    QVariant defaultValue;
    Rule rule = AsShown;

    // The value as it is stored and compared.
    QVariant value() const;
    // Shows the stored value, or the default when the key is missing.
    void restore(QSettings &settings) const;

    // Shows a restored text from its start: setText leaves the cursor at the
    // end, which scrolls a long text to its tail.
    static void showText(QLineEdit *edit, const QString &text);
};
