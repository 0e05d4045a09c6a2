// A plain model of pairgen, for its churn test and its fuzzer: the live handles by value, and per
// slot the generation last issued, to predict the handle that InitializeClass returns.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "pair_model.h"

struct GenerationModel : PairModel<GenerationModel> {
    static constexpr std::uint32_t kMaxGeneration = (1u << 22) - 1;
    static constexpr std::uint32_t kMaxSlots = 1u << 24;

    // Each load draws the generation that slots start at: learn() takes it from the module's
    // first handle. A slot's generation then steps by one, from 2^22 - 1 to 1, and the slot is
    // retired when it would come back round to the start.
    std::uint32_t start = 1;
    void learn(double first_handle) {
        if (generations.empty()) start = static_cast<std::uint32_t>(first_handle / 0x1p24);
    }
    static std::uint32_t following(std::uint32_t g) { return g == kMaxGeneration ? 1 : g + 1; }

    std::map<double, std::pair<double, double>> live;  // handle -> (first, second)
    std::vector<std::uint32_t> generations;           // per slot, the generation last issued
    std::vector<std::uint32_t> free_slots;            // reused last freed first

    static double handle(std::uint32_t generation, std::uint32_t slot) {
        return std::ldexp(static_cast<double>(generation), 24) + slot;
    }

    // A handle names a pair only if it equals, as a number, a live handle.
    std::pair<double, double>* find(double h) {
        if (std::isnan(h)) return nullptr;
        const auto it = live.find(h);
        return it == live.end() ? nullptr : &it->second;
    }

    // The handle InitializeClass must return (0.0 once every slot is taken).
    double initialize() {
        std::uint32_t slot = 0;
        if (!free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
            generations[slot] = following(generations[slot]);
        } else {
            if (generations.size() == kMaxSlots) return 0.0;
            slot = static_cast<std::uint32_t>(generations.size());
            generations.push_back(start);
        }
        const double h = handle(generations[slot], slot);
        live[h] = {0.0, 0.0};
        return h;
    }

    void remove(double h) {
        if (find(h) == nullptr) return;
        live.erase(h);
        const auto slot = static_cast<std::uint32_t>(std::fmod(h, 16777216.0));
        if (following(generations[slot]) != start) free_slots.push_back(slot);  // else retired
    }
};
