/*
 * Builds the dialog that turns an output of another machine into a device here, and the controls
 * that open it. A typed or discovered host goes through connectToHost, whose answer fills the
 * output list in showOutputs; addChosen then hands the chosen output to the NetworkSpeakerList,
 * whose signals refresh the added speakers through updateAdded. Answers come back through
 * callbacks, so m_request, m_listed and m_adding record what is still open, and updateButtons
 * derives from the latter two and the selections what can be pressed. RowMenu offers removal
 * straight from the device list, without the dialog.
 */
#include "ui/NetworkSpeakerDialog.h"

#include "audio/NetworkAddress.h"
#include "ui/DeviceRow.h"
#include "ui/Styles.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The roles carry the exact names behind the shown texts, which are shortened or decorated and so
// cannot serve as keys. nameRole holds the remote output's name in the output list, but the local
// sink in the list of added speakers.
constexpr int nameRole = Qt::UserRole;
constexpr int hostRole = Qt::UserRole + 1;

QLabel *heading(const QString &text)
{
    auto *label = new QLabel(text);
    label->setFont(ui::systemFont(12, QFont::DemiBold));
    label->setContentsMargins(0, 8, 0, 0);
    return label;
}

// The menu on the row of an added network speaker.
class RowMenu : public QObject {
public:
    // The filter belongs to its parent and stops filtering when that is destroyed. The device list
    // and the speaker list are only referred to, not owned.
    RowMenu(QWidget *deviceList, NetworkSpeakerList &speakers, QObject *parent)
        : QObject(parent),
          m_list(deviceList),
          m_speakers(speakers)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_list || event->type() != QEvent::ContextMenu)
            return false;
        const auto *menuEvent = static_cast<QContextMenuEvent *>(event);
        DeviceRow *row = nullptr;
        // The widget under the pointer may lie deep inside a row, so the search climbs until it
        // meets a DeviceRow or the list itself. A failed cast leaves row null, which is also the
        // result over empty space.
        for (QWidget *w = m_list->childAt(menuEvent->pos()); w && w != m_list; w = w->parentWidget())
            if ((row = qobject_cast<DeviceRow *>(w)))
                break;
        // Rows of other devices have no entry in the speaker list; returning false leaves the
        // event to its usual handling.
        if (!row || !m_speakers.byLocalSink(row->device().uid))
            return false;
        // exec below runs an event loop of its own, during which rows may come and go. The action
        // therefore works on a copy of the uid and on the speaker list, not on the row or this
        // filter.
        const QString uid = row->device().uid;
        QMenu menu(m_list);
        NetworkSpeakerList &speakers = m_speakers;
        menu.addAction(QStringLiteral("Netzwerk-Lautsprecher entfernen"), m_list,
                       [&speakers, uid] { speakers.remove(uid); });
        menu.exec(menuEvent->globalPos());
        return true;
    }

private:
    QWidget *m_list;
    NetworkSpeakerList &m_speakers;
};

} // namespace

