#pragma once

#include "Platform/ModelRuntime/Mistral3/Mistral3Configuration.h"
#include "Platform/ModelRuntime/RgbImage.h"

#include <QSize>

#include <vector>

namespace ModelRuntime {

// Where an image lands: its size after fitting, and the grid of merged patches, each of which
// becomes one image token.
struct PixtralImageLayout {
    QSize resizedSize;
    int rows = 0;  // merged patches down
    int cols = 0;  // merged patches across

    int tokenCount() const { return rows * cols; }
};

struct PixtralPixels {
    PixtralImageLayout layout;
    // Rescaled and normalised, rows top to bottom, three channels per pixel.
    std::vector<float> values;
};

// Fits an image to the model without changing its aspect ratio: shrunk (never enlarged) until
// the longest edge fits, then each side rounded up to whole merged patches.
class PixtralImageProcessor {
public:
    PixtralImageProcessor(const PixtralProcessorConfiguration& configuration) : config(configuration) {}

    PixtralImageLayout layout(int width, int height) const;
    PixtralPixels process(const RgbImage& image) const;

private:
    PixtralProcessorConfiguration config;
};

}  // namespace ModelRuntime
