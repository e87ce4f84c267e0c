#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace morvane {

// A classes x classes x bins array indexed [a][b][k], stored flat with the
// bin index fastest so that it hands over to NumPy without reshuffling.
template <typename Value>
class ClassPairArray {
public:
    ClassPairArray() = default;

    ClassPairArray(std::size_t number_of_classes, std::size_t number_of_bins)
        : number_of_classes_(number_of_classes), number_of_bins_(number_of_bins) {
        std::size_t cells = 0;
        // A wrapped size would allocate a short buffer and let the indexing
        // below run past it; refuse it as the allocation it really is.
        if (__builtin_mul_overflow(number_of_classes, number_of_classes, &cells) ||
            __builtin_mul_overflow(cells, number_of_bins, &cells)) {
            throw std::bad_alloc();
        }
        values_.assign(cells, Value{});
    }

    std::size_t number_of_classes() const { return number_of_classes_; }
    std::size_t number_of_bins() const { return number_of_bins_; }

    Value& operator()(std::size_t a, std::size_t b, std::size_t k) {
        return values_[(a * number_of_classes_ + b) * number_of_bins_ + k];
    }
    const Value& operator()(std::size_t a, std::size_t b, std::size_t k) const {
        return values_[(a * number_of_classes_ + b) * number_of_bins_ + k];
    }

    const std::vector<Value>& values() const { return values_; }
    std::vector<Value>& values() { return values_; }

private:
    std::size_t number_of_classes_ = 0;
    std::size_t number_of_bins_ = 0;
    std::vector<Value> values_;
};

}  // namespace morvane
