/*
 * Checks a settings store against real files in temporary folders: where the default file lies,
 * which values read back as bytes or as text, who hears of a write, and what a failed write leaves
 * behind. To see what reached the disk, a test reads the raw bytes or opens a copy under another
 * name, because QSettings objects on one path share cached values within a process. The failure
 * test places an obstacle, writes, clears the obstacle and only then looks. Environment variables
 * set here stay set for the rest of the process.
 */
#include "platform/preferences/SettingsPreferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <sys/fsuid.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A file that cannot be opened and an empty one both give an empty array, so an empty result in a
// failed check may mean either.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE needs the void return type and leaves just this helper, not the calling test. The
// file is closed, and so flushed, when the helper returns, before the caller opens the path.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Bytes that stress the file format: quotes, backslashes, separators, line breaks, NUL, high bytes.
const QByteArray awkward("[{\"name\":\"a,b;c=d\\\\ \\\"q\\\"\"}]\n\r\t\0\x01\xff@ByteArray(x)", 44);

// Where the process runs as root, the file system asks as nobody for this thread while this
// lives, so that permission bits count as they do for a user.
class AsUnprivilegedUser {
public:
    // Remembered because the destructor may restore only what was changed here; setfsuid leaves
    // the effective id alone.
    AsUnprivilegedUser() : m_root(geteuid() == 0)
    {
        if (m_root) {
            setfsgid(65534);
            // When this id leaves 0, Linux takes away root's capability to override permission
            // bits, and gives it back when the id returns to 0.
            setfsuid(65534);
        }
    }
    ~AsUnprivilegedUser()
    {
        if (m_root) {
            setfsuid(0);
            setfsgid(0);
        }
    }
    AsUnprivilegedUser(const AsUnprivilegedUser &) = delete;
    AsUnprivilegedUser &operator=(const AsUnprivilegedUser &) = delete;

private:
    bool m_root;
};

} // namespace

TEST(SettingsPreferences, DefaultFileFollowsXdgConfigHomeAndIsWrittenAtOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Only this test opens the default location, and QSettings reads the variable when it
    // first does so in the process.
    setenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()).constData(), 1);
    const QString expected = dir.filePath(QStringLiteral("Orvalune/Orvalune.conf"));

    SettingsPreferences preferences;
    // A wrong path has to end the test here, before the first write below.
    ASSERT_EQ(preferences.fileName(), expected) << "must never touch the real configuration";
    EXPECT_EQ(preferences.location(), QFileInfo(expected).absolutePath());
    // Where it lies in the home folder, it is told the way the user would look for it.
    setenv("HOME", QFile::encodeName(dir.path()).constData(), 1);
    // The same object now gives another answer, so location() has to look up the home folder when
    // called; a text stored earlier would still be the absolute path.
    EXPECT_EQ(preferences.location(), QStringLiteral("~/Orvalune"));
    EXPECT_TRUE(preferences.setData(QStringLiteral("orvalune.zones.v1"), awkward));
    EXPECT_TRUE(preferences.setString(QStringLiteral("appearance"), QStringLiteral("dark")));

    // Still alive and never synced explicitly: the file already holds both values.
    const QByteArray onDisk = readFile(expected);
    EXPECT_TRUE(onDisk.contains("orvalune.zones.v1=")) << onDisk.constData();
    EXPECT_TRUE(onDisk.contains("appearance=dark")) << onDisk.constData();

    const QString copy = dir.filePath(QStringLiteral("copy.conf"));
    ASSERT_TRUE(QFile::copy(expected, copy));
    QSettings independent(copy, QSettings::NativeFormat);
    EXPECT_EQ(independent.value(QStringLiteral("orvalune.zones.v1")), QVariant(awkward));
    EXPECT_EQ(independent.value(QStringLiteral("appearance")), QVariant(QStringLiteral("dark")));
}

