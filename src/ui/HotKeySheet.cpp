/*
 * Lets the user edit one zone's hot key and shows what the desktop does with it. An edit travels
 * from the recorder through comboEdited() into the store, and then showBinding() refreshes the
 * notes; the hot-key center's change signal leads to the same refresh. The two free functions
 * produce the texts for a zone: its shortcut and the shell command that toggles it, which the
 * sheet offers when no key can be bound.
 */
#include "ui/HotKeySheet.h"

#include "hotkeys/HotKeyCenter.h"
#include "ui/HotKeyRecorder.h"
#include "ui/Styles.h"
#include "zones/ZoneStore.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace {
constexpr int kWidth = 320;
constexpr int kPadding = 20;

QLabel *noteLabel(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    // Plain text keeps a trigger text supplied from outside from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(ui::captionFont());
    label->setWordWrap(true);
    // A fixed width gives the wrapped text its full height.
    label->setFixedWidth(kWidth - 2 * kPadding);
    ui::setTextColor(label, &ui::secondaryColor);
    return label;
}
} // namespace

QString ui::zoneHotKeyText(const Zone &zone)
{
    if (!zone.hotKey)
        return {};
    if (const HotKeyCenter *hotKeys = HotKeyCenter::applicationCenter()) {
        // An empty answer means the center has no trigger to report for this id, so the stored
        // combination is shown instead.
        QString bound = hotKeys->boundTrigger(zone.id.toString(QUuid::WithoutBraces));
        if (!bound.isEmpty())
            return bound;
    }
    return zone.hotKey->displayText();
}

QString ui::toggleZoneCommand(const Zone &zone)
{
    // The id consists of hexadecimal digits and hyphens, so this form needs no quoting.
    if (ui::displayName(zone.name) != zone.name)
        return QStringLiteral("orvalune --toggle-zone ") + zone.id.toString(QUuid::WithoutBraces).toUpper();
    // Letters and digits of any script count as plain, so Küche stays bare. Spaces, other
    // punctuation and an empty name lead to quoting.
    static const QRegularExpression plain(QStringLiteral("^[\\p{L}\\p{N}._-]+$"));
    QString name = zone.name;
    // Inside single quotes a shell takes everything literally except the quote itself, which is
    // closed, escaped and reopened: Kid's becomes 'Kid'\''s', and Küche 2 becomes 'Küche 2'.
    if (!plain.match(name).hasMatch())
        name = QLatin1Char('\'') + name.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
    return QStringLiteral("orvalune --toggle-zone ") + name;
}

