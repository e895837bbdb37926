#pragma once

#include "audio/NetworkSpeakerList.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

// "Netzwerk-Lautsprecher hinzufügen": the user types a host (or picks a server found on the
// network), "Verbinden" lists that machine's outputs, and "Hinzufügen" plays the chosen one
// here as a device of its own. The speakers added so far are listed below, each removable.
// Nothing here waits: reading the other machine and making the device happen in the
// background, and what went wrong is said in the dialog.
class NetworkSpeakerDialog : public QDialog {
    Q_OBJECT

public:
    // The list must outlive the dialog.
    explicit NetworkSpeakerDialog(NetworkSpeakerList &speakers, QWidget *parent = nullptr);

    QLineEdit *hostField() const { return m_host; }
    QListWidget *discoveredList() const { return m_discovered; }
    QPushButton *connectButton() const { return m_connect; }
    QListWidget *outputList() const { return m_outputs; }
    QPushButton *addButton() const { return m_add; }
    QListWidget *addedList() const { return m_added; }
    QPushButton *removeButton() const { return m_remove; }
    QLabel *statusLabel() const { return m_status; }

private:
    void connectToHost();
    void showOutputs(const network::Address &address, const network::Listing &listing);
    void addChosen();
    void removeChosen();
    void updateAdded();
    void updateButtons();
    void say(const QString &text, bool problem = false);

    NetworkSpeakerList &m_speakers;
    QLineEdit *m_host;
    QListWidget *m_discovered;
    QLabel *m_discoveredLabel;
    QPushButton *m_connect;
    QLabel *m_status;
    QListWidget *m_outputs;
    QPushButton *m_add;
    QListWidget *m_added;
    QPushButton *m_remove;
    // The server whose outputs are listed, and which answer is still awaited.
    std::optional<network::Address> m_listed;
    unsigned m_request = 0;
    bool m_adding = false;
};

namespace ui {

// Below the device list: "Netzwerk-Lautsprecher hinzufügen…", which opens the dialog, and on
// the rows of added network speakers a context menu with "Netzwerk-Lautsprecher entfernen".
// Null where the application offers no network speakers.
QWidget *networkSpeakerControls(QWidget *deviceList, QWidget *parent);

} // namespace ui