TEST(SettingsPreferences, ValuesReadOnlyAsTheKindTheyWereWrittenAs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("hand.conf"));
    // An unquoted comma splits a value: splitblob falls into "@ByteArray([1" and "2])" and is
    // neither bytes nor text, while the quotes keep blob whole. A leading @@ stands for one
    // literal @, so escaped is plain text.
    writeFile(path,
              "[General]\n"
              "blob=\"@ByteArray([1,2])\"\n"
              "splitblob=@ByteArray([1,2])\n"
              "emptyblob=@ByteArray()\n"
              "text=[{id:1}]\n"
              "list=[1, 2]\n"
              "quoted=\"light, dark\"\n"
              "escaped=@@ByteArray(x)\n"
              "empty=\n"
              "variant=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\0)\n");
    SettingsPreferences preferences(path);

    // A nullopt means that the accessor must find no value of its kind, whether the key is absent
    // or holds another kind. For list and variant both are nullopt although the key exists.
    struct Case {
        const char *key;
        std::optional<QByteArray> data;
        std::optional<QString> text;
    };
    const std::vector<Case> cases = {
        {"blob", QByteArray("[1,2]"), std::nullopt},
        {"emptyblob", QByteArray(), std::nullopt},
        {"splitblob", std::nullopt, std::nullopt},
        {"text", std::nullopt, QStringLiteral("[{id:1}]")},
        {"list", std::nullopt, std::nullopt},
        {"quoted", std::nullopt, QStringLiteral("light, dark")},
        {"escaped", std::nullopt, QStringLiteral("@ByteArray(x)")},
        {"empty", std::nullopt, QString()},
        {"variant", std::nullopt, std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // Qt compares null and empty arrays or strings as equal, but an optional holding one
        // differs from nullopt. So emptyblob and empty must be found, with nothing in them.
        EXPECT_EQ(preferences.data(QString::fromLatin1(c.key)), c.data);
        EXPECT_EQ(preferences.string(QString::fromLatin1(c.key)), c.text);
    }

    // Text that looks like the file's notation for bytes must stay text. Writing bytes to the same
    // key afterwards replaces the kind along with the value, so string() then finds nothing.
    preferences.setString(QStringLiteral("k"), QStringLiteral("@ByteArray(x)"));
    EXPECT_EQ(preferences.data(QStringLiteral("k")), std::nullopt);
    EXPECT_EQ(preferences.string(QStringLiteral("k")), QStringLiteral("@ByteArray(x)"));
    preferences.setData(QStringLiteral("k"), awkward);
    EXPECT_EQ(preferences.data(QStringLiteral("k")), awkward);
    EXPECT_EQ(preferences.string(QStringLiteral("k")), std::nullopt);

    SettingsPreferences reopened(path);
    EXPECT_EQ(reopened.data(QStringLiteral("k")), awkward);
    // This key was not written through either object, so it also shows that writing k keeps the
    // other entries.
    EXPECT_EQ(reopened.data(QStringLiteral("blob")), QByteArray("[1,2]"));
}

TEST(SettingsPreferences, ObserversHearEveryWriteWhileTheirContextLives)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SettingsPreferences preferences(dir.filePath(QStringLiteral("p.conf")));
    QStringList heard;
    // Held by pointer so that the test can end the context midway, while the list that the handler
    // captures by reference still lives.
    auto context = std::make_unique<QObject>();
    preferences.observe(context.get(), [&](const QString &key) { heard.append(key); });

    preferences.setString(QStringLiteral("appearance"), QStringLiteral("light"));
    // Writing an equal value counts as a write too: three calls must give three entries, two of
    // them for appearance.
    preferences.setString(QStringLiteral("appearance"), QStringLiteral("light"));
    preferences.setData(QStringLiteral("orvalune.zones.v1"), "[]");
    EXPECT_EQ(
        heard,
        (QStringList{QStringLiteral("appearance"), QStringLiteral("appearance"), QStringLiteral("orvalune.zones.v1")}));

    context.reset();
    preferences.setString(QStringLiteral("appearance"), QStringLiteral("dark"));
    EXPECT_EQ(heard.size(), 3);
}

