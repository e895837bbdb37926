#include "ui/MainView.h"

#include "ui/CalibrationDialog.h"

#include "audio/MultiOutputController.h"
#include "ports/ApplicationResources.h"
#include "ports/AudioEngine.h"
#include "ports/Preferences.h"
#include "tone/ToneGenerator.h"
#include "ui/Appearance.h"
#include "ui/DeviceRow.h"
#include "ui/Icons.h"
#include "ui/NetworkSpeakerDialog.h"
#include "ui/Styles.h"
#include "ui/ZonesSection.h"
#include "zones/ZoneStore.h"

#include <QActionGroup>
#include <QElapsedTimer>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace {

// Rows are built in batches of this much time, well within a frame, leaving room for the layout
// and paint that follow.
constexpr qint64 kBatchNs = 3'000'000;
// As many new rows as are built at once when the device list changes.
constexpr qsizetype kImmediateRows = 8;

// The footer's backdrop: the window colour with a faint wash of the text colour, reaching to
// the window's edges.
class MaterialBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        painter.fillRect(rect(), ui::withAlpha(palette().color(QPalette::WindowText), 0.035));
    }
};

// A menu button that shows only its image: the style's menu arrow would sit on top of it.
class ImageMenuButton : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QStylePainter painter(this);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        option.features &= ~QStyleOptionToolButton::HasMenu;
        painter.drawComplexControl(QStyle::CC_ToolButton, option);
    }
};

QColor dividerColor(const QPalette &palette)
{
    return ui::withAlpha(palette.color(QPalette::WindowText), 0.14);
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setLineWidth(1);
    line->setFixedHeight(1);
    ui::setTextColor(line, &dividerColor);
    return line;
}

} // namespace

namespace ui {

// A few words the user should read, shown until there is nothing to say: a symbol, then the
// text, wrapped, on a card; a problem has a warning sign on a faint orange card.
class Notice : public QWidget {
public:
    // `outer` is kept free around the card.
    Notice(const QString &name, const QMargins &outer, QWidget *parent) : QWidget(parent), m_outer(outer)
    {
        setObjectName(name);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(outer + QMargins(10, 7, 10, 7));
        row->setSpacing(8);
        m_icon = new QLabel(this);
        m_icon->setObjectName(name + QStringLiteral("Icon"));
        m_icon->setFixedSize(16, 16);
        m_text = new QLabel(this);
        m_text->setObjectName(name + QStringLiteral("Text"));
        // Device and zone names go in as they are.
        m_text->setTextFormat(Qt::PlainText);
        m_text->setWordWrap(true);
        m_text->setFont(ui::systemFont(12));
        // A folder in the text can be copied.
        m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(m_icon, 0, Qt::AlignTop);
        row->addWidget(m_text, 1);
        hide();
    }

    void say(const std::optional<QString> &text, bool problem)
    {
        setVisible(text.has_value());
        if (!text)
            return;
        m_text->setText(ui::displayMessage(*text));
        m_problem = problem;
        setProperty("problem", problem);
        setProperty("symbol", symbol());
        drawIcon();
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF card = QRectF(rect().marginsRemoved(m_outer)).adjusted(0.5, 0.5, -0.5, -0.5);
        const QColor tint = m_problem ? ui::orangeColor() : palette().color(QPalette::WindowText);
        painter.setPen(ui::withAlpha(tint, m_problem ? 0.55 : 0.14));
        painter.setBrush(ui::withAlpha(tint, m_problem ? 0.14 : 0.04));
        painter.drawRoundedRect(card, 7, 7);
    }

    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::PaletteChange)
            drawIcon();
        QWidget::changeEvent(event);
    }

private:
    QString symbol() const
    {
        return m_problem ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("checkmark.circle.fill");
    }
    void drawIcon()
    {
        const QColor color = m_problem ? ui::orangeColor() : ui::greenColor();
        m_icon->setPixmap(ui::symbolPixmap(symbol(), 16, color, devicePixelRatioF()));
    }

    QMargins m_outer;
    QLabel *m_icon = nullptr;
    QLabel *m_text = nullptr;
    bool m_problem = false;
};

} // namespace ui

