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
    static constexpr std::uint32_t kMaxGeneration = (1u << 22) - 1, kMinGeneration = 1u << 8;
    static constexpr std::uint32_t kMaxSlots = 1u << 24;

    // Each slot starts at a generation hashed from its index and the load's key: learn() takes it
    // from the handle the module just made, when that is a never-used slot's first. A slot's
    // generation then steps by one, from 2^22 - 1 to 2^8, and the slot is retired when it would
    // come back round to its start.
    double made = 0.0;
    void learn(double handle) { made = handle; }
    static std::uint32_t following(std::uint32_t g) { return g == kMaxGeneration ? kMinGeneration : g + 1; }

    std::map<double, std::pair<double, double>> live;  // handle -> (first, second)
    std::vector<std::uint32_t> generations;           // per slot, the generation last issued
    std::vector<std::uint32_t> starts;                // per slot, its first generation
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
            // The learned handle's generation if it is this slot's; else one never issued, so
            // that the handle predicted differs from the one made.
            const bool learned = std::fmod(made, 16777216.0) == slot;
            starts.push_back(learned ? static_cast<std::uint32_t>(made / 0x1p24) : 0);
            generations.push_back(starts.back());
        }
        const double h = handle(generations[slot], slot);
        live[h] = {0.0, 0.0};
        return h;
    }

    void remove(double h) {
        if (find(h) == nullptr) return;
        live.erase(h);
        const auto slot = static_cast<std::uint32_t>(std::fmod(h, 16777216.0));
        if (following(generations[slot]) != starts[slot]) free_slots.push_back(slot);  // else retired
    }
};