// All widgets are created before the first connect, because updateButtons reads the host field,
// both selections and three buttons; a signal reaching it earlier would meet pointers that are not
// set yet.
NetworkSpeakerDialog::NetworkSpeakerDialog(NetworkSpeakerList &speakers, QWidget *parent)
    : QDialog(parent),
      m_speakers(speakers)
{
    setWindowTitle(QStringLiteral("Netzwerk-Lautsprecher"));
    setObjectName(QStringLiteral("networkSpeakerDialog"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 16, 18, 14);
    column->setSpacing(6);

    auto *intro = new QLabel(QStringLiteral(
        "Ein Ausgabegerät eines anderen Rechners, dessen Soundserver Netzwerk-Clients zulässt, wird hier zu einem "
        "Gerät wie jedes andere: in Zonen, mit eigener Verzögerung."));
    intro->setWordWrap(true);
    column->addWidget(intro);

    m_discoveredLabel = heading(QStringLiteral("Im Netzwerk gefunden"));
    column->addWidget(m_discoveredLabel);
    m_discovered = new QListWidget;
    m_discovered->setObjectName(QStringLiteral("discoveredList"));
    m_discovered->setMaximumHeight(90);
    m_discovered->setSpacing(2);
    column->addWidget(m_discovered);
    // Heading and list stay hidden until the discovery below reports at least one server.
    m_discoveredLabel->hide();
    m_discovered->hide();

    column->addWidget(heading(QStringLiteral("Rechner")));
    auto *hostRow = new QHBoxLayout;
    m_host = new QLineEdit;
    m_host->setObjectName(QStringLiteral("hostField"));
    m_host->setPlaceholderText(QStringLiteral("Name oder Adresse, z. B. wohnzimmer-pi oder 192.168.1.20:4713"));
    m_host->setAccessibleName(QStringLiteral("Rechner"));
    m_host->setMaxLength(300);
    hostRow->addWidget(m_host, 1);
    m_connect = new QPushButton(QStringLiteral("Verbinden"));
    m_connect->setObjectName(QStringLiteral("connectButton"));
    hostRow->addWidget(m_connect);
    column->addLayout(hostRow);

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("networkStatus"));
    m_status->setWordWrap(true);
    // Names and problem texts from another machine end up here, so nothing in them may be taken
    // for markup.
    m_status->setTextFormat(Qt::PlainText);
    column->addWidget(m_status);

    column->addWidget(heading(QStringLiteral("Ausgabegeräte dort")));
    m_outputs = new QListWidget;
    m_outputs->setObjectName(QStringLiteral("outputList"));
    m_outputs->setAccessibleName(QStringLiteral("Ausgabegeräte dort"));
    m_outputs->setSpacing(2);
    column->addWidget(m_outputs, 1);
    auto *addRow = new QHBoxLayout;
    addRow->addStretch(1);
    m_add = new QPushButton(QStringLiteral("Hinzufügen"));
    m_add->setObjectName(QStringLiteral("addButton"));
    addRow->addWidget(m_add);
    column->addLayout(addRow);

    column->addWidget(heading(QStringLiteral("Hinzugefügt")));
    m_added = new QListWidget;
    m_added->setObjectName(QStringLiteral("addedList"));
    m_added->setAccessibleName(QStringLiteral("Hinzugefügte Netzwerk-Lautsprecher"));
    m_added->setMaximumHeight(110);
    m_added->setSpacing(2);
    column->addWidget(m_added);
    auto *bottom = new QHBoxLayout;
    m_remove = new QPushButton(QStringLiteral("Netzwerk-Lautsprecher entfernen"));
    m_remove->setObjectName(QStringLiteral("removeButton"));
    bottom->addWidget(m_remove);
    bottom->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Schließen"));
    bottom->addWidget(close);
    column->addLayout(bottom);

    connect(m_connect, &QPushButton::clicked, this, &NetworkSpeakerDialog::connectToHost);
    connect(m_host, &QLineEdit::returnPressed, this, &NetworkSpeakerDialog::connectToHost);
    connect(m_host, &QLineEdit::textChanged, this, &NetworkSpeakerDialog::updateButtons);
    connect(m_add, &QPushButton::clicked, this, &NetworkSpeakerDialog::addChosen);
    connect(m_outputs, &QListWidget::itemDoubleClicked, this, &NetworkSpeakerDialog::addChosen);
    connect(m_outputs, &QListWidget::currentRowChanged, this, &NetworkSpeakerDialog::updateButtons);
    connect(m_remove, &QPushButton::clicked, this, &NetworkSpeakerDialog::removeChosen);
    connect(m_added, &QListWidget::currentRowChanged, this, &NetworkSpeakerDialog::updateButtons);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // Writing the address into the host field first makes a click the same as typing it:
    // connectToHost reads the field, and textChanged enables the connect button.
    connect(m_discovered, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        m_host->setText(item->data(hostRole).toString());
        connectToHost();
    });
    connect(&m_speakers, &NetworkSpeakerList::speakersChanged, this, &NetworkSpeakerDialog::updateAdded);
    connect(&m_speakers, &NetworkSpeakerList::presenceChanged, this, &NetworkSpeakerDialog::updateAdded);

    // A report replaces the whole list, so servers missing from it drop out, and an empty report
    // hides heading and list again.
    m_speakers.port().discover(this, [this](const QList<network::DiscoveredServer> &servers) {
        m_discovered->clear();
        for (const network::DiscoveredServer &server : servers) {
            auto *item = new QListWidgetItem(
                QStringLiteral("%1 (%2)").arg(ui::displayName(server.name), network::addressText(server.address)));
            item->setData(hostRole, network::addressText(server.address));
            m_discovered->addItem(item);
        }
        m_discoveredLabel->setVisible(!servers.isEmpty());
        m_discovered->setVisible(!servers.isEmpty());
    });

    updateAdded();
    updateButtons();
    resize(500, 560);
}

