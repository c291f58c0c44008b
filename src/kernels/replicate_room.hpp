// What one worker needs for its bootstrap replicates, made once per part of
// the replicates: runs of n values (resamples, selection spares) and the
// drawn indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "kernels/allocation.hpp"
#include "kernels/index_draws.hpp"

namespace kovalin {

class ReplicateRoom {
  public:
    ReplicateRoom(std::size_t n, std::size_t runs)
        : values_(allocate_floats(
              runs * n, [] { return std::string("the resamples of a bootstrap replicate"); })),
          // The draws write up to a lane's words past the last index kept.
          indices_(new(std::nothrow) std::uint64_t[n + IndexDraws::most_lanes]), n_(n) {
        if (!indices_)
            allocation_failed(exact_size(u128{n + IndexDraws::most_lanes} * sizeof(std::uint64_t)),
                              "the indices of a bootstrap replicate");
    }
    [[nodiscard]] std::span<double> run(std::size_t r) const noexcept {
        return {values_.data() + r * n_, n_};
    }
    [[nodiscard]] std::uint64_t* indices() const noexcept { return indices_.get(); }

  private:
    FloatArray values_;
    std::unique_ptr<std::uint64_t[]> indices_;
    std::size_t n_;
};

} // namespace kovalin
