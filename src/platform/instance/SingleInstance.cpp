/*
 * Decides whether this process is the one that keeps running, and otherwise passes its request on
 * to the one that does. startOnBus lets ownership of a bus name decide and falls back to start,
 * where the lock file decides; both loop until they hold the name or the lock, the holder answers,
 * or the attempt fails. Over the socket, listen serves the holder and askPrimary the later start,
 * with one line each way. The lock must be held before listen runs, since listen removes the
 * socket file it finds.
 */
#include "platform/instance/SingleInstance.h"

#include "platform/dbus/OrvaluneBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcInstance, "orvalune.instance", QtInfoMsg)

const QByteArray kRequest = QByteArrayLiteral("show\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");

// Uses lstat, so a symbolic link fails the directory test even if it points to a suitable
// directory. Mode 0700 passes; 0750 does not, because 0750 & 0077 leaves 0050.
bool isPrivateDirectory(const QString &path)
{
    struct stat info = {};
    const QByteArray native = QFile::encodeName(path);
    return ::lstat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()
        && (info.st_mode & 0077) == 0;
}

} // namespace

SingleInstance::SingleInstance(QString directory, QString key, QObject *parent)
    : QObject(parent),
      m_directory(std::move(directory)),
      m_key(std::move(key))
{
}

SingleInstance::~SingleInstance()
{
    // Listening ends before the lock does: m_lock is destroyed, and the lock released, only after
    // this body has run.
    if (m_server)
        m_server->close();
}

QString SingleInstance::socketPath() const
{
    return QDir(m_directory).filePath(m_key + QStringLiteral(".socket"));
}

QString SingleInstance::lockPath() const
{
    return QDir(m_directory).filePath(m_key + QStringLiteral(".lock"));
}

QString SingleInstance::defaultDirectory()
{
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateDirectory(runtime))
        return runtime;
    // Without a runtime directory: a folder of our own that nobody else can have prepared.
    QString fallback = QDir(QDir::tempPath()).filePath(QStringLiteral("orvalune-%1").arg(::getuid()));
    // The result of mkdir is not looked at, because the folder may be there from an earlier start.
    // The check after it decides in both cases.
    const QByteArray native = QFile::encodeName(fallback);
    ::mkdir(native.constData(), 0700);
    if (isPrivateDirectory(fallback))
        return fallback;
    // A folder of that name with another owner or wider rights is not used; the files then go to
    // the home directory.
    return QDir::homePath();
}

SingleInstance::Role SingleInstance::start(std::chrono::milliseconds answerTimeout)
{
    const QDeadlineTimer deadline(answerTimeout);
    m_lock = std::make_unique<QLockFile>(lockPath());
    // Only a live holder counts: a lock whose process is gone is taken over at once.
    m_lock->setStaleLockTime(0);
    for (;;) {
        // tryLock(0) returns at once; the waiting is done in askPrimary and in the pause below. It
        // also fails when the lock file cannot be created, and with nobody listening the loop then
        // runs to the deadline and ends in Failed.
        if (m_lock->tryLock(0)) {
            if (!listen())
                qCWarning(lcInstance, "cannot listen on %s; a second start will not find this one",
                          qPrintable(socketPath()));
            return Role::Primary;
        }
        const Answer answer = askPrimary(deadline);
        if (answer == Answer::Shown) {
            m_lock.reset();
            return Role::Secondary;
        }
        // A holder that is not listening yet, or no longer: it may be just starting, or ending
        // and about to give up the lock.
        if (answer == Answer::NotListening && !deadline.hasExpired()) {
            // Connecting to an absent socket fails at once, so the pause keeps the loop from
            // spinning: 3000 ms allow about 60 tries.
            QThread::msleep(50);
            continue;
        }
        m_lock.reset();
        return Role::Failed;
    }
}

