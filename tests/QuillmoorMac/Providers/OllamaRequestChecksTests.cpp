#include "QuillmoorMac/Providers/OllamaRequestChecks.h"

#include "Support/QStringPrinter.h"

#include <gtest/gtest.h>

TEST(OllamaRequestChecks, OnlyTheLoopbackEndpointIsAccepted)
{
    for (const char* accepted : {"http://127.0.0.1:11434", "http://127.0.0.1:11434/api/tags", "http://[::1]:11434",
                                 "HTTP://127.0.0.1:11434/", "http://[::1]:11434/api/show"})
        EXPECT_TRUE(isLoopbackEndpoint(QUrl(accepted))) << accepted;

    for (const char* refused : {
             "http://localhost:11434",
             "https://127.0.0.1:11434",
             "http://127.0.0.1",
             "http://127.0.0.1:11435",
             "http://127.0.0.1:80",
             "http://0.0.0.0:11434",
             "http://127.0.0.2:11434",
             "http://10.0.0.1:11434",
             "http://192.168.1.20:11434",
             "http://127.0.0.1.example.com:11434",
             "http://127.0.0.1.nip.io:11434",
             "http://[::]:11434",
             "http://[::ffff:127.0.0.1]:11434",
             "http://[fe80::1]:11434",
             "http://[::2]:11434",
             "http://127.0.0.1:11434@example.com:11434/",
             "http://127.0.0.1%3A11434@example.com:11434",
             "http://example.com:11434#@127.0.0.1:11434",
             "http://example.com:11434?@127.0.0.1:11434",
             "ftp://127.0.0.1:11434",
             "file:///tmp/x",
             "127.0.0.1:11434",
             "",
         })
        EXPECT_FALSE(isLoopbackEndpoint(QUrl(refused))) << refused;
    EXPECT_FALSE(isLoopbackEndpoint(std::nullopt));

    // Other spellings of the two loopback addresses are read as those addresses by the URL
    // parser, so they reach the same endpoint and nothing else.
    for (const char* spelled : {"http://2130706433:11434", "http://127.1:11434", "http://[0:0:0:0:0:0:0:1]:11434"}) {
        const QUrl url(spelled);
        EXPECT_TRUE(url.host() == "127.0.0.1" || url.host() == "::1") << spelled;
        EXPECT_TRUE(isLoopbackEndpoint(url)) << spelled;
    }
}

TEST(OllamaRequestChecks, ModelNames)
{
    for (const QString& name : {QStringLiteral("gemma3:4b"), QStringLiteral("library/qwen2.5vl:7b"),
                                QStringLiteral("llava_v1.6-mistral:7b"), QStringLiteral("mod\u00E8le:latest"),
                                QStringLiteral("a"), QString(200, u'x')})
        EXPECT_TRUE(isValidModelName(name)) << name.toStdString();
    // 200 bytes of UTF-8 pass, even when that is fewer characters.
    EXPECT_TRUE(isValidModelName(QString(100, QChar(0x00E9))));
    EXPECT_FALSE(isValidModelName(QString(100, QChar(0x00E9)) + u'x'));

    for (const QString& name : {QString(), QStringLiteral("-x"), QStringLiteral("gemma 3"), QString(201, u'x'),
                                QStringLiteral("a\nb"), QStringLiteral("a?b"), QStringLiteral("../x%2F"),
                                QStringLiteral("a@b"), QStringLiteral("gemma3:4b\u0000")})
        EXPECT_FALSE(isValidModelName(name)) << name.toStdString();
}

TEST(OllamaRequestChecks, LocalModels)
{
    EXPECT_TRUE(isLocalModel("gemma3:4b", std::nullopt, std::nullopt));
    EXPECT_TRUE(isLocalModel("mycloud", std::nullopt, std::nullopt));
    EXPECT_TRUE(isLocalModel("cloud:4b", std::nullopt, std::nullopt));
    EXPECT_TRUE(isLocalModel("gemma3:4b", QString(" \n\t"), QString("   ")));

    EXPECT_FALSE(isLocalModel("gpt-oss:120b-cloud", std::nullopt, std::nullopt));
    EXPECT_FALSE(isLocalModel("x:cloud", std::nullopt, std::nullopt));
    EXPECT_FALSE(isLocalModel("x:CLOUD", std::nullopt, std::nullopt));
    EXPECT_FALSE(isLocalModel("deepseek-cloud", std::nullopt, std::nullopt));
    EXPECT_FALSE(isLocalModel("x:y:Cloud", std::nullopt, std::nullopt));
    EXPECT_FALSE(isLocalModel("gemma3:4b", QString("gemma3:4b"), std::nullopt));
    EXPECT_FALSE(isLocalModel("gemma3:4b", std::nullopt, QString("https://ollama.com:443")));
    EXPECT_FALSE(isLocalModel("bad name", std::nullopt, std::nullopt));
}