// Hands over the colour function, not a colour, so that the text is recoloured when the palette
// changes. A later call replaces the rule of the earlier one.
void NetworkSpeakerDialog::say(const QString &text, bool problem)
{
    m_status->setText(text);
    if (problem)
        ui::setTextColor(m_status, &ui::destructiveColor);
    else
        ui::setTextColor(m_status, &ui::secondaryColor);
}

void NetworkSpeakerDialog::connectToHost()
{
    const network::ParsedAddress parsed = network::parseAddress(m_host->text());
    // The old outputs and their address go together. Without m_listed nothing can be added, so an
    // output of the previous host cannot be combined with the new address while the answer is
    // awaited.
    m_outputs->clear();
    m_listed.reset();
    if (!parsed.address) {
        say(parsed.problem, true);
        updateButtons();
        return;
    }
    const network::Address address = *parsed.address;
    // Numbers the question so that a late answer can be told from the current one. If host A is
    // asked as 1 and host B as 2, A's answer arrives carrying 1, finds m_request at 2 and is
    // dropped.
    const unsigned request = ++m_request;
    say(QStringLiteral("Verbinde mit %1 …").arg(network::addressText(address)));
    m_speakers.port().listOutputs(address, this,
                                  [this, request, address](const std::optional<network::Listing> &listing,
                                                           const std::optional<network::Failure> &failure) {
                                      if (request != m_request)
                                          return; // another host was asked for meanwhile
                                      // Without a listing the failure decides the text; should
                                      // that be absent too, a default Failure stands in so that
                                      // something is still said.
                                      if (!listing) {
                                          say(network::problemText(failure.value_or(network::Failure{}), address),
                                              true);
                                          return;
                                      }
                                      showOutputs(address, *listing);
                                  });
    updateButtons();
}

// Runs only for an answer that connectToHost has accepted as current. Setting m_listed is what
// makes the outputs addable, and addChosen later takes the address from there, not from the host
// field, which may have been edited since.
void NetworkSpeakerDialog::showOutputs(const network::Address &address, const network::Listing &listing)
{
    m_listed = address;
    m_outputs->clear();
    for (const network::RemoteOutput &output : listing.outputs) {
        const bool added = !m_speakers.find(address, output.name).isEmpty();
        QString text = ui::displayName(output.description.isEmpty() ? output.name : output.description);
        if (output.name == listing.defaultOutput)
            text += QStringLiteral(" – Standard");
        if (added)
            text += QStringLiteral(" (hinzugefügt)");
        auto *item = new QListWidgetItem(text);
        item->setData(nameRole, output.name);
        item->setToolTip(output.name);
        // A name that cannot be handed on safely is shown but cannot be chosen.
        if (!network::isPlainName(output.name))
            item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
        m_outputs->addItem(item);
        // The remote default is preselected so that the add button can be pressed at once, unless
        // it has been added already.
        if (output.name == listing.defaultOutput && !added)
            m_outputs->setCurrentItem(item);
    }
    say(listing.outputs.isEmpty() ? QStringLiteral("%1 hat keine Ausgabegeräte.").arg(network::addressText(address))
                                  : QStringLiteral("Verbunden mit %1. Ein Gerät wählen und „Hinzufügen“.")
                                        .arg(network::addressText(address)));
    updateButtons();
}

void NetworkSpeakerDialog::addChosen()
{
    QListWidgetItem *item = m_outputs->currentItem();
    // Needs a chosen output, a listed server and no add under way. The check is repeated here
    // because a double click arrives without passing through the add button.
    if (!item || !m_listed || m_adding)
        return;
    const network::Address address = *m_listed;
    const QString sink = item->data(nameRole).toString();
    // Set before the call, so that an answer delivered before add returns still leaves the flag
    // false and the updateButtons at the end sees the final state.
    m_adding = true;
    say(QStringLiteral("Füge „%1“ hinzu …").arg(item->text()));
    // The add may finish after the dialog has been closed and deleted; the guarded pointer is then
    // null and the answer is ignored.
    QPointer<NetworkSpeakerDialog> self(this);
    m_speakers.add(address, sink, [self](const std::optional<NetworkSpeaker> &added, const QString &problem) {
        if (!self)
            return;
        self->m_adding = false;
        if (!added) {
            self->say(problem, true);
        } else {
            self->say(QStringLiteral("„%1“ ist jetzt ein Gerät dieses Rechners.")
                          .arg(ui::displayName(added->description.isEmpty() ? added->remoteSink : added->description)));
            for (int i = 0; i < self->m_outputs->count(); ++i) {
                QListWidgetItem *entry = self->m_outputs->item(i);
                if (entry->data(nameRole).toString() == added->remoteSink
                    && !entry->text().endsWith(QStringLiteral(" (hinzugefügt)")))
                    entry->setText(entry->text() + QStringLiteral(" (hinzugefügt)"));
            }
        }
        self->updateButtons();
    });
    updateButtons();
}

