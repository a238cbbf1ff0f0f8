#include "Inference/Sampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <unordered_set>

namespace velquin {

namespace {

constexpr float impossible = -std::numeric_limits<float>::infinity();

Sampler::RandomSource systemRandom()
{
    auto engine = std::make_shared<std::mt19937_64>(std::random_device {}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

} // namespace

Sampler::Sampler(SamplingParameters parameters, RandomSource random)
    : m_parameters(parameters)
    , m_random(random ? std::move(random) : systemRandom())
{
    if (!std::isfinite(parameters.temperature) || parameters.temperature < 0)
        throw SamplerError(QStringLiteral("The temperature must be a number of 0 or more."));
    if (!std::isfinite(parameters.repetitionPenalty) || parameters.repetitionPenalty <= 0)
        throw SamplerError(QStringLiteral("The repetition penalty must be a number above 0."));
    if (std::isnan(parameters.topP))
        throw SamplerError(QStringLiteral("Top-p must be a number."));
}

void Sampler::remember(std::span<const int32_t> tokens)
{
    const auto capacity = std::size_t(std::max(0, m_parameters.repetitionContextSize));
    for (const int32_t t : tokens) {
        m_window.push_back(t);
        if (m_window.size() > capacity)
            m_window.pop_front();
    }
}

int32_t Sampler::sample(std::span<const float> logits)
{
    const std::size_t n = logits.size();
    m_scores.resize(n);
    bool anyPossible = false;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = logits[i];
        m_scores[i] = std::isnan(v) ? impossible : v;
        anyPossible = anyPossible || m_scores[i] != impossible;
    }
    if (!anyPossible)
        throw SamplerError(
            QStringLiteral("The model gave no token a chance: every score is minus infinity or "
                           "not a number."));

    if (m_parameters.repetitionPenalty != 1.0) {
        const auto penalty = float(m_parameters.repetitionPenalty);
        std::unordered_set<int32_t> seen;
        for (const int32_t t : m_window) {
            if (t < 0 || std::size_t(t) >= n || !seen.insert(t).second)
                continue;
            float& s = m_scores[std::size_t(t)];
            s = s > 0 ? s / penalty : s * penalty;
        }
    }

    int32_t chosen = -1;
    if (m_parameters.temperature == 0) {
        // Greedy; ties go to the lowest id.
        chosen = int32_t(std::max_element(m_scores.begin(), m_scores.end()) - m_scores.begin());
    } else {
        const auto inverse = float(1.0 / m_parameters.temperature);
        const float top = *std::max_element(m_scores.begin(), m_scores.end());
        for (auto& s : m_scores)
            s = s == impossible ? 0.0f : std::exp((s - top) * inverse);
        // Restricted candidates are drawn most likely first; ties by lower id.
        m_order.resize(n);
        std::iota(m_order.begin(), m_order.end(), 0);
        const auto before = [this](int32_t a, int32_t b) {
            return m_scores[std::size_t(a)] != m_scores[std::size_t(b)]
                ? m_scores[std::size_t(a)] > m_scores[std::size_t(b)]
                : a < b;
        };
        std::size_t count = n;
        if (m_parameters.topK > 0 && std::size_t(m_parameters.topK) < n) {
            count = std::size_t(m_parameters.topK);
            std::nth_element(m_order.begin(), m_order.begin() + std::ptrdiff_t(count), m_order.end(), before);
        }
        double total = 0;
        for (std::size_t i = 0; i < count; ++i)
            total += m_scores[std::size_t(m_order[i])];
        const bool nucleus = m_parameters.topP > 0 && m_parameters.topP < 1;
        if (nucleus) {
            // Sort a growing head until it holds the wanted share: the nucleus is usually small.
            const double wanted = m_parameters.topP * total;
            std::size_t sorted = std::min<std::size_t>(count, 64);
            while (true) {
                std::partial_sort(m_order.begin(), m_order.begin() + std::ptrdiff_t(sorted),
                    m_order.begin() + std::ptrdiff_t(count), before);
                double sum = 0;
                std::size_t keep = 0;
                while (keep < sorted && sum < wanted)
                    sum += m_scores[std::size_t(m_order[keep++])];
                if (sum >= wanted || sorted == count) {
                    count = keep;
                    total = sum;
                    break;
                }
                sorted = std::min(count, sorted * 4);
            }
        } else if (count < n) {
            std::sort(m_order.begin(), m_order.begin() + std::ptrdiff_t(count), before);
        }
        // Without top-k or top-p every token is a candidate, drawn in id order: sorting a whole
        // vocabulary for each token would cost more than the draw.
        const double r = std::clamp(m_random(), 0.0, 1.0) * total;
        double cumulative = 0;
        chosen = m_order[count - 1];
        for (std::size_t i = 0; i < count; ++i) {
            cumulative += m_scores[std::size_t(m_order[i])];
            if (r < cumulative) {
                chosen = m_order[i];
                break;
            }
        }
    }
    remember(std::span<const int32_t>(&chosen, 1));
    return chosen;
}

StopReason StopCondition::check(int32_t token, int generated, bool cancelRequested) const
{
    if (cancelRequested)
        return StopReason::Cancelled;
    if (std::find(endOfTurnTokenIds.begin(), endOfTurnTokenIds.end(), token) != endOfTurnTokenIds.end())
        return StopReason::EndOfTurn;
    if (maxTokens > 0 && generated >= maxTokens)
        return StopReason::MaxTokens;
    return StopReason::None;
}

} // namespace velquin
