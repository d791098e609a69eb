/*
 * Declares the citation record and a fixed set of named references to standards and to platforms'
 * help pages. Each reference is an inline const, so every translation unit shares one object. A
 * Citation serialises to a JSON object with "standard" and "url" keys. It hashes on both fields,
 * which matches its memberwise equality, so it can serve as a key in Qt hash containers.
 * Citations::all() returns a list of only some of these constants.
 */
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// A reference to a standard or to a platform's documentation.
struct Citation {
    QString standard;  // the document's title
    QString url;       // absolute https address

    // Two citations are equal only when both title and address match.
    bool operator==(const Citation&) const = default;

    QJsonObject toJson() const;
    static Citation fromJson(const QJsonObject& object);  // throws DecodingError
};

// Hashes exactly the two fields that equality compares, so equal citations always hash alike.
inline size_t qHash(const Citation& citation, size_t seed = 0) noexcept
{
    return qHashMulti(seed, citation.standard, citation.url);
}

namespace Citations {

// In the list that all() returns.
inline const Citation wcagNonTextContent{
    QStringLiteral("WCAG 2.2 SC 1.1.1 Non-text Content"),
    QStringLiteral("https://www.w3.org/TR/WCAG22/#non-text-content")};
inline const Citation understandingNonTextContent{
    QStringLiteral("W3C Understanding SC 1.1.1"),
    QStringLiteral("https://www.w3.org/WAI/WCAG22/Understanding/non-text-content.html")};
// Declared but not in all(); code must name it directly.
inline const Citation wcagImagesOfText{
    QStringLiteral("WCAG 2.2 SC 1.4.5 Images of Text"),
    QStringLiteral("https://www.w3.org/TR/WCAG22/#images-of-text")};
inline const Citation altDecisionTree{
    QStringLiteral("W3C WAI: An alt Decision Tree"),
    QStringLiteral("https://www.w3.org/WAI/tutorials/images/decision-tree/")};
inline const Citation imagesTutorial{
    QStringLiteral("W3C WAI Tutorials: Images"),
    QStringLiteral("https://www.w3.org/WAI/tutorials/images/")};
inline const Citation informativeImages{
    QStringLiteral("W3C WAI: Informative Images"),
    QStringLiteral("https://www.w3.org/WAI/tutorials/images/informative/")};
inline const Citation decorativeImages{
    QStringLiteral("W3C WAI: Decorative Images"),
    QStringLiteral("https://www.w3.org/WAI/tutorials/images/decorative/")};
inline const Citation functionalImages{
    QStringLiteral("W3C WAI: Functional Images"),
    QStringLiteral("https://www.w3.org/WAI/tutorials/images/functional/")};
inline const Citation complexImages{
    QStringLiteral("W3C WAI: Complex Images"),
    QStringLiteral("https://www.w3.org/WAI/tutorials/images/complex/")};
inline const Citation textualImages{
    QStringLiteral("W3C WAI: Images of Text"),
    QStringLiteral("https://www.w3.org/WAI/tutorials/images/textual/")};
// In all(), like the tree, emoji and the last two design-guide entries.
inline const Citation techniqueG94{
    QStringLiteral("W3C Technique G94: equivalent short text alternatives"),
    QStringLiteral("https://www.w3.org/WAI/WCAG22/Techniques/general/G94")};
inline const Citation emojiUTS51{
    QStringLiteral("Unicode UTS #51: Emoji"),
    QStringLiteral("https://www.unicode.org/reports/tr51/")};
// This entry and the next four cite platform sources rather than standards, and none of them is in
// all().
inline const Citation blueskyAltLimit{
    QStringLiteral("Bluesky app: 2,000-character alt-text limit"),
    QStringLiteral("https://github.com/bluesky-social/social-app/blob/main/src/lib/constants.ts")};
inline const Citation mastodonInstance{
    QStringLiteral("Mastodon API: instance configuration"),
    QStringLiteral("https://docs.joinmastodon.org/methods/instance/")};
inline const Citation xPictureDescriptions{
    QStringLiteral("X Help: picture descriptions"),
    QStringLiteral("https://help.x.com/en/using-x/picture-descriptions")};
inline const Citation linkedInAltText{
    QStringLiteral("LinkedIn Help: add alternative text to images"),
    QStringLiteral("https://www.linkedin.com/help/linkedin/answer/a519856")};
inline const Citation instagramHelp{
    QStringLiteral("Instagram Help Center: verify current alt-text behavior"),
    QStringLiteral("https://help.instagram.com/")};
inline const Citation govUKImages{
    QStringLiteral("GOV.UK Design System: Images"),
    QStringLiteral("https://design-system.service.gov.uk/styles/images/")};
inline const Citation bbcImageAlternatives{
    QStringLiteral("BBC Accessibility: Image alternatives"),
    QStringLiteral("https://www.bbc.co.uk/accessibility/forproducts/guides/html/image-alternatives/")};

// Returns seven entries, in a fixed order.
const QList<Citation>& all();

}  // namespace Citations
