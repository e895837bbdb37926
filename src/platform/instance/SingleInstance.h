#pragma once

#include <QDeadlineTimer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QDBusConnection;
class QLocalServer;

// Keeps to one running application per user. Where the session has a bus, the one instance is
// the owner of the application's name on it, and a later start asks it to come forward through
// its interface's ShowWindow. Without a bus, the first start holds a lock file and listens on a
// local socket beside it; a later start finds the lock held, asks the holder over the socket
// to come forward and then ends. A lock or socket left by a run that crashed is taken over, and
// so is the lock of a run that ends while a later start is asking it.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        Primary,   // this process is the one instance; requests arrive as activationRequested
        Secondary, // another instance runs and has been asked to come forward
        Failed,    // another instance holds the lock but did not answer
    };

    // `directory` must exist and belong to the user; `key` names the files in it.
    explicit SingleInstance(QString directory = defaultDirectory(), QString key = QStringLiteral("orvalune"),
                            QObject *parent = nullptr);
    ~SingleInstance() override;

    // Decides the role by the lock; a secondary waits up to `answerTimeout` for the primary to
    // answer.
    Role start(std::chrono::milliseconds answerTimeout = std::chrono::milliseconds(3000));
    // Decides the role by the name on `bus`; the object that answers ShowWindow must be on the
    // bus already. Where the bus is not connected, or refuses the name for another reason than
    // its having an owner, the lock decides.
    Role startOnBus(const QDBusConnection &bus,
                    std::chrono::milliseconds answerTimeout = std::chrono::milliseconds(3000));

    QString socketPath() const;
    QString lockPath() const;

    // $XDG_RUNTIME_DIR when it is set and usable, otherwise a private folder in the temp dir.
    static QString defaultDirectory();

signals:
    // A later start asked this instance to show its window.
    void activationRequested();

private:
    enum class Answer {
        Shown,        // the holder answered and comes forward
        NotListening, // nobody took the request, or the holder hung up without answering
        Silent,       // the request was taken but not answered in time, or answered wrongly
    };

    bool listen();
    Answer askPrimary(const QDeadlineTimer &deadline);

    QString m_directory;
    QString m_key;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};
