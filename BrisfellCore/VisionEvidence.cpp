/*
 * Derives views of one image's analysis results: text-quality checks, top labels, a colour name, a
 * notes block of "- " lines, and a JSON round trip. colorName matches "#RRGGBB" to the nearest
 * reference colour by squared RGB distance, limiting near-grey input to the neutral entries.
 * imageNotes uses topLabels and colorName, and cuts OCR text by grapheme through Text. toJson and
 * fromJson use the same keys, and fromJson throws DecodingError through the JsonReading helpers.
 */
#include "BrisfellCore/VisionEvidence.h"

#include "BrisfellCore/JsonReading.h"
#include "BrisfellCore/Text.h"

#include <QJsonArray>

#include <algorithm>

namespace {

constexpr qsizetype notesTextLimit = 400;

struct ReferenceColor {
    const char* name;
    float red, green, blue;

    // Of the table's twelve entries, only black, white and gray have equal channels.
    bool isNeutral() const { return red == green && green == blue; }
};

// Order matters: on equal distance the earlier colour wins.
constexpr ReferenceColor referenceColors[] = {
    {"black", 20, 20, 20},    {"white", 240, 240, 240}, {"gray", 128, 128, 128}, {"red", 200, 40, 40},
    {"orange", 240, 140, 40}, {"yellow", 240, 215, 70}, {"green", 80, 150, 70},  {"teal", 50, 160, 160},
    {"blue", 50, 90, 200},    {"purple", 130, 70, 180}, {"pink", 235, 140, 175}, {"brown", 125, 90, 55},
};

// Channels this close together read as a grey to the eye, however near a pale colour of the
// table lies: #C6C6C6 is nearer pink than white or gray.
constexpr float neutralChannelSpread = 20;

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

}  // namespace

namespace {

// QRectF's own comparison is fuzzy and would call nearby boxes equal.
bool sameRectangle(const std::optional<QRectF>& a, const std::optional<QRectF>& b)
{
    // Two absent rectangles are equal, and one absent and one present are not.
    if (!a || !b)
        return a.has_value() == b.has_value();
    return a->x() == b->x() && a->y() == b->y() && a->width() == b->width() && a->height() == b->height();
}

}  // namespace

bool VisionEvidence::operator==(const VisionEvidence& other) const
{
    return classifications == other.classifications && ocrText == other.ocrText
           && ocrConfidence == other.ocrConfidence && animals == other.animals && faceCount == other.faceCount
           && sameRectangle(saliencyRect, other.saliencyRect) && dominantColorHex == other.dominantColorHex
           && kinds == other.kinds;
}

bool VisionEvidence::hasUsableEvidence() const
{
    // Only these five kinds count; any other kind in the set, on its own, leaves the evidence
    // unusable.
    for (EvidenceKind kind : {EvidenceKind::classification, EvidenceKind::ocr, EvidenceKind::animals,
                              EvidenceKind::faces, EvidenceKind::saliency})
        if (kinds.contains(kind))
            return true;
    return false;
}

QStringList VisionEvidence::topLabels() const
{
    QList<Classification> sorted = classifications;
    // The stable sort keeps the classifier's order among equal confidences; at most five labels
    // come back.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Classification& a, const Classification& b) { return a.confidence > b.confidence; });
    QStringList labels;
    for (qsizetype i = 0; i < sorted.size() && i < 5; ++i)
        labels.append(sorted.at(i).label);
    return labels;
}

bool VisionEvidence::hasMeaningfulText() const
{
    // Needs both text and confidence: at least three user-perceived characters and a confidence of
    // at least 0.45.
    return ocrText && ocrConfidence && Text::graphemeCount(*ocrText) > 2 && *ocrConfidence >= 0.45f;
}

bool VisionEvidence::hasSubstantialText() const
{
    // At least 30 user-perceived characters, on top of every condition of hasMeaningfulText.
    return ocrText && Text::graphemeCount(*ocrText) >= 30 && hasMeaningfulText();
}

std::optional<QString> VisionEvidence::dominantColorName() const
{
    if (!dominantColorHex)
        return std::nullopt;
    return colorName(*dominantColorHex);
}

std::optional<QString> VisionEvidence::colorName(const QString& hex)
{
    // Surrounding whitespace and one leading '#' are dropped; what remains must be exactly six
    // ASCII hex digits, since toUInt alone would accept other forms.
    QString digits = Text::trimmingWhitespaceAndNewlines(hex);
    if (digits.startsWith(u'#'))
        digits.remove(0, 1);
    if (digits.size() != 6 || !std::all_of(digits.cbegin(), digits.cend(), isHexDigit))
        return std::nullopt;
    const uint value = digits.toUInt(nullptr, 16);
    const float red = float((value >> 16) & 0xFF);
    const float green = float((value >> 8) & 0xFF);
    const float blue = float(value & 0xFF);

    // A grey is named by its lightness alone, among the table's neutral entries.
    const bool neutral = std::max({red, green, blue}) - std::min({red, green, blue}) <= neutralChannelSpread;
    // For #C6C6C6 all channels are 198, a spread of 0, so only the neutral entries compete: white
    // at 3 × 42² = 5292 beats gray at 3 × 70² = 14700. Neutral input always has three candidates,
    // so best is always set from the loop.
    const ReferenceColor* best = &referenceColors[0];
    float bestDistance = -1;
    for (const ReferenceColor& reference : referenceColors) {
        if (neutral && !reference.isNeutral())
            continue;
        const float dr = red - reference.red;
        const float dg = green - reference.green;
        const float db = blue - reference.blue;
        const float distance = dr * dr + dg * dg + db * db;
        // A negative bestDistance marks "none yet"; the strict comparison keeps the earlier entry
        // on a tie.
        if (bestDistance < 0 || distance < bestDistance) {
            best = &reference;
            bestDistance = distance;
        }
    }
    return QString::fromLatin1(best->name);
}

