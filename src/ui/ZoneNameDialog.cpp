/*
 * Puts up a small form for a zone's name and hands back what was typed. The line edit is the only
 * place where the text lives: name() reads it out unchanged, and trimmedName() is a separate step
 * that the caller applies. Both buttons merely end the dialog with accept or reject, so an empty
 * name is accepted here and has to be dealt with by the caller.
 */
#include "ui/ZoneNameDialog.h"

#include "ui/Styles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The tab needs a test of its own because Unicode files it under control characters, not space
// separators. Line feeds are control characters too and so do not match.
bool isTrimmed(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

ZoneNameDialog::ZoneNameDialog(const QString &title, const QString &message, const QString &name, QWidget *parent)
    : QDialog(parent),
      m_field(new QLineEdit(name, this)),
      m_save(new QPushButton(tr("Sichern"), this)),
      m_cancel(new QPushButton(tr("Abbrechen"), this))
{
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(260);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(10);

    auto *heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    heading->setFont(ui::headlineFont());
    layout->addWidget(heading);
    if (!message.isEmpty()) {
        auto *text = new QLabel(message, this);
        text->setObjectName(QStringLiteral("dialogMessage"));
        text->setFont(ui::captionFont());
        text->setWordWrap(true);
        layout->addWidget(text);
    }

    // A label of its own rather than a placeholder, which goes as soon as the field holds text.
    auto *label = new QLabel(tr("Name"), this);
    label->setObjectName(QStringLiteral("nameLabel"));
    label->setFont(ui::captionFont(QFont::DemiBold));
    label->setBuddy(m_field);
    m_field->setObjectName(QStringLiteral("nameField"));
    m_field->setAccessibleName(tr("Name"));
    // With the proposed name selected, the first key typed replaces it.
    m_field->selectAll();
    auto *field = new QVBoxLayout;
    field->setSpacing(4);
    field->addWidget(label);
    field->addWidget(m_field);
    layout->addLayout(field);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    ui::glassButton(m_cancel);
    // Otherwise Cancel would take over as the default button whenever it has the focus.
    m_cancel->setAutoDefault(false);
    m_save->setObjectName(QStringLiteral("saveButton"));
    ui::glassProminentButton(m_save);
    m_save->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    layout->addLayout(buttons);

    // Tab goes as the eye does: the field, then the buttons from left to right.
    setTabOrder(m_field, m_cancel);
    // The save button is created before the cancel button, so the order of creation would lead Tab
    // through them from right to left.
    setTabOrder(m_cancel, m_save);

    connect(m_save, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString ZoneNameDialog::name() const
{
    return m_field->text();
}

QString ZoneNameDialog::trimmedName(const QString &text)
{
    // For a space, "Küche" and a tab (7 characters), begin stops at 1 and end at 6, which leaves
    // the 5 characters of the word. If everything is blank, begin runs up to end, the second loop
    // never starts and the result is empty.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmed(text.at(begin)))
        ++begin;
    while (end > begin && isTrimmed(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}