// The ways a write cannot reach the disk, each with a way out. Root writes where the
// permission bits say no, so a read-only folder is checked the way a user without those rights
// meets it: the file system asks as nobody, for this thread only (setfsuid).
TEST(SettingsPreferences, FailedWriteLeavesTheFileAsItWasAndGoesOutWithTheNextOne)
{
    struct Obstacle {
        const char *name;
        bool fileExists; // a file written before the obstacle, whose bytes must survive it
        std::function<void(const QString &folder)> place;
        std::function<void(const QString &folder)> remove;
    };
    // The execute bits stay, since a folder without them cannot be entered; what goes is the right
    // to create, rename or remove entries in it.
    const auto readOnly = [](const QString &path) {
        ASSERT_TRUE(QFile::setPermissions(path,
                                          QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                                              | QFile::ReadOther | QFile::ExeOther));
    };
    const auto writable = [](const QString &path) {
        ASSERT_TRUE(QFile::setPermissions(path,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                              | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    };
    // Holds the limits as found at the start, whatever they are, to be put back after the full
    // disk case.
    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const std::vector<Obstacle> obstacles = {
        {"a file in the folder's place", false, [](const QString &folder) { writeFile(folder, "not a folder"); },
         [](const QString &folder) {
             // Clearing the way leaves an empty folder, so the later write finds the place it
             // needs.
             ASSERT_TRUE(QFile::remove(folder));
             ASSERT_TRUE(QDir().mkdir(folder));
         }},
        {"a read-only folder", true,
         [&](const QString &folder) {
             // The file itself stays writable: only a whole new file may replace it.
             ASSERT_TRUE(QFile::setPermissions(folder + QStringLiteral("/Orvalune.conf"),
                                               QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                   | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther));
             readOnly(folder);
         },
         writable},
        {"no folder, in a read-only parent", false,
         [&](const QString &folder) { readOnly(QFileInfo(folder).absolutePath()); },
         [&](const QString &folder) { writable(QFileInfo(folder).absolutePath()); }},
        // A full disk, as a file size limit: the write stops with EFBIG where the disk would
        // stop with ENOSPC.
        {"a full disk", true,
         [&](const QString &) {
             // By default this signal ends the process when a write passes the limit; ignored, the
             // write fails with an error the store can report.
             std::signal(SIGXFSZ, SIG_IGN);
             rlimit small = unlimited;
             // Only the soft limit drops. The hard one stays, so raising the soft limit again
             // needs no privilege.
             small.rlim_cur = 4096;
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         [&](const QString &) {
             // The limit goes back before the signal's default action does, or a large write in
             // between would end the process.
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
             std::signal(SIGXFSZ, SIG_DFL);
         }},
    };
    const QString zonesKey = QStringLiteral("orvalune.zones.v1");
    const QByteArray stored("[{\"name\":\"stored\"}]");
    // Larger than the full disk's room.
    const QByteArray edited = QByteArray("[{\"name\":\"edited\"}]") + QByteArray(16384, ' ');

    for (const Obstacle &obstacle : obstacles) {
        SCOPED_TRACE(obstacle.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        // The extra level lets a case lock the parent while the temporary folder above it stays
        // writable for copy.conf.
        const QString parent = dir.filePath(QStringLiteral("config"));
        ASSERT_TRUE(QDir().mkdir(parent));
        const QString folder = parent + QStringLiteral("/Orvalune");
        const QString path = folder + QStringLiteral("/Orvalune.conf");
        if (obstacle.fileExists) {
            ASSERT_TRUE(QDir().mkdir(folder));
            SettingsPreferences earlier(path);
            ASSERT_TRUE(earlier.setData(zonesKey, stored));
        }
        const QByteArray before = readFile(obstacle.fileExists ? path : folder);

        // Created before the obstacle is placed, so the failure meets a store that is already
        // open.
        SettingsPreferences preferences(path);
        EXPECT_EQ(preferences.location(), folder);
        EXPECT_TRUE(preferences.isDurable()) << "nothing has failed yet";
        obstacle.place(folder);
        bool kept = true;
        {
            // The block ends this before the obstacle is cleared: changing the permissions of
            // root's folders needs root's rights back.
            const AsUnprivilegedUser user;
            kept = preferences.setData(zonesKey, edited);
        }
        // No check stands between placing and clearing, so none can leave the test with the limit
        // or the permissions still changed.
        obstacle.remove(folder);
        EXPECT_FALSE(kept);
        EXPECT_FALSE(preferences.isDurable());
        EXPECT_EQ(preferences.data(zonesKey), edited) << "kept for this run";
        if (obstacle.fileExists)
            EXPECT_EQ(readFile(path), before) << "the stored file is untouched, not cut short";
        else
            EXPECT_FALSE(QFileInfo::exists(path));
        // Hidden files count as well, since a temporary file may have a name starting with a dot.
        // Where a file existed, the 1 is Orvalune.conf itself.
        EXPECT_EQ(QDir(obstacle.fileExists ? folder : parent).entryList(QDir::Files | QDir::Hidden).size(),
                  obstacle.fileExists ? 1 : 0)
            << "no half-written file left beside it";

        // Another key is written on purpose: the edited zones can then reach the file only if the
        // store still held them as pending.
        EXPECT_TRUE(preferences.setString(QStringLiteral("appearance"), QStringLiteral("light")));
        EXPECT_TRUE(preferences.isDurable());
        const QString copy = dir.filePath(QStringLiteral("copy.conf"));
        ASSERT_TRUE(QFile::copy(path, copy));
        SettingsPreferences onDisk(copy);
        EXPECT_EQ(onDisk.data(zonesKey), edited) << "the failed write went out too";
        EXPECT_EQ(onDisk.string(QStringLiteral("appearance")), QStringLiteral("light"));
    }
}
