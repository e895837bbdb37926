#include "platform/preferences/SettingsPreferences.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Bytes that stress the file format: quotes, backslashes, separators, line breaks, NUL, high bytes.
const QByteArray awkward("[{\"name\":\"a,b;c=d\\\\ \\\"q\\\"\"}]\n\r\t\0\x01\xff@ByteArray(x)", 44);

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
    ASSERT_EQ(preferences.fileName(), expected) << "must never touch the real configuration";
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
        EXPECT_EQ(preferences.data(QString::fromLatin1(c.key)), c.data);
        EXPECT_EQ(preferences.string(QString::fromLatin1(c.key)), c.text);
    }

    preferences.setString(QStringLiteral("k"), QStringLiteral("@ByteArray(x)"));
    EXPECT_EQ(preferences.data(QStringLiteral("k")), std::nullopt);
    EXPECT_EQ(preferences.string(QStringLiteral("k")), QStringLiteral("@ByteArray(x)"));
    preferences.setData(QStringLiteral("k"), awkward);
    EXPECT_EQ(preferences.data(QStringLiteral("k")), awkward);
    EXPECT_EQ(preferences.string(QStringLiteral("k")), std::nullopt);

    SettingsPreferences reopened(path);
    EXPECT_EQ(reopened.data(QStringLiteral("k")), awkward);
    EXPECT_EQ(reopened.data(QStringLiteral("blob")), QByteArray("[1,2]"));
}

TEST(SettingsPreferences, ObserversHearEveryWriteWhileTheirContextLives)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SettingsPreferences preferences(dir.filePath(QStringLiteral("p.conf")));
    QStringList heard;
    auto context = std::make_unique<QObject>();
    preferences.observe(context.get(), [&](const QString &key) { heard.append(key); });

    preferences.setString(QStringLiteral("appearance"), QStringLiteral("light"));
    preferences.setString(QStringLiteral("appearance"), QStringLiteral("light"));
    preferences.setData(QStringLiteral("orvalune.zones.v1"), "[]");
    EXPECT_EQ(
        heard,
        (QStringList{QStringLiteral("appearance"), QStringLiteral("appearance"), QStringLiteral("orvalune.zones.v1")}));

    context.reset();
    preferences.setString(QStringLiteral("appearance"), QStringLiteral("dark"));
    EXPECT_EQ(heard.size(), 3);
}

TEST(SettingsPreferences, FailedWriteIsReportedAndRetriedWithTheNextOne)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A plain file where the folder should be: nothing can be written below it, even as root.
    const QString folder = dir.filePath(QStringLiteral("Orvalune"));
    writeFile(folder, "not a folder");
    const QString path = folder + QStringLiteral("/Orvalune.conf");
    SettingsPreferences preferences(path);

    EXPECT_FALSE(preferences.setData(QStringLiteral("orvalune.zones.v1"), "[]"));
    EXPECT_EQ(preferences.data(QStringLiteral("orvalune.zones.v1")), QByteArray("[]")) << "kept for this run";
    EXPECT_FALSE(preferences.setString(QStringLiteral("appearance"), QStringLiteral("dark")));

    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().mkdir(folder));
    EXPECT_TRUE(preferences.setString(QStringLiteral("appearance"), QStringLiteral("light")));

    const QString copy = dir.filePath(QStringLiteral("copy.conf"));
    ASSERT_TRUE(QFile::copy(path, copy));
    SettingsPreferences onDisk(copy);
    EXPECT_EQ(onDisk.data(QStringLiteral("orvalune.zones.v1")), QByteArray("[]")) << "the failed write went out too";
    EXPECT_EQ(onDisk.string(QStringLiteral("appearance")), QStringLiteral("light"));
}
