#pragma once

#include <QImage>
#include <QList>

// Brings the text of an image level before it is read: the recogniser reads lines that run
// left to right and only a few degrees off level; a page turned on its side, upside down or
// photographed at a slant comes out as word salad.
namespace TextOrientation {

// Quarter turns clockwise that stand the image's text upright (0 to 3), as Tesseract's
// orientation detection finds them; 0 when the image holds too little text to tell.
int uprightQuarterTurns(const QImage& gray);

inline constexpr double maximumSkewDegrees = 20;

// The set of parallel lines that text forms: the clockwise turn in degrees that levels them
// (negative: counter-clockwise), up to maximumSkewDegrees either way, 0 when they are as good
// as level; and how clearly they stand out (Leptonica's ratio of best to worst sweep score).
struct TextLines {
    double levellingDegrees = 0;
    float confidence = 0;  // 0: no such lines, as in photographs without text

    bool found() const { return confidence > 0; }
};
TextLines textLines(const QImage& gray);

// The grey image turned clockwise by quarter turns, then by levellingDegrees, on a canvas
// grown to hold all of it; corners the image does not cover repeat its edge pixels.
QImage corrected(const QImage& gray, int quarterTurns, double levellingDegrees);

// Whether the image's text lines run up and down rather than across: they stand out more
// clearly in the image turned a quarter.
bool standsOnItsSide(const QImage& gray, const TextLines& asItIs);

// The quarter turns that may stand the text upright, most likely first: both quarter turns
// for text on its side, else the half turn. The orientation detector's choice goes first.
QList<int> turnsToTry(const QImage& gray, bool onItsSide);

}
