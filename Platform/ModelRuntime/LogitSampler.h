#pragma once

#include "Platform/ModelRuntime/GenerateParameters.h"

#include <deque>
#include <random>
#include <vector>

namespace ModelRuntime {

// Turns the logits of one step into the next token: penalties over the recent context, then
// greedy choice at temperature 0, else temperature, top-k, min-p and top-p sampling.
class LogitSampler {
public:
    explicit LogitSampler(const GenerateParameters& parameters);

    // The prompt's last tokens open the penalty context.
    void setPrompt(const std::vector<int>& promptIds);
    int next(std::vector<float>& logits);
    // Adds a chosen token to the penalty context.
    void accept(int token);

    // Applies the configured penalties to `logits` in place.
    void applyPenalties(std::vector<float>& logits) const;

private:
    GenerateParameters parameters;
    std::deque<int> recent;
    std::mt19937_64 random;
};

}  // namespace ModelRuntime
