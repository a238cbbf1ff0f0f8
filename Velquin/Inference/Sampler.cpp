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
    // One pass copies the scores and finds the most likely token (the first of equals).
    std::size_t best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = std::isnan(logits[i]) ? impossible : logits[i];
        m_scores[i] = v;
        if (v > m_scores[best])
            best = i;
    }
    if (n == 0 || m_scores[best] == impossible)
        throw SamplerError(
            QStringLiteral("The model gave no token a chance: every score is minus infinity or "
                           "not a number."));

    if (m_parameters.repetitionPenalty != 1.0) {
        const auto penalty = float(m_parameters.repetitionPenalty);
        std::unordered_set<int32_t> seen;
        bool bestChanged = false;
        for (const int32_t t : m_window) {
            if (t < 0 || std::size_t(t) >= n || !seen.insert(t).second)
                continue;
            float& s = m_scores[std::size_t(t)];
            s = s > 0 ? s / penalty : s * penalty;
            bestChanged = bestChanged || std::size_t(t) == best;
        }
        if (bestChanged) {
            best = std::size_t(std::max_element(m_scores.begin(), m_scores.end()) - m_scores.begin());
        } else {
            // A penalty below 1 can lift a seen token above the best one.
            for (const int32_t t : seen) {
                const auto i = std::size_t(t);
                if (m_scores[i] > m_scores[best] || (m_scores[i] == m_scores[best] && i < best))
                    best = i;
            }
        }
    }

    int32_t chosen = -1;
    if (m_parameters.temperature == 0) {
        // Greedy; ties go to the lowest id.
        chosen = int32_t(best);
    } else {
        const auto inverse = float(1.0 / m_parameters.temperature);
        const float top = m_scores[best];
        // Only tokens within e^-30 of the most likely one are candidates: together the rest of a
        // quarter-million vocabulary holds less than a millionth of the probability, and leaving
        // them out saves an exponential and a sort entry for each.
        const float cut = top - 30.0f * float(m_parameters.temperature);
        m_order.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (m_scores[i] >= cut)
                m_order.push_back(int32_t(i));
        }
        for (const int32_t i : m_order)
            m_scores[std::size_t(i)] = std::exp((m_scores[std::size_t(i)] - top) * inverse);
        // Restricted candidates are drawn most likely first; ties by lower id.
        const auto before = [this](int32_t a, int32_t b) {
            return m_scores[std::size_t(a)] != m_scores[std::size_t(b)]
                ? m_scores[std::size_t(a)] > m_scores[std::size_t(b)]
                : a < b;
        };
        std::size_t count = m_order.size();
        if (m_parameters.topK > 0 && std::size_t(m_parameters.topK) < count) {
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
        } else if (count < m_order.size()) {
            std::sort(m_order.begin(), m_order.begin() + std::ptrdiff_t(count), before);
        }
        // Without top-k or top-p the candidates are drawn in id order: sorting them all for each
        // token would cost more than the draw.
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