QString VisionEvidence::imageNotes() const
{
    QStringList lines;
    if (!classifications.isEmpty())
        lines.append(QStringLiteral("- top labels: ") + topLabels().join(QStringLiteral(", ")));
    if (!animals.isEmpty())
        lines.append(QStringLiteral("- animals: ") + animals.join(QStringLiteral(", ")));
    if (faceCount > 0)
        lines.append(QStringLiteral("- faces: %1 (count only — do not name)").arg(faceCount));
    if (ocrText && !ocrText->isEmpty()) {
        QString shown = *ocrText;
        // OCR text longer than 400 user-perceived characters is cut at a cluster boundary and
        // marked with an ellipsis.
        if (Text::graphemeCount(shown) > notesTextLimit)
            shown = Text::graphemePrefix(shown, notesTextLimit) + QStringLiteral("…");
        lines.append(QStringLiteral("- text in image: \"") + shown + u'"');
    }
    if (dominantColorHex) {
        // A malformed hex value leaves the colour line out instead of failing the notes.
        if (const auto name = colorName(*dominantColorHex))
            lines.append(QStringLiteral("- dominant color: ") + *name);
    }
    // Evidence with nothing to show still yields one line, so the notes are never empty.
    if (lines.isEmpty())
        return QStringLiteral("- no recon signals");
    return lines.join(u'\n');
}

QJsonObject VisionEvidence::toJson() const
{
    using JsonReading::jsonNumber;
    QJsonArray classificationArray;
    for (const Classification& classification : classifications)
        classificationArray.append(QJsonObject{{QStringLiteral("label"), classification.label},
                                               {QStringLiteral("confidence"), jsonNumber(classification.confidence)}});
    QJsonArray kindArray;
    for (EvidenceKind kind : allEvidenceKinds())  // a fixed order keeps the file stable
        if (kinds.contains(kind))
            kindArray.append(rawValue(kind));

    // faceCount is stored as a JSON number, and optional fields are left out entirely when absent.
    QJsonObject object{
        {QStringLiteral("classifications"), classificationArray},
        {QStringLiteral("animals"), QJsonArray::fromStringList(animals)},
        {QStringLiteral("faceCount"), double(faceCount)},
        {QStringLiteral("kinds"), kindArray},
    };
    if (ocrText)
        object.insert(QStringLiteral("ocrText"), *ocrText);
    if (ocrConfidence)
        object.insert(QStringLiteral("ocrConfidence"), jsonNumber(*ocrConfidence));
    // The rectangle is written as [[x, y], [width, height]], the shape readRectangle requires.
    if (saliencyRect)
        object.insert(QStringLiteral("saliencyRect"),
                      QJsonArray{QJsonArray{saliencyRect->x(), saliencyRect->y()},
                                 QJsonArray{saliencyRect->width(), saliencyRect->height()}});
    if (dominantColorHex)
        object.insert(QStringLiteral("dominantColorHex"), *dominantColorHex);
    return object;
}

namespace {

QRectF readRectangle(const QJsonValue& value)
{
    const QString key = QStringLiteral("saliencyRect");
    auto pair = [&](const QJsonValue& element) {
        if (!element.isArray() || element.toArray().size() != 2 || !element.toArray().at(0).isDouble()
            || !element.toArray().at(1).isDouble())
            throw DecodingError(DecodingError::Kind::typeMismatch, key);
        return std::pair{element.toArray().at(0).toDouble(), element.toArray().at(1).toDouble()};
    };
    // Anything but two two-element arrays of JSON numbers throws typeMismatch under the key
    // "saliencyRect".
    if (!value.isArray() || value.toArray().size() != 2)
        throw DecodingError(DecodingError::Kind::typeMismatch, key);
    const auto [x, y] = pair(value.toArray().at(0));
    const auto [width, height] = pair(value.toArray().at(1));
    return QRectF(x, y, width, height);
}

}  // namespace

VisionEvidence VisionEvidence::fromJson(const QJsonObject& object)
{
    using namespace JsonReading;
    VisionEvidence evidence;
    for (const QJsonValue& element : requireArray(object, QStringLiteral("classifications"))) {
        const QJsonObject classification = asObject(element, QStringLiteral("classifications"));
        evidence.classifications.append({requireString(classification, QStringLiteral("label")),
                                         float(requireDouble(classification, QStringLiteral("confidence")))});
    }
    evidence.ocrText = optionalString(object, QStringLiteral("ocrText"));
    if (const auto confidence = optionalDouble(object, QStringLiteral("ocrConfidence")))
        evidence.ocrConfidence = float(*confidence);
    evidence.animals = requireStringArray(object, QStringLiteral("animals"));
    evidence.faceCount = requireInteger(object, QStringLiteral("faceCount"));
    const QJsonValue rectangle = object.value(QStringLiteral("saliencyRect"));
    // An absent or null rectangle leaves the field empty; any other value must be well formed or
    // decoding fails.
    if (!rectangle.isUndefined() && !rectangle.isNull())
        evidence.saliencyRect = readRectangle(rectangle);
    evidence.dominantColorHex = optionalString(object, QStringLiteral("dominantColorHex"));
    // Kinds go into a set, so a kind listed twice is kept once.
    for (const QJsonValue& element : requireArray(object, QStringLiteral("kinds")))
        evidence.kinds.insert(requireRawValue(element, QStringLiteral("kinds"), &evidenceKindFromRawValue));
    return evidence;
}
