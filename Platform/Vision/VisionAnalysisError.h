#pragma once

#include <stdexcept>

// A failure of the image analysis. It never reaches people: the evidence code answers it
// by leaving the affected fields empty.
class VisionAnalysisError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
