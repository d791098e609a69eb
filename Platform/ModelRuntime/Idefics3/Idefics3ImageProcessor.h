#pragma once

#include "Platform/ModelRuntime/Idefics3/Idefics3Configuration.h"
#include "Platform/ModelRuntime/RgbImage.h"

#include <QSize>
#include <QString>

#include <vector>

namespace ModelRuntime {

// An image cut into frames for the vision tower: rows x cols tiles of the tile size, then the
// whole image squeezed to one tile. No tiles (rows = cols = 0) when the image fits one tile.
struct Idefics3Frames {
    int rows = 0;
    int cols = 0;
    QSize resizedSize;  // after scaling the longest edge
    QSize tiledSize;    // after rounding up to whole tiles
    int tileSize = 0;
    std::vector<RgbImage> frames;
    // Rescaled and normalised pixels, frame after frame, each tileSize x tileSize x 3 (channels last).
    std::vector<float> pixels;

    int frameCount() const { return int(frames.size()); }
};

class Idefics3ImageProcessor {
public:
    explicit Idefics3ImageProcessor(const Idefics3ProcessorConfiguration& configuration) : config(configuration) {}

    Idefics3Frames process(const RgbImage& image) const;

    // The prompt text that stands for the image: tile markers, then the global image, each with
    // `imageSequenceLength` image tokens between the fake tokens around the image.
    QString promptText(int rows, int cols) const;

private:
    Idefics3ProcessorConfiguration config;
};

}  // namespace ModelRuntime