// The recorder is initialized from m_combo, so m_combo must stay declared before m_recorder in the
// class.
HotKeySheet::HotKeySheet(ZoneStore &zones, const Zone &zone, keys::KeyMonitor *monitor, QWidget *parent)
    : QDialog(parent),
      m_zones(zones),
      m_zone(zone),
      m_combo(zone.hotKey),
      m_recorder(new HotKeyRecorder(monitor, m_combo, this)),
      m_done(new QPushButton(tr("Fertig"), this)),
      m_desktopNote(noteLabel(QStringLiteral("desktopNote"), this)),
      m_command(new QLabel(this)),
      m_boundTrigger(noteLabel(QStringLiteral("boundTrigger"), this))
{
    setObjectName(QStringLiteral("hotKeySheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(tr("Tastenkürzel"));
    setFixedWidth(kWidth);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->setSpacing(14);
    // The dialog follows the layout's size hint, so it grows and shrinks as showBinding() shows or
    // hides the notes. The 280 px labels plus two 20 px margins match the width of 320.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto *title = new QLabel(tr("Tastenkürzel für „%1“").arg(ui::displayName(zone.name)), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(ui::headlineFont());
    // The title contains the zone's name, which must appear literally even if it looks like
    // markup.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    title->setFixedWidth(kWidth - 2 * kPadding);
    layout->addWidget(title);

    auto *explanation = new QLabel(this);
    explanation->setObjectName(QStringLiteral("explanation"));
    explanation->setText(tr("Aktiviert diese Zone systemweit – auch wenn Orvalune im Hintergrund ist. "
                            "Mindestens Strg, Alt oder Super verwenden."));
    explanation->setFont(ui::captionFont());
    explanation->setWordWrap(true);
    // A fixed width gives the wrapped text its full height.
    explanation->setFixedWidth(kWidth - 2 * kPadding);
    ui::setTextColor(explanation, &ui::secondaryColor);
    layout->addWidget(explanation);

    layout->addWidget(m_desktopNote);
    // Where nothing can bind a key for the application, the desktop can bind one to this.
    m_command->setObjectName(QStringLiteral("toggleCommand"));
    m_command->setTextFormat(Qt::PlainText);
    m_command->setText(ui::toggleZoneCommand(zone));
    QFont commandFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    commandFont.setStyleHint(QFont::Monospace);
    commandFont.setPixelSize(ui::textsize::caption);
    m_command->setFont(commandFont);
    m_command->setWordWrap(true);
    m_command->setFixedWidth(kWidth - 2 * kPadding);
    // Selectable by mouse and keyboard, so the command can be copied into the desktop's settings.
    m_command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(m_command);

    layout->addWidget(m_recorder);
    layout->addWidget(m_boundTrigger);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_done->setObjectName(QStringLiteral("doneButton"));
    ui::glassProminentButton(m_done);
    // Return closes the sheet; the recorder's button gives up its auto-default role for this.
    m_done->setDefault(true);
    buttons->addWidget(m_done);
    layout->addLayout(buttons);

    connect(m_recorder, &HotKeyRecorder::comboChanged, this, &HotKeySheet::comboEdited);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    if (HotKeyCenter *hotKeys = HotKeyCenter::applicationCenter())
        connect(hotKeys, &HotKeyCenter::bindingsChanged, this, &HotKeySheet::showBinding);
    // Sets the initial visibility of the notes, since no signal has arrived yet.
    showBinding();
}

// Derives the texts and visibility of the notes and the command from the current state alone, so
// it can run at any time and repeatedly.
void HotKeySheet::showBinding()
{
    const HotKeyCenter *hotKeys = HotKeyCenter::applicationCenter();
    // Without the application's center there is nothing to say beyond the combination.
    const hotkey::HotKeyBinding binding = hotKeys ? hotKeys->binding() : hotkey::HotKeyBinding::grabbed;
    switch (binding) {
    case hotkey::HotKeyBinding::grabbed:
        m_desktopNote->setText({});
        break;
    case hotkey::HotKeyBinding::desktopDecides:
        m_desktopNote->setText(
            tr("Die Arbeitsumgebung legt die Tastenkombination fest; sie kann eine andere wählen oder nachfragen."));
        break;
    case hotkey::HotKeyBinding::unavailable:
        m_desktopNote->setText(tr("Globale Tastenkürzel sind auf dieser Arbeitsumgebung nicht verfügbar. Lege in ihren "
                                  "Einstellungen ein Tastenkürzel für diesen Befehl an:"));
        break;
    }
    m_desktopNote->setVisible(binding != hotkey::HotKeyBinding::grabbed);
    // The command completes the sentence of the note above it, which ends in a colon only in this
    // case.
    m_command->setVisible(binding == hotkey::HotKeyBinding::unavailable);

    // What the desktop made of the combination, which may not be the one recorded.
    const bool decides = binding == hotkey::HotKeyBinding::desktopDecides && m_combo;
    // A missing center counts as grabbed above, so hotKeys cannot be null inside this branch.
    if (decides) {
        const QString bound = hotKeys->boundTrigger(m_zone.id.toString(QUuid::WithoutBraces));
        m_boundTrigger->setText(bound.isEmpty() ? tr("Die Arbeitsumgebung hat noch keine Tastenkombination zugewiesen.")
                                                : tr("Zugewiesen: %1").arg(bound));
    }
    // Without a combination, or when the desktop does not decide, the label is hidden and may keep
    // its old text.
    m_boundTrigger->setVisible(decides);
}

void HotKeySheet::comboEdited(const std::optional<HotKeyCombo> &combo)
{
    if (combo == m_combo)
        return;
    // Updated before the store is called, so a binding change signalled during that call already
    // finds the new combination in showBinding().
    m_combo = combo;
    m_zones.setHotKey(m_combo, m_zone);
    // Setting or removing the combination decides whether the assigned trigger is shown, even if
    // the center signals no change.
    showBinding();
}
