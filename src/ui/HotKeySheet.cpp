#include "ui/HotKeySheet.h"

#include "ui/HotKeyRecorder.h"
#include "ui/Styles.h"
#include "zones/ZoneStore.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int kWidth = 320;
constexpr int kPadding = 20;
} // namespace

HotKeySheet::HotKeySheet(ZoneStore &zones, const Zone &zone, keys::KeyMonitor *monitor, QWidget *parent)
    : QDialog(parent),
      m_zones(zones),
      m_zone(zone),
      m_combo(zone.hotKey),
      m_recorder(new HotKeyRecorder(monitor, m_combo, this)),
      m_done(new QPushButton(tr("Fertig"), this))
{
    setObjectName(QStringLiteral("hotKeySheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(tr("Tastenkürzel"));
    setFixedWidth(kWidth);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->setSpacing(14);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto *title = new QLabel(tr("Tastenkürzel für „%1“").arg(ui::displayName(zone.name)), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(ui::headlineFont());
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

    layout->addWidget(m_recorder);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_done->setObjectName(QStringLiteral("doneButton"));
    ui::glassProminentButton(m_done);
    m_done->setDefault(true);
    buttons->addWidget(m_done);
    layout->addLayout(buttons);

    connect(m_recorder, &HotKeyRecorder::comboChanged, this, &HotKeySheet::comboEdited);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
}

void HotKeySheet::comboEdited(const std::optional<HotKeyCombo> &combo)
{
    if (combo == m_combo)
        return;
    m_combo = combo;
    m_zones.setHotKey(m_combo, m_zone);
}