SingleInstance::Role SingleInstance::startOnBus(const QDBusConnection &bus, std::chrono::milliseconds answerTimeout)
{
    const QDeadlineTimer deadline(answerTimeout);
    // An expired deadline has 0 ms left; the lower bound makes that 1, so the call that takes it
    // still gets a short wait.
    const auto remaining = [&deadline] {
        return std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
    };
    QDBusConnectionInterface *names = bus.isConnected() ? bus.interface() : nullptr;
    if (!names)
        return start(answerTimeout);
    for (;;) {
        // With these options a name that has an owner is reported at once, without a place in a
        // queue, and a later start cannot take the name from this process.
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned =
            names->registerService(orvalunebus::service, QDBusConnectionInterface::DontQueueService,
                                   QDBusConnectionInterface::DontAllowReplacement);
        if (!owned.isValid()) {
            qCWarning(lcInstance, "the session bus refuses the name %s (%s); the lock file decides instead",
                      qPrintable(orvalunebus::service), qPrintable(owned.error().message()));
            return start(remaining());
        }
        if (owned.value() == QDBusConnectionInterface::ServiceRegistered)
            return Role::Primary;
        QDBusMessage request = QDBusMessage::createMethodCall(orvalunebus::service, orvalunebus::path,
                                                              orvalunebus::interface, QStringLiteral("ShowWindow"));
        // Keeps the bus from launching a new process to answer when the owner has just gone. That
        // case has to come back as an error, so that the loop can try for the name again.
        request.setAutoStartService(false);
        const QDBusMessage answer = bus.call(request, QDBus::Block, int(remaining().count()));
        if (answer.type() == QDBusMessage::ReplyMessage)
            return Role::Secondary;
        // The owner ended between the two calls: the name may be free now.
        const bool ownerGone = answer.errorName() == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown")
            || answer.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
        if (ownerGone && !deadline.hasExpired())
            continue;
        qCWarning(lcInstance, "the owner of %s does not come forward: %s", qPrintable(orvalunebus::service),
                  qPrintable(answer.errorMessage()));
        return Role::Failed;
    }
}

bool SingleInstance::listen()
{
    // The lock is ours, so a socket file still there is left from a run that crashed.
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    // Has to be set before listen is called; it limits access to the socket to the same user.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            // The socket is also the context object of its timer and its read handler, so both end
            // when it is deleted.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // A client that never sends its line is dropped rather than kept forever.
            QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                // The request may arrive in parts: "sho" waits for more, while more than 5 bytes
                // without a line end cannot be the request and end the connection.
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > kRequest.size())
                        socket->abort();
                    return;
                }
                // Reads at most 6 bytes, one more than the request has, so a longer line compares
                // unequal without being read whole.
                const QByteArray line = socket->readLine(kRequest.size() + 1);
                if (line != kRequest) {
                    socket->abort();
                    return;
                }
                // The answer goes out before the signal, because directly connected slots run
                // inside the emit and would keep the later start waiting.
                socket->write(kAnswer);
                socket->flush();
                socket->disconnectFromServer();
                emit activationRequested();
            });
        }
    });
    return m_server->listen(socketPath());
}

SingleInstance::Answer SingleInstance::askPrimary(const QDeadlineTimer &deadline)
{
    // Every wait gets what is left of the one deadline, so connecting, sending and reading
    // together stay close to the time start was given.
    const auto remaining = [&deadline] { return int(std::max<qint64>(1, deadline.remainingTime())); };
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(remaining()))
        return Answer::NotListening;
    socket.write(kRequest);
    // An unconnected socket means the holder hung up before the request was out, so start may try
    // again. A holder that is still connected counts as Silent, which ends in Failed.
    if (!socket.waitForBytesWritten(remaining()))
        return socket.state() == QLocalSocket::UnconnectedState ? Answer::NotListening : Answer::Silent;
    while (!socket.canReadLine()) {
        if (deadline.hasExpired())
            return Answer::Silent;
        if (!socket.waitForReadyRead(remaining()))
            // Hung up without a word: its process has ended, or is ending.
            return socket.state() == QLocalSocket::UnconnectedState && !socket.canReadLine() ? Answer::NotListening
                                                                                             : Answer::Silent;
    }
    return socket.readLine(kAnswer.size() + 1) == kAnswer ? Answer::Shown : Answer::Silent;
}
