/*
 * Checks the table of accessibility rules: its fixed size, that each ID maps to its own row and
 * raw name and back, the exact wording of several messages including typographic characters, the
 * order IDs sort in, and the compact JSON export. Rows are reached through allRules, allIDs and
 * rule(id), and each test compares them against literal expectations.
 */
#include "BrisfellCore/Text.h"
#include "BrisfellCore/WAIRules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <gtest/gtest.h>

namespace {

TEST(WAIRules, EveryIdHasItsOwnRow)
{
    // The loop relies on allRules and allIDs both holding exactly ten entries in the same order,
    // so row i carries ID i.
    ASSERT_EQ(WAIRules::allRules().size(), 10);
    for (int i = 0; i < 10; ++i) {
        const WAIRules::ID id = WAIRules::allIDs().at(i);
        EXPECT_EQ(WAIRules::allRules().at(i).id, id);
        EXPECT_EQ(WAIRules::rule(id).id, id);
        // The raw name must convert back to the same ID, so no two IDs share a raw value.
        EXPECT_EQ(WAIRules::idFromRawValue(WAIRules::rawValue(id)), id);
    }
    EXPECT_EQ(WAIRules::rule(WAIRules::ID::redundancyAvoidance).citation, Citations::wcagNonTextContent);
    // Building a QSet needs equality and hashing for Rule; ten distinct entries means no two rows
    // compare equal.
    const QSet<WAIRules::Rule> distinct(WAIRules::allRules().cbegin(), WAIRules::allRules().cend());
    EXPECT_EQ(distinct.size(), 10);
    EXPECT_TRUE(distinct.contains(WAIRules::rule(WAIRules::ID::complex)));
    EXPECT_EQ(WAIRules::userMessage(WAIRules::ID::functional),
              QStringLiteral("If this image is a button or link, describe what it does."));
}

TEST(WAIRules, TypographicCharacters)
{
    const WAIRules::Rule& prefix = WAIRules::rule(WAIRules::ID::noImageOfPrefix);
    EXPECT_EQ(prefix.userMessage, QString::fromUtf16(u"Skip \"image of \u2026\" and similar prefixes."));
    // The ellipsis U+2026 is one grapheme but three UTF-8 bytes: 38 ASCII characters plus one
    // ellipsis give 39 graphemes and 38 + 3 = 41 bytes.
    EXPECT_EQ(Text::graphemeCount(prefix.userMessage), 39);
    EXPECT_EQ(prefix.userMessage.toUtf8().size(), 41);
    EXPECT_EQ(prefix.summary, QString::fromUtf16(u"Skip prefixes like \"image of\" or \"photo of\" \u2014 the user "
                                                 u"already knows it is an image."));
    EXPECT_EQ(WAIRules::rule(WAIRules::ID::textInImage).userMessage,
              QString::fromUtf16(u"Includes text \u2014 copy it into the alt."));
    EXPECT_EQ(WAIRules::rule(WAIRules::ID::noNamedIdentification).userMessage,
              QStringLiteral("Don't name people unless the post does and consent is clear."));
}

TEST(WAIRules, IdsOrderByRawValue)
{
    QList<WAIRules::ID> sorted = WAIRules::allIDs();
    // std::sort compares the enumerators, so the expected alphabetical list means the enum is
    // declared in the alphabetical order of the raw values.
    std::sort(sorted.begin(), sorted.end());
    QStringList names;
    for (WAIRules::ID id : sorted)
        names << WAIRules::rawValue(id);
    EXPECT_EQ(names, (QStringList{"complex", "decorative", "functional", "informative", "lengthCeiling",
                                  "noImageOfPrefix", "noNamedIdentification", "noProtectedAttributeInfer",
                                  "redundancyAvoidance", "textInImage"}));
}

TEST(WAIRules, ExportIsOneSortedLine)
{
    const auto json = WAIRules::exportJSON();
    ASSERT_TRUE(json);
    // The export is compact and keeps slashes unescaped, so the citation address appears literally
    // in the prefix checked below.
    EXPECT_FALSE(json->contains('\n'));
    EXPECT_FALSE(json->contains("\\/"));
    // The object keys come out alphabetically (citation, id, summary), and the array starts with
    // the "complex" row and ends with "textInImage".
    EXPECT_TRUE(json->startsWith(
        R"([{"citation":{"standard":"W3C WAI: Complex Images","url":"https://www.w3.org/WAI/tutorials/images/complex/"},"id":"complex","summary":)"));
    const QJsonArray array = QJsonDocument::fromJson(*json).array();
    ASSERT_EQ(array.size(), 10);
    EXPECT_EQ(array.last().toObject().value("id").toString(), QStringLiteral("textInImage"));
}

}  // namespace