MainView::MainView(MultiOutputController &controller, ZoneStore &zones, Preferences &preferences,
                   std::unique_ptr<engine::AudioEngine> engine, QWidget *parent)
    : QWidget(parent),
      m_controller(controller),
      m_zones(zones),
      m_preferences(preferences),
      m_tone(std::make_unique<ToneGenerator>(std::move(engine)))
{
    setObjectName(QStringLiteral("mainView"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(buildHeader());
    stack->addWidget(divider(this));
    m_saveNotice = new ui::Notice(QStringLiteral("saveNotice"), QMargins(12, 8, 12, 4), this);
    stack->addWidget(m_saveNotice);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scrollArea"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setBackgroundRole(QPalette::Window);
    auto *middle = new QWidget(scroll);
    middle->setObjectName(QStringLiteral("scrollContent"));
    // The content grows and shrinks at its bottom as devices come and go: only what a change
    // uncovers is painted, not all that is in view.
    middle->setAttribute(Qt::WA_StaticContents);
    middle->setBackgroundRole(QPalette::Window);
    auto *middleLayout = new QVBoxLayout(middle);
    middleLayout->setContentsMargins(0, 0, 0, 0);
    middleLayout->setSpacing(0);
    m_zonesSection = new ZonesSection(m_controller, m_zones, middle);
    m_zonesSection->setObjectName(QStringLiteral("zonesSection"));
    middleLayout->addWidget(m_zonesSection);
    middleLayout->addWidget(buildDeviceSection());
    middleLayout->addStretch(1);
    scroll->setWidget(middle);
    stack->addWidget(scroll, 1);

    stack->addWidget(divider(this));
    stack->addWidget(buildFooter());

    m_buildTimer.setSingleShot(true);
    connect(&m_buildTimer, &QTimer::timeout, this, &MainView::buildPendingBatch);
    connect(&m_retireTimer, &QTimer::timeout, this, [this] {
        constexpr int kRowsPerBatch = 24;
        for (int n = 0; n < kRowsPerBatch && !m_retired.isEmpty(); ++n)
            if (DeviceRow *row = m_retired.takeLast())
                row->deleteLater();
        if (m_retired.isEmpty())
            m_retireTimer.stop();
    });
    connect(&m_controller, &MultiOutputController::devicesChanged, this, &MainView::devicesChanged);
    connect(&m_controller, &MultiOutputController::selectedChanged, this, [this] {
        updateRows();
        updateFooter();
    });
    connect(&m_controller, &MultiOutputController::isActiveChanged, this, [this] {
        updateRows();
        updateHeader();
        updateFooter();
    });
    connect(&m_controller, &MultiOutputController::isActivatingChanged, this, &MainView::updateFooter);
    connect(&m_controller, &MultiOutputController::volumesChanged, this, &MainView::updateRows);
    connect(&m_controller, &MultiOutputController::delaysMsChanged, this, &MainView::updateRows);
    connect(&m_controller, &MultiOutputController::statusMessageChanged, this, &MainView::updateStatus);
    connect(&m_controller, &MultiOutputController::serverReachableChanged, this, &MainView::updatePlaceholder);
    connect(m_tone.get(), &ToneGenerator::isPlayingChanged, this, &MainView::updateTone);
    m_preferences.observe(this, [this](const QString &key) {
        updateSaveNotice();
        if (key == appearance::kPreferenceKey)
            updateAppearance();
    });

    devicesChanged();
    updateStatus();
    updateSaveNotice();
    updateHeader();
    updateFooter();
    updateTone();
    updateAppearance();
    restyle();
}

MainView::~MainView() = default;

QWidget *MainView::buildHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(20, 16, 20, 16);
    row->setSpacing(12);

    m_logo = new QLabel(header);
    m_logo->setObjectName(QStringLiteral("logo"));
    m_logo->setFixedSize(36, 36);
    row->addWidget(m_logo, 0, Qt::AlignVCenter);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(QStringLiteral("Orvalune"), header);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(ui::systemFont(22, QFont::DemiBold));
    m_subtitle = new QLabel(QStringLiteral("Mehrere Lautsprecher gleichzeitig"), header);
    m_subtitle->setObjectName(QStringLiteral("subtitle"));
    m_subtitle->setFont(ui::subheadlineFont());
    ui::setTextColor(m_subtitle, &ui::secondaryColor);
    titles->addWidget(title);
    titles->addWidget(m_subtitle);
    row->addLayout(titles);
    row->addStretch(1);

    // The status pill: a small dot 5 points before the text, in green, on a faint green capsule.
    m_pill = new QWidget(header);
    m_pill->setObjectName(QStringLiteral("activePill"));
    auto *pillRow = new QHBoxLayout(m_pill);
    pillRow->setContentsMargins(10, 5, 10, 5);
    pillRow->setSpacing(5);
    m_pillDot = new QLabel(m_pill);
    m_pillDot->setObjectName(QStringLiteral("activePillDot"));
    m_pillText = new QLabel(QStringLiteral("Aktiv"), m_pill);
    m_pillText->setObjectName(QStringLiteral("activePillText"));
    m_pillText->setFont(ui::captionFont(QFont::Medium));
    ui::setTextColor(m_pillText, ui::greenColor());
    pillRow->addWidget(m_pillDot, 0, Qt::AlignVCenter);
    pillRow->addWidget(m_pillText, 0, Qt::AlignVCenter);
    ui::glassPill(m_pill, ui::withAlpha(ui::greenColor(), 0.25));
    row->addWidget(m_pill, 0, Qt::AlignVCenter);

    m_appearanceButton = new ImageMenuButton(header);
    m_appearanceButton->setObjectName(QStringLiteral("appearanceMenu"));
    m_appearanceButton->setAutoRaise(true);
    m_appearanceButton->setPopupMode(QToolButton::InstantPopup);
    m_appearanceButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_appearanceButton->setIconSize(QSize(16, 16));
    m_appearanceButton->setToolTip(QStringLiteral("Erscheinungsbild"));
    m_appearanceButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_appearanceMenu = new QMenu(QStringLiteral("Erscheinungsbild"), m_appearanceButton);
    m_appearanceMenu->setObjectName(QStringLiteral("appearancePicker"));
    m_appearanceMenu->addSection(QStringLiteral("Erscheinungsbild"));
    // The style sizes a menu by its entries only; the section title is wider than they are.
    m_appearanceMenu->setMinimumWidth(
        m_appearanceMenu->fontMetrics().horizontalAdvance(QStringLiteral("Erscheinungsbild")) + 40);
    auto *group = new QActionGroup(m_appearanceMenu);
    // Optional, so that a stored value that names no case leaves every entry unchecked.
    group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    for (Appearance option : appearance::allCases()) {
        QAction *action =
            m_appearanceMenu->addAction(ui::symbolIcon(appearance::icon(option)), appearance::label(option));
        action->setObjectName(QStringLiteral("appearance.") + appearance::rawValue(option));
        action->setData(appearance::rawValue(option));
        action->setCheckable(true);
        group->addAction(action);
        connect(action, &QAction::triggered, this,
                [this, raw = appearance::rawValue(option)] { chooseAppearance(raw); });
    }
    m_appearanceButton->setMenu(m_appearanceMenu);
    ui::borderlessButton(m_appearanceButton);
    row->addWidget(m_appearanceButton, 0, Qt::AlignVCenter);

    m_reload = new QToolButton(header);
    m_reload->setObjectName(QStringLiteral("reloadButton"));
    m_reload->setAutoRaise(true);
    m_reload->setIconSize(QSize(16, 16));
    m_reload->setToolTip(QStringLiteral("Geräte neu laden"));
    ui::borderlessButton(m_reload);
    connect(m_reload, &QToolButton::clicked, this, [this] { m_controller.refresh(); });
    row->addWidget(m_reload, 0, Qt::AlignVCenter);
    return header;
}

QWidget *MainView::buildDeviceSection()
{
    auto *section = new QWidget(this);
    section->setObjectName(QStringLiteral("deviceSection"));
    section->setAttribute(Qt::WA_StaticContents);
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_placeholder = new QWidget(section);
    m_placeholder->setObjectName(QStringLiteral("devicePlaceholder"));
    auto *empty = new QVBoxLayout(m_placeholder);
    empty->setContentsMargins(20, 0, 20, 20);
    empty->setSpacing(8);
    empty->addSpacing(60);
    m_placeholderIcon = new QLabel(m_placeholder);
    m_placeholderIcon->setObjectName(QStringLiteral("placeholderIcon"));
    m_placeholderIcon->setAlignment(Qt::AlignCenter);
    m_placeholderTitle = new QLabel(m_placeholder);
    m_placeholderTitle->setObjectName(QStringLiteral("placeholderTitle"));
    m_placeholderTitle->setAlignment(Qt::AlignCenter);
    m_placeholderTitle->setFont(ui::systemFont(17, QFont::Bold));
    m_placeholderText = new QLabel(m_placeholder);
    m_placeholderText->setObjectName(QStringLiteral("placeholderDescription"));
    m_placeholderText->setAlignment(Qt::AlignCenter);
    m_placeholderText->setWordWrap(true);
    m_placeholderText->setFont(ui::bodyFont());
    ui::setTextColor(m_placeholderText, &ui::secondaryColor);
    empty->addWidget(m_placeholderIcon);
    empty->addSpacing(4);
    empty->addWidget(m_placeholderTitle);
    empty->addWidget(m_placeholderText);
    column->addWidget(m_placeholder);

    m_deviceList = new QWidget(section);
    m_deviceList->setObjectName(QStringLiteral("deviceList"));
    m_deviceList->setAttribute(Qt::WA_StaticContents);
    m_rowsLayout = new QVBoxLayout(m_deviceList);
    m_rowsLayout->setContentsMargins(12, 8, 12, 8);
    m_rowsLayout->setSpacing(2);
    auto *heading = new QLabel(QStringLiteral("Geräte"), m_deviceList);
    heading->setObjectName(QStringLiteral("devicesHeading"));
    heading->setFont(ui::systemFont(12, QFont::DemiBold));
    heading->setContentsMargins(12, 6, 12, 0);
    ui::setTextColor(heading, &ui::secondaryColor);
    m_rowsLayout->addWidget(heading);
    m_pendingSpace = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_rowsLayout->addItem(m_pendingSpace);
    // The list grows at once to what its rows need, before they are placed: otherwise a list
    // that got many rows at once squeezes every row into its old height first and stretches
    // them back once the scrolling content has grown.
    m_rowsLayout->setSizeConstraint(QLayout::SetMinimumSize);
    column->addWidget(m_deviceList);
    if (QWidget *network = ui::networkSpeakerControls(m_deviceList, section))
        column->addWidget(network);
    return section;
}

QWidget *MainView::buildFooter()
{
    auto *footer = new MaterialBackground(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto *column = new QVBoxLayout(footer);
    column->setContentsMargins(20, 12, 20, 10);
    column->setSpacing(8);

    m_statusNotice = new ui::Notice(QStringLiteral("statusNotice"), QMargins(), footer);
    column->addWidget(m_statusNotice);

    auto *buttons = new QWidget;
    auto *row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);

    m_toneButton = new QPushButton(buttons);
    m_toneButton->setObjectName(QStringLiteral("toneButton"));
    ui::glassButton(m_toneButton, true);
    connect(m_toneButton, &QPushButton::clicked, this, [this] {
        if (m_tone->isPlaying())
            m_tone->stop();
        else
            m_tone->start();
    });
    row->addWidget(m_toneButton);

    auto *calibrate = new QPushButton(QStringLiteral("Einmessen…"), buttons);
    calibrate->setObjectName(QStringLiteral("calibrateButton"));
    calibrate->setToolTip(QStringLiteral("Die Verzögerungen mit einem Mikrofon messen"));
    ui::glassButton(calibrate, true);
    const auto updateCalibrate = [this, calibrate] {
        calibrate->setEnabled(calibration::measurementAvailable() && m_controller.selected().size() >= 2);
    };
    connect(&m_controller, &MultiOutputController::selectedChanged, calibrate, updateCalibrate);
    updateCalibrate();
    connect(calibrate, &QPushButton::clicked, this, [this] {
        auto *dialog = new CalibrationDialog(m_controller, calibration::makeMeasurement(), this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    });
    row->addWidget(calibrate);
    row->addStretch(1);

    m_deactivate = new QPushButton(QStringLiteral("Deaktivieren"), buttons);
    m_deactivate->setObjectName(QStringLiteral("deactivateButton"));
    ui::glassButton(m_deactivate, true);
    ui::setButtonTint(m_deactivate, ui::redColor());
    connect(m_deactivate, &QPushButton::clicked, this, [this] { m_controller.deactivate(); });
    row->addWidget(m_deactivate);

    m_activate = new QPushButton(QStringLiteral("Aktivieren"), buttons);
    m_activate->setObjectName(QStringLiteral("activateButton"));
    ui::glassProminentButton(m_activate, true);
    connect(m_activate, &QPushButton::clicked, this, [this] {
        if (!m_controller.isActivating())
            m_controller.beginActivate();
    });
    row->addWidget(m_activate);

    column->addWidget(new ui::GlassContainer(10, buttons, footer));
    m_copyright = new ui::CopyrightFooter(footer);
    column->addWidget(m_copyright);
    return footer;
}

void MainView::devicesChanged()
{
    const QList<AudioOutputDevice> &devices = m_controller.devices();
    QHash<hal::AudioObjectID, DeviceRow *> kept;
    kept.reserve(devices.size());
    QList<DeviceRow *> order;
    order.reserve(devices.size());
    m_pending.clear();
    for (const AudioOutputDevice &device : devices) {
        if (DeviceRow *row = m_rows.take(device.id)) {
            if (!(row->device() == device))
                row->setDevice(device);
            kept.insert(device.id, row);
            order << row;
        } else {
            m_pending << device.id;
        }
    }
    // What is left belongs to devices that are gone. Deleted later: the change may have been
    // set off from inside one of their own handlers.
    for (DeviceRow *gone : std::as_const(m_rows)) {
        m_rowsLayout->removeWidget(gone);
        gone->hide();
        m_retired << gone;
        m_rowOrder.removeOne(gone);
    }
    if (!m_retired.isEmpty() && !m_retireTimer.isActive())
        m_retireTimer.start(0);
    m_rows = kept;
    placeRows(order);

    // A device or two that come show at once. Before the window is shown it also builds what the
    // screen can show, so that it opens complete; the rest come in batches from the event loop,
    // since a burst of devices may be hundreds long. In a shown window a burst comes wholly in
    // batches: the pass that read the list (the first listing after the map among them) has
    // already held the loop for reading hundreds of devices.
    qsizetype now = kImmediateRows;
    if (!isVisible())
        now = std::max(now, rowsFittingOnScreen() - m_rowOrder.size());
    else if (m_pending.size() > kImmediateRows)
        now = 0;
    buildRows(now, isVisible() ? kBatchNs : -1);
    updatePendingSpace();
    scheduleBuild();

    updatePlaceholder();
    updateRows();
    updateFooter();
}

// Moves the rows that keep their device into the new order with as few moves as there are
// rows that changed place: the longest run of rows that stay in order stays where it is, the
// rest are taken out and put back at their new place.
void MainView::placeRows(const QList<DeviceRow *> &order)
{
    // Not QList's ==: Qt 6.4 hands two empty lists' null data to memcmp.
    if (std::equal(order.cbegin(), order.cend(), m_rowOrder.cbegin(), m_rowOrder.cend()))
        return;
    QHash<DeviceRow *, qsizetype> was;
    was.reserve(m_rowOrder.size());
    for (qsizetype i = 0; i < m_rowOrder.size(); ++i)
        was.insert(m_rowOrder[i], i);
    // Longest increasing run of former places, by patience sorting.
    const qsizetype n = order.size();
    std::vector<qsizetype> tails;                 // index into order of the smallest tail of each run length
    std::vector<qsizetype> before(size_t(n), -1); // predecessor in the run
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype place = was.value(order[i]);
        const auto at = std::lower_bound(tails.begin(), tails.end(), place,
                                         [&](qsizetype t, qsizetype p) { return was.value(order[t]) < p; });
        if (at != tails.begin())
            before[size_t(i)] = *(at - 1);
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    std::vector<bool> stays(size_t(n), false);
    for (qsizetype i = tails.empty() ? -1 : tails.back(); i >= 0; i = before[size_t(i)])
        stays[size_t(i)] = true;
    for (qsizetype i = 0; i < n; ++i)
        if (!stays[size_t(i)])
            m_rowsLayout->removeWidget(order[i]);
    // The heading comes first in the layout; the rows that stay are in order, so each row put
    // back in ascending order lands at its own place.
    for (qsizetype i = 0; i < n; ++i)
        if (!stays[size_t(i)])
            m_rowsLayout->insertWidget(1 + int(i), order[i]);
    m_rowOrder = order;
}

DeviceRow *MainView::makeRow(const AudioOutputDevice &device)
{
    const hal::AudioObjectID id = device.id;
    DeviceRow::Bindings bindings;
    bindings.setVolume = [this, id](float volume) {
        for (const AudioOutputDevice &current : m_controller.devices())
            if (current.id == id) {
                m_controller.setVolume(volume, current);
                return;
            }
    };
    bindings.setDelayMs = [this, id](double ms) { m_controller.setDelayMs(id, ms); };
    bindings.onDelayCommit = [this, id] {
        m_controller.commitDelay(id);
        if (m_controller.isActive())
            m_controller.rebuildAggregate();
    };
    bindings.onVolumeCommit = [this, id] { m_controller.commitVolume(id); };
    bindings.onToggle = [this, id] {
        if (m_controller.isActive())
            return;
        m_controller.setDeviceSelected(id, !m_controller.selected().contains(id));
    };
    auto *row = new DeviceRow(device, std::move(bindings), m_deviceList);
    row->setState(stateFor(id));
    return row;
}

// Builds the first `count` pending rows, or as many as can be made in `budgetNs` (at least one),
// and puts each at its place among the built ones.
void MainView::buildRows(qsizetype count, qint64 budgetNs)
{
    count = std::min(count, m_pending.size());
    if (count <= 0)
        return;
    const QList<AudioOutputDevice> &devices = m_controller.devices();
    QHash<hal::AudioObjectID, qsizetype> place;
    place.reserve(devices.size());
    for (qsizetype i = 0; i < devices.size(); ++i)
        place.insert(devices[i].id, i);
    // Showing a widget lays out its visible parents at once: with the list's layout switched off
    // meanwhile, the new rows are laid out together, once, when the event loop comes to it and
    // before anything is painted.
    m_rowsLayout->setEnabled(false);
    const bool shown = m_deviceList->isVisible();
    const QMargins margins = m_rowsLayout->contentsMargins();
    const int left = margins.left();
    const int width = m_deviceList->contentsRect().width() - margins.left() - margins.right();
    QElapsedTimer spent;
    spent.start();
    for (qsizetype n = 0; n < count; ++n) {
        const hal::AudioObjectID id = m_pending.takeFirst();
        const qsizetype own = place.value(id);
        DeviceRow *row = makeRow(devices[own]);
        m_rows.insert(id, row);
        const auto at = std::lower_bound(m_rowOrder.begin(), m_rowOrder.end(), own,
                                         [&](DeviceRow *r, qsizetype p) { return place.value(r->device().id) < p; });
        const qsizetype index = at - m_rowOrder.begin();
        m_rowOrder.insert(index, row);
        m_rowsLayout->insertWidget(1 + int(index), row);
        const int height = row->sizeHint().height();
        if (!row->state().isSelected)
            m_plainRowHeight = height;
        if (shown) {
            // Put where the layout will put it, so that showing it repaints only that place.
            const QWidget *above = index > 0 ? m_rowOrder[index - 1] : m_rowsLayout->itemAt(0)->widget();
            row->setGeometry(left, above->geometry().bottom() + 1 + m_rowsLayout->spacing(), width, height);
            row->show();
        }
        if (budgetNs >= 0 && spent.nsecsElapsed() >= budgetNs)
            break;
    }
    m_rowsLayout->setEnabled(true);
    m_rowsLayout->invalidate();
}

void MainView::buildPendingBatch()
{
    buildRows(m_pending.size(), kBatchNs);
    updatePendingSpace();
    scheduleBuild();
}

// The rest of the rows wait until the window has been painted once, so that it comes up as soon
// as it would with a short list. A window that is covered at first, as by the splash, gets them
// a little later all the same; a hidden one gets them when it is shown.
void MainView::scheduleBuild()
{
    constexpr int kFirstPaintWaitMs = 50;
    if (m_pending.isEmpty()) {
        m_buildTimer.stop();
        return;
    }
    if (!isVisible())
        return;
    if (m_painted)
        m_buildTimer.start(0);
    else if (!m_buildTimer.isActive())
        m_buildTimer.start(kFirstPaintWaitMs);
}

void MainView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    scheduleBuild();
}

void MainView::paintEvent(QPaintEvent *)
{
    if (m_painted)
        return;
    m_painted = true;
    scheduleBuild();
}

qsizetype MainView::rowsFittingOnScreen() const
{
    // No row is lower than its two lines of text in its padding.
    constexpr int kLowestRow = 44;
    const QScreen *shownOn = screen();
    const int height = shownOn ? shownOn->availableGeometry().height() : 1080;
    return height / kLowestRow + 1;
}

void MainView::updatePendingSpace()
{
    // As tall as the rows will be, so that the list keeps its height while they come in and
    // each batch lays out the list alone, not the whole scrolling content again.
    int height = 0;
    if (!m_pending.isEmpty())
        height = int(m_pending.size()) * (m_plainRowHeight + m_rowsLayout->spacing());
    if (m_pendingSpace->sizeHint().height() == height)
        return;
    m_pendingSpace->changeSize(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_rowsLayout->invalidate();
}

DeviceRow::State MainView::stateFor(hal::AudioObjectID id) const
{
    DeviceRow::State state;
    state.isSelected = m_controller.selected().contains(id);
    state.isLocked = m_controller.isActive();
    state.meterActive = state.isLocked && state.isSelected;
    state.volume = m_controller.volumes().value(id, 1.0f);
    state.delayMs = m_controller.delaysMs().value(id, 0.0);
    return state;
}

// Without a sound server the list is empty whatever is plugged in: the user is sent to the
// server, not to the speakers.
void MainView::updatePlaceholder()
{
    const bool reachable = m_controller.serverReachable();
    const bool empty = !reachable || m_controller.devices().isEmpty();
    // Until the first listing is in, an empty list is no news to tell.
    m_placeholder->setVisible(empty && m_controller.hasListed());
    m_deviceList->setVisible(!empty);
    if (reachable) {
        m_placeholderTitle->setText(QStringLiteral("Keine Ausgabegeräte"));
        m_placeholderText->setText(QStringLiteral("Verbinde Lautsprecher und lade neu."));
        m_placeholderIcon->setProperty("symbol", QStringLiteral("speaker.slash"));
    } else {
        m_placeholderTitle->setText(QStringLiteral("Kein Soundserver erreichbar"));
        m_placeholderText->setText(
            QStringLiteral("Orvalune braucht einen laufenden Soundserver (PulseAudio oder PipeWire)."));
        m_placeholderIcon->setProperty("symbol", QStringLiteral("waveform.slash"));
    }
    m_placeholderIcon->setPixmap(ui::symbolPixmap(m_placeholderIcon->property("symbol").toString(), 44,
                                                  ui::secondaryColor(palette()), devicePixelRatioF()));
}

void MainView::updateStatus()
{
    m_statusNotice->say(m_controller.statusMessage(), m_controller.statusIsProblem());
}

// The change stays in memory for this run and goes out with the next change that can be saved.
void MainView::updateSaveNotice()
{
    if (m_preferences.isDurable()) {
        m_saveNotice->say(std::nullopt, true);
        return;
    }
    m_saveNotice->say(QStringLiteral("Einstellungen konnten nicht gespeichert werden: %1. Änderungen gelten nur "
                                     "bis zum Beenden.")
                          .arg(m_preferences.location()),
                      true);
}

// Only rows whose state differs from what they show are touched.
void MainView::updateRows()
{
    for (DeviceRow *row : std::as_const(m_rowOrder))
        row->setState(stateFor(row->device().id));
    // The meters' sound is watched for every metered device, built or still to come.
    QStringList metered;
    if (m_controller.isActive()) {
        const DeviceIDSet &selected = m_controller.selected();
        for (const AudioOutputDevice &device : m_controller.devices())
            if (selected.contains(device.id))
                metered << device.uid;
    }
    watchLevels(metered);
}

void MainView::watchLevels(const QStringList &uids)
{
    if (uids == m_levelsWatched)
        return;
    m_levelsWatched = uids;
    levels::LevelMonitor *monitor = levels::applicationLevelMonitor();
    if (uids.isEmpty() || !monitor) {
        m_levelWatch.reset();
        return;
    }
    // The new watch is made before the old one goes, so a device in both keeps its stream.
    auto watch = monitor->watch(uids, [this](const QString &uid, float peak) {
        for (DeviceRow *row : std::as_const(m_rowOrder))
            if (row->device().uid == uid)
                row->setSoundLevel(peak);
    });
    m_levelWatch = std::move(watch);
}

void MainView::updateHeader()
{
    const bool active = m_controller.isActive();
    m_pill->setVisible(active);
    m_reload->setEnabled(!active);
}

void MainView::updateFooter()
{
    const bool active = m_controller.isActive();
    // The two buttons take turns in one place: the focus goes from one to the other, not on to
    // whatever comes next in the window.
    const bool focused = m_deactivate->hasFocus() || m_activate->hasFocus();
    m_deactivate->setVisible(active);
    m_activate->setVisible(!active);
    const qsizetype count = m_controller.selected().size();
    m_activate->setText(count == 0 ? QStringLiteral("Aktivieren") : QStringLiteral("Aktivieren (%1)").arg(count));
    // Disabled while the output is being built, the button would hand the focus on.
    if (!m_controller.isActivating())
        m_activate->setEnabled(m_controller.canActivate());
    if (focused)
        (active ? m_deactivate : m_activate)->setFocus(Qt::OtherFocusReason);
}

void MainView::updateTone()
{
    const bool playing = m_tone->isPlaying();
    const QString symbol = playing ? QStringLiteral("stop.fill") : QStringLiteral("play.fill");
    m_toneButton->setText(playing ? QStringLiteral("Stopp") : QStringLiteral("Testton"));
    m_toneButton->setIcon(ui::symbolIcon(symbol, palette().color(QPalette::ButtonText)));
}

QString MainView::appearanceRaw() const
{
    return m_preferences.string(appearance::kPreferenceKey).value_or(QStringLiteral("system"));
}

void MainView::chooseAppearance(const QString &raw)
{
    m_preferences.setString(appearance::kPreferenceKey, raw);
    // A store that reports no change would leave the menu as the click left it.
    updateAppearance();
}

void MainView::updateAppearance()
{
    const QString raw = appearanceRaw();
    const Appearance shown = appearance::fromRawValue(raw).value_or(Appearance::system);
    m_appearanceButton->setIcon(ui::symbolIcon(appearance::icon(shown), ui::secondaryColor(palette())));
    m_appearanceButton->setProperty("symbol", appearance::icon(shown));
    for (QAction *action : m_appearanceMenu->actions())
        if (action->isCheckable())
            action->setChecked(action->data().toString() == raw);
}

void MainView::restyle()
{
    const QColor secondary = ui::secondaryColor(palette());
    m_reload->setIcon(ui::symbolIcon(QStringLiteral("arrow.clockwise"), secondary));
    m_placeholderIcon->setPixmap(
        ui::symbolPixmap(m_placeholderIcon->property("symbol").toString(), 44, secondary, devicePixelRatioF()));
    m_pillDot->setPixmap(ui::symbolPixmap(QStringLiteral("circle.fill"), 7, ui::greenColor(), devicePixelRatioF()));
    const QString logoPath = resources::resourcePath(QStringLiteral("AppLogo"));
    QPixmap logo(logoPath);
    if (!logo.isNull()) {
        const qreal dpr = devicePixelRatioF();
        logo = logo.scaled(QSize(36, 36) * dpr, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        logo.setDevicePixelRatio(dpr);
        m_logo->setPixmap(logo);
    }
    updateTone();
    updateAppearance();
}

bool MainView::focusNextPrevChild(bool next)
{
    // Tab follows the window from top to bottom: the rows are made after the footer, so Qt's own
    // chain, which goes by the order widgets were made in, would visit them last.
    return ui::moveFocusInLayoutOrder(this, next) || QWidget::focusNextPrevChild(next);
}

void MainView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}