void NetworkSpeakerDialog::removeChosen()
{
    QListWidgetItem *item = m_added->currentItem();
    if (!item)
        return;
    // The row is not taken out here: updateAdded rebuilds the list when the speaker list signals a
    // change.
    m_speakers.remove(item->data(nameRole).toString());
}

void NetworkSpeakerDialog::updateAdded()
{
    // Clearing the list destroys its items, so the selection is remembered by local sink and
    // restored on the matching new item. If that speaker is gone, nothing is selected and the
    // remove button is disabled.
    const QString current = m_added->currentItem() ? m_added->currentItem()->data(nameRole).toString() : QString();
    m_added->clear();
    for (const NetworkSpeaker &speaker : m_speakers.speakers()) {
        const QString name = ui::displayName(speaker.description.isEmpty() ? speaker.remoteSink : speaker.description);
        auto *item = new QListWidgetItem(
            QStringLiteral("%1 · %2%3")
                .arg(name, network::addressText(speaker.address),
                     m_speakers.isPresent(speaker) ? QString() : QStringLiteral(" (nicht erreichbar)")));
        item->setData(nameRole, speaker.localSink);
        item->setToolTip(speaker.localSink);
        m_added->addItem(item);
        if (speaker.localSink == current)
            m_added->setCurrentItem(item);
    }
    updateButtons();
}

void NetworkSpeakerDialog::updateButtons()
{
    m_connect->setEnabled(!m_host->text().trimmed().isEmpty());
    const QListWidgetItem *output = m_outputs->currentItem();
    // An output whose name was refused in showOutputs is not enabled, which keeps the add button
    // off for it as well.
    m_add->setEnabled(output && (output->flags() & Qt::ItemIsEnabled) && m_listed && !m_adding);
    // The default button follows the next sensible step: adding once an output can be added,
    // connecting otherwise.
    m_add->setDefault(m_add->isEnabled());
    m_connect->setDefault(!m_add->isEnabled());
    m_remove->setEnabled(m_added->currentItem() != nullptr);
}

namespace ui {

// The result is null when there is no application-wide speaker list, so callers must check it
// before placing it in a layout. Otherwise the button's handler and the row menu both belong to
// the returned widget and end with it.
QWidget *networkSpeakerControls(QWidget *deviceList, QWidget *parent)
{
    NetworkSpeakerList *speakers = NetworkSpeakerList::application();
    if (!speakers)
        return nullptr;
    auto *controls = new QWidget(parent);
    controls->setObjectName(QStringLiteral("networkSpeakerControls"));
    auto *layout = new QHBoxLayout(controls);
    layout->setContentsMargins(24, 4, 24, 8);
    auto *button = new QPushButton(QStringLiteral("Netzwerk-Lautsprecher hinzufügen…"), controls);
    button->setObjectName(QStringLiteral("addNetworkSpeakerButton"));
    button->setToolTip(QStringLiteral("Ein Ausgabegerät eines anderen Rechners im Netzwerk einbinden"));
    ui::glassButton(button);
    layout->addWidget(button);
    layout->addStretch(1);
    // open returns at once and leaves the dialog modal to its window; with WA_DeleteOnClose the
    // dialog frees itself, so no pointer to it is kept.
    QObject::connect(button, &QPushButton::clicked, controls, [speakers, controls] {
        auto *dialog = new NetworkSpeakerDialog(*speakers, controls->window());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    });

    // Right-clicks on a row arrive here when the row itself has no menu of its own. A filter
    // rather than a context-menu policy: the list itself stays as it was to everyone else.
    deviceList->installEventFilter(new RowMenu(deviceList, *speakers, controls));
    return controls;
}

} // namespace ui
