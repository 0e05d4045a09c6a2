// What the models of the checking pair modules share: SetValues, Multiply and Sum over the
// model's own find(handle), which gives the (first, second) that a handle names, or null.
#pragma once

template <class Model>
struct PairModel {
    void set_values(double h, double a, double b) {
        if (auto* pair = model().find(h)) *pair = {a, b};
    }
    double multiply(double h) {
        const auto* pair = model().find(h);
        return pair ? pair->second * pair->first : 0.0;
    }
    double sum(double h) {
        const auto* pair = model().find(h);
        return pair ? pair->second + pair->first : 0.0;
    }

private:
    Model& model() { return static_cast<Model&>(*this); }
};
