#include "Platform/Vision/TextLineRecognizer.h"
#include "Support/QStringPrinter.h"
#include "Support/VisionTestImages.h"

#include <QPainter>
#include <QRadialGradient>
#include <gtest/gtest.h>

namespace {

QImage renderedLines(const QStringList& lines, QColor ground, QColor ink, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(900, 140 + 110 * int(lines.size()), format);
    image.fill(ground);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(ink);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 48, QFont::Bold));
    for (int line = 0; line < lines.size(); ++line)
        painter.drawText(QRect(60, 70 + 110 * line, 800, 100), Qt::AlignLeft | Qt::AlignVCenter, lines[line]);
    painter.end();
    return VisionTestImages::analysisForm(image);
}

QStringList readings(const QList<RecognizedTextObservation>& observations)
{
    QStringList lines;
    for (const RecognizedTextObservation& observation : observations)
        lines.append(observation.topCandidates(1).value(0).string);
    return lines;
}

TEST(TextLineRecognizer, ReadsARenderedSignAsOneConfidentLine)
{
    const auto lines = TextLineRecognizer::recognize(renderedLines({"QUILLMOOR 42"}, QColor("#2a5d3c"), Qt::white), true);
    ASSERT_EQ(readings(lines), QStringList{"QUILLMOOR 42"});
    ASSERT_EQ(lines[0].candidates.size(), 1);
    EXPECT_GT(lines[0].candidates[0].confidence, 0.8f);
    EXPECT_LE(lines[0].candidates[0].confidence, 1.0f);
}

TEST(TextLineRecognizer, ReadsEachLineInOrder)
{
    const auto lines = TextLineRecognizer::recognize(renderedLines({"HARBOUR OFFICE", "OPEN DAILY"}, Qt::white, Qt::black), true);
    EXPECT_EQ(readings(lines), (QStringList{"HARBOUR OFFICE", "OPEN DAILY"}));
}

TEST(TextLineRecognizer, ReadsDarkTextOnATransparentGround)
{
    // Transparent pixels are black once premultiplied; read as such, the text would vanish.
    const QImage image = renderedLines({"QUILLMOOR 42"}, Qt::transparent, Qt::black, QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(readings(TextLineRecognizer::recognize(image, true)), QStringList{"QUILLMOOR 42"});
}

TEST(TextLineRecognizer, TexturelessImagesYieldNoText)
{
    QImage glow(1200, 900, QImage::Format_RGB32);
    QPainter painter(&glow);
    QRadialGradient gradient(QPointF(400, 300), 900);
    gradient.setColorAt(0, QColor(250, 235, 200));
    gradient.setColorAt(1, QColor(60, 80, 120));
    painter.fillRect(glow.rect(), gradient);
    painter.end();

    const QImage images[] = {VisionTestImages::fixture(QStringLiteral("meadow-gradient.jpg")),
                             VisionTestImages::analysisForm(glow),
                             VisionTestImages::fixture(QStringLiteral("flat-red.png"))};
    for (const QImage& image : images) {
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(readings(TextLineRecognizer::recognize(image, true)), QStringList()) << image.width();
    }
}

TEST(TextLineRecognizer, JunkWordsAreFilteredFromLines)
{
    using Word = TextLineRecognizer::RecognizedWord;
    struct Case {
        const char* name;
        QList<Word> words;
        std::optional<QString> line;
    };
    const Case cases[] = {
        {"clear words", {{"Buy", 0.92f, 60}, {"now!", 0.9f, 55}}, "Buy now!"},
        {"punctuation-only word dropped", {{"OPEN", 0.95f, 70}, {"—", 0.95f, 70}, {"24h", 0.9f, 70}}, "OPEN 24h"},
        {"unsure word dropped", {{"QUILLMOOR", 0.9f, 80}, {"ee", 0.3f, 80}}, "QUILLMOOR"},
        {"word on a smooth ground dropped", {{"QUILLMOOR", 0.9f, 80}, {"ie", 0.95f, 2}}, "QUILLMOOR"},
        {"whitespace only", {{"", 0.95f, 70}}, std::nullopt},
        {"single character", {{"x", 0.91f, 43}}, std::nullopt},
        {"short and unsure", {{"AGA", 0.8f, 72}}, std::nullopt},
        {"short and sure", {{"42", 0.97f, 84}}, "42"},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& test : cases) {
        const auto line = TextLineRecognizer::filteredLine(test.words);
        EXPECT_EQ(line ? std::optional(line->string) : std::nullopt, test.line) << test.name;
    }
    const auto mean = TextLineRecognizer::filteredLine({{"HARBOUR", 0.9f, 60}, {"OFFICE", 0.8f, 60}, {"ee", 0.2f, 60}});
    ASSERT_TRUE(mean);
    EXPECT_FLOAT_EQ(mean->confidence, 0.85f);
}

TEST(TextLineRecognizer, RecognisesEnglishAndTheLocalesInstalledLanguage)
{
    struct Case {
        QLocale locale;
        QStringList installed;
        QStringList languages;
    };
    const QStringList installed = {"chi_sim", "chi_tra", "deu", "eng", "osd"};
    const Case cases[] = {
        {QLocale::c(), installed, {"eng"}},
        {QLocale(QLocale::English, QLocale::UnitedStates), installed, {"eng"}},
        {QLocale(QLocale::German, QLocale::Germany), installed, {"eng", "deu"}},
        {QLocale(QLocale::German, QLocale::Germany), {"eng"}, {"eng"}},
        {QLocale(QLocale::French, QLocale::France), installed, {"eng"}},
        {QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan), installed, {"eng", "chi_tra"}},
        {QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China), installed, {"eng", "chi_sim"}},
    };
    for (const Case& test : cases)
        EXPECT_EQ(TextLineRecognizer::recognitionLanguages(test.locale, test.installed), test.languages)
            << test.locale.name().toStdString();
}

}
