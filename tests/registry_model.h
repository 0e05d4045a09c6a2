// A plain model of the pairslots registry, for the churn test and the fuzzer: a table of optional
// pairs and a stack of free ids, with the handle reading computed independently of the module's.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pair_model.h"

struct RegistryModel : PairModel<RegistryModel> {
    std::vector<std::optional<std::pair<double, double>>> slots;  // (first, second); new pairs are zero
    std::vector<std::uint32_t> free_ids;

    // Truncate toward zero, then reduce modulo 2^32; NaN and |h| >= 2^63 read as 0.
    static std::uint32_t id_of(double h) {
        if (std::isnan(h) || std::fabs(h) >= 0x1p63) return 0;
        double m = std::fmod(std::trunc(h), 4294967296.0);
        if (m < 0) m += 4294967296.0;
        return static_cast<std::uint32_t>(m);
    }

    std::pair<double, double>* find(double h) {
        const std::uint32_t id = id_of(h);
        return id < slots.size() && slots[id] ? &*slots[id] : nullptr;
    }

    // The id that InitializeClass must return.
    std::uint32_t initialize() {
        if (free_ids.empty()) {
            slots.emplace_back(std::pair{0.0, 0.0});
            return static_cast<std::uint32_t>(slots.size() - 1);
        }
        const std::uint32_t id = free_ids.back();
        free_ids.pop_back();
        slots[id] = std::pair{0.0, 0.0};
        return id;
    }

    void remove(double h) {
        if (find(h) == nullptr) return;
        slots[id_of(h)].reset();
        free_ids.push_back(id_of(h));
    }
};
