#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

// The small window-modal alert in which a zone gets its name: a title, an optional message, a
// "Name" field, "Sichern" and "Abbrechen". It only collects the text; the caller decides what
// "Sichern" does with it.
class ZoneNameDialog : public QDialog {
    Q_OBJECT

public:
    ZoneNameDialog(const QString &title, const QString &message, const QString &name, QWidget *parent);

    QString name() const;
    QLineEdit *nameField() const { return m_field; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }

    // Drops white space at both ends: the space separators of Unicode (no-break space among
    // them) and the tab. Line breaks are kept.
    static QString trimmedName(const QString &text);

private:
    QLineEdit *m_field;
    QPushButton *m_save;
    QPushButton *m_cancel;
};
