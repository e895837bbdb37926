// The dialog that adds speakers on other machines, over the kept list and the servers as a test
// double; and its two ways into the main window: the button below the devices and the menu on
// the row of an added speaker.
#include "ui/NetworkSpeakerDialog.h"

#include "audio/NetworkAddress.h"

#include "FakeNetworkSpeakers.h"
#include "MainWindowTestSupport.h"
#include "MemoryPreferences.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

void settle()
{
    // Answers from the list and the port can arrive through queued events, and handling one can
    // queue the next, so a single pass might check the dialog too early.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

// The members are declared in order of dependence: the list refers to the port and the
// preferences, the dialog to the list. Destruction runs in reverse, so the dialog goes before what
// it uses.
struct DialogRig {
    MemoryPreferences preferences;
    FakeNetworkSpeakers port;
    std::unique_ptr<NetworkSpeakerList> list;
    std::unique_ptr<NetworkSpeakerDialog> dialog;

    DialogRig()
    {
        // Set before the dialog is built and shown, so that its list of found servers already
        // holds this one entry when a test begins.
        port.discovered = {{QStringLiteral("Wohnzimmer-Pi"), {QStringLiteral("wohnzimmer-pi"), 4713}}};
        list = std::make_unique<NetworkSpeakerList>(port, preferences);
        dialog = std::make_unique<NetworkSpeakerDialog>(*list);
        dialog->show();
        settle();
    }
    // Enters an address and presses the connect button, then lets the answer come in, so the
    // caller can check the outputs or the status text straight away.
    void type(const QString &host)
    {
        dialog->hostField()->setText(host);
        dialog->connectButton()->click();
        settle();
    }
};

TEST(NetworkSpeakerDialog, ConnectListsTheOutputsAndAddAddsTheChosenOne)
{
    DialogRig rig;
    ASSERT_EQ(rig.dialog->discoveredList()->count(), 1);
    EXPECT_TRUE(rig.dialog->discoveredList()->isVisible());
    // Nothing has been connected yet, so there is no output that could be added.
    EXPECT_FALSE(rig.dialog->addButton()->isEnabled());

    // The port after the colon must survive the parsing: 4714 differs from the 4713 of the found
    // server and is expected again in the stored address below.
    rig.type(QStringLiteral("192.168.1.20:4714"));
    ASSERT_EQ(rig.dialog->outputList()->count(), 2);
    EXPECT_EQ(rig.dialog->outputList()->item(0)->text(), QStringLiteral("Fern Lautsprecher – Standard"));
    // The remote's default output is chosen already.
    EXPECT_EQ(rig.dialog->outputList()->currentRow(), 0);
    ASSERT_TRUE(rig.dialog->addButton()->isEnabled());
    rig.dialog->addButton()->click();
    settle();

    ASSERT_EQ(rig.list->speakers().size(), 1);
    // A copy, because the removal further down empties the list while localSink is still needed to
    // check that the port dropped the sink.
    const NetworkSpeaker added = rig.list->speakers().front();
    EXPECT_EQ(added.address, (network::Address{QStringLiteral("192.168.1.20"), 4714}));
    EXPECT_EQ(added.remoteSink, QStringLiteral("stereo"));
    EXPECT_TRUE(rig.port.sinks.contains(added.localSink));
    ASSERT_EQ(rig.dialog->addedList()->count(), 1);
    EXPECT_EQ(rig.dialog->addedList()->item(0)->text(), QStringLiteral("Fern Lautsprecher · 192.168.1.20:4714"));
    EXPECT_TRUE(rig.dialog->outputList()->item(0)->text().endsWith(QStringLiteral("(hinzugefügt)")));

    rig.dialog->addedList()->setCurrentRow(0);
    ASSERT_TRUE(rig.dialog->removeButton()->isEnabled());
    rig.dialog->removeButton()->click();
    settle();
    EXPECT_TRUE(rig.list->speakers().isEmpty());
    EXPECT_FALSE(rig.port.sinks.contains(added.localSink));
    EXPECT_EQ(rig.dialog->addedList()->count(), 0);
}

TEST(NetworkSpeakerDialog, WhatGoesWrongIsSaidInTheDialog)
{
    DialogRig rig;
    rig.type(QStringLiteral("host sink=evil"));
    EXPECT_EQ(rig.port.listed, 0); // checked before anything was asked
    EXPECT_TRUE(rig.dialog->statusLabel()->text().contains(QStringLiteral("kein gültiger Rechnername")))
        << qPrintable(rig.dialog->statusLabel()->text());
    rig.type(QStringLiteral("box:99999"));
    EXPECT_EQ(rig.port.listed, 0);
    EXPECT_TRUE(rig.dialog->statusLabel()->text().contains(QStringLiteral("1 bis 65535")));

    // Each text is only a part of the expected message, so the wording around it may change
    // without breaking the test.
    const struct {
        network::Problem problem;
        const char *words;
    } cases[] = {
        {network::Problem::refused, "nimmt keine Verbindung an"},
        {network::Problem::authentication, "verlangt eine Anmeldung"},
        {network::Problem::timeout, "antwortet nicht rechtzeitig"},
        {network::Problem::goneAway, "abgebrochen"},
    };
    // The same host is entered each time, so every round must ask again and replace the previous
    // message.
    for (const auto &c : cases) {
        rig.port.listFailure = network::Failure{c.problem, {}};
        rig.type(QStringLiteral("wohnzimmer"));
        EXPECT_TRUE(rig.dialog->statusLabel()->text().contains(QString::fromUtf8(c.words)))
            << c.words << ": " << qPrintable(rig.dialog->statusLabel()->text());
        EXPECT_EQ(rig.dialog->outputList()->count(), 0);
        EXPECT_FALSE(rig.dialog->addButton()->isEnabled());
    }
}

TEST(NetworkSpeakerDialog, PickingAFoundServerConnectsToIt)
{
    DialogRig rig;
    // Calling the signal emits it directly, as a click on the entry would. The connect button is
    // not touched, so the one request counted below comes from the pick alone.
    rig.dialog->discoveredList()->itemClicked(rig.dialog->discoveredList()->item(0));
    settle();
    EXPECT_EQ(rig.dialog->hostField()->text(), QStringLiteral("wohnzimmer-pi"));
    EXPECT_EQ(rig.port.listed, 1);
    EXPECT_EQ(rig.dialog->outputList()->count(), 2);
}

TEST(NetworkSpeakerDialog, AnAddedSpeakersRowOffersItsRemoval)
{
    MemoryPreferences preferences;
    FakeNetworkSpeakers port;
    NetworkSpeakerList list(port, preferences);
    // Set before the window is made, so that the list is in place when the view is built.
    NetworkSpeakerList::setApplication(&list);
    WindowRig rig;
    // The simulated output gets the same name that the list derives from address and remote sink.
    // This match is what ties the row of device 20 to the speaker added below.
    const QString uid = network::localSinkName({QStringLiteral("box"), 4713}, QStringLiteral("stereo"));
    rig.hw.addOutput(20, uid, QStringLiteral("Fern Lautsprecher"), hal::fourCC("othr"));
    rig.make();
    auto *button = rig.find<QPushButton>(QStringLiteral("addNetworkSpeakerButton"));
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->isVisible());

    bool added = false;
    list.add({QStringLiteral("box"), 4713}, QStringLiteral("stereo"),
             [&](auto speaker, const QString &) { added = speaker.has_value(); });
    settle();
    ASSERT_TRUE(added);

    // Returns the menu's entries and also triggers the first one, so asking the network speaker's
    // row removes the speaker.
    const auto menuAt = [&](hal::AudioObjectID id) {
        QStringList entries;
        // Queued before the event is sent, because an open menu can hold up sendEvent until it is
        // closed. Without a menu the timer fires in settle() and leaves the entries empty.
        QTimer::singleShot(0, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction *action : menu->actions())
                entries << action->text();
            if (!menu->actions().isEmpty())
                menu->actions().front()->trigger();
            menu->close();
        });
        // As a right-click comes: to the row, which has no menu, and from there to the list.
        DeviceRow *row = rig.row(id);
        const QPoint inside(row->width() / 2, row->height() / 2);
        QContextMenuEvent event(QContextMenuEvent::Mouse, inside, row->mapToGlobal(inside));
        QApplication::sendEvent(row, &event);
        settle();
        return entries;
    };
    // A local device has no such entry; the network speaker's row removes it.
    EXPECT_TRUE(menuAt(WindowRig::usbID).isEmpty());
    EXPECT_EQ(menuAt(20), QStringList{QStringLiteral("Netzwerk-Lautsprecher entfernen")});
    EXPECT_TRUE(list.speakers().isEmpty());
    EXPECT_FALSE(port.sinks.contains(uid));
    // The view goes while the list is still registered, and the registration is cleared before the
    // local list is destroyed.
    rig.view.reset();
    NetworkSpeakerList::setApplication(nullptr);
}

} // namespace
