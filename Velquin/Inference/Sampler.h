#pragma once

#include "Platform/Error.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace velquin {

// Sampling settings that make no sense, or scores from which no token can be drawn.
class SamplerError : public Error
{
public:
    using Error::Error;
};

struct SamplingParameters
{
    // 0 picks the most likely token every time (greedy); higher values flatten the distribution.
    double temperature = 0.6;
    // Only the k most likely tokens are drawn from; 0 means all.
    int topK = 0;
    // Only the most likely tokens that together hold this share of the probability are drawn from;
    // values of 1 and above (and 0 or below) mean all.
    double topP = 1.0;
    // Above 1, tokens seen in the recent window are made less likely (scores above zero divided by
    // it, those below multiplied); 1 means off.
    double repetitionPenalty = 1.0;
    // How many recent tokens (prompt and reply) the penalty looks at.
    int repetitionContextSize = 20;
};

// Picks each next token from a model's scores (logits). One sampler serves one generation: it keeps
// the recent window the repetition penalty needs. Not safe to share between threads.
class Sampler
{
public:
    // Numbers in [0, 1). Tests pass their own sequence; by default a generator seeded from the system.
    using RandomSource = std::function<double()>;

    // Throws SamplerError for a negative or non-finite temperature or a penalty of 0 or below.
    explicit Sampler(SamplingParameters parameters, RandomSource random = {});

    // Adds tokens to the recent window, oldest first: the prompt's before the first sample.
    void remember(std::span<const int32_t> tokens);

    // The next token for these scores, which is also added to the window. Scores that are not a
    // number count as impossible; throws SamplerError when every token is impossible.
    int32_t sample(std::span<const float> logits);

private:
    SamplingParameters m_parameters;
    RandomSource m_random;
    std::deque<int32_t> m_window;
    // Working space kept between calls, so sampling allocates nothing per token.
    std::vector<float> m_scores;
    std::vector<int32_t> m_order;
};

// Why a generation loop ends. The loop itself is the caller's: after each token it asks check()
// whether to go on, and a cancellation request takes effect there, between two tokens.
enum class StopReason { None, EndOfTurn, MaxTokens, Cancelled };

struct StopCondition
{
    std::vector<int32_t> endOfTurnTokenIds;
    // 0 means no limit.
    int maxTokens = 0;

    // `token` is the one just generated and `generated` how many have been generated with it. A
    // token that ends the turn is not part of the reply.
    StopReason check(int32_t token, int generated, bool cancelRequested) const;
};

} // namespace velquin
