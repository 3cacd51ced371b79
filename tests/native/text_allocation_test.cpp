// Texts built in memory under failing allocations: each comes back whole or raises std::bad_alloc,
// never cut short. This program replaces the global operator new so that the k-th allocation of a
// call fails, for every k up to the call's last one.

#include <doctest/doctest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <new>
#include <streambuf>
#include <string>
#include <vector>

#include "analytic_domain/bins_table.hpp"
#include "analytic_domain/py_domain.hpp"
#include "engine/statistics.hpp"
#include "engine/text_stream.hpp"
#include "stand_in/domain_sampler/samplers.hpp"

namespace {

// Allocations still allowed; the next one after they are spent fails.
std::size_t allocations_left = std::numeric_limits<std::size_t>::max();

}  // namespace

void* operator new(std::size_t size) {
    if (allocations_left == 0) {
        throw std::bad_alloc();
    }
    --allocations_left;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Runs `build` with its k-th allocation failing, for k = 0, 1, ... until it runs without a failure;
// each run must give the full text or throw std::bad_alloc. Returns how many runs threw.
int under_every_failure(const std::function<std::string()>& build) {
    const std::string full = build();
    int refused_runs = 0;
    for (std::size_t k = 0;; ++k) {
        std::string text;
        bool refused = false;
        allocations_left = k;
        try {
            text = build();
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        const bool spent = allocations_left == 0;
        allocations_left = std::numeric_limits<std::size_t>::max();
        if (refused) {
            ++refused_runs;
        } else {
            REQUIRE(text.size() == full.size());
            REQUIRE(text == full);
            if (!spent) {
                return refused_runs;  // the call needed fewer than k allocations: every one has failed once
            }
        }
    }
}

PYDomain forty_bins() {
    std::vector<double> radii;
    std::vector<double> fractions;
    for (int i = 1; i <= 40; ++i) {
        radii.push_back(1e-7 * i);
        fractions.push_back(1.0 / i);
    }
    return PYDomain(1e-4, radii, 0.3, fractions, PYDomain::RoundingMode::round);
}

// Collects what is written to it in a fixed array, allocating nothing.
class FixedBuffer : public std::streambuf {
public:
    FixedBuffer() { setp(storage_, storage_ + sizeof storage_); }
    std::string text() const { return std::string(pbase(), pptr()); }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

private:
    char storage_[1 << 14];
};

}  // namespace

TEST_CASE("a text stream raises the failure of its buffer instead of dropping what follows") {
    const int refused = under_every_failure([] {
        orvanta::TextStream stream;
        for (int i = 0; i < 2000; ++i) {
            stream << i << ' ';
        }
        return stream.text();
    });
    CHECK(refused > 3);  // the buffer grew several times
}

TEST_CASE("bins table, number format and box repr come back whole or not at all") {
    const PYDomain domain = forty_bins();
    CHECK(under_every_failure([&] { return domain.bins_table(17); }) > 300);
    CHECK(under_every_failure([] { return orvanta::analytic_domain::format_number(1.0 / 3.0, 700); }) > 0);
    const MCDomain box = orvanta::stand_in::make_domain(0.1, 1.0 / 3.0, 1e-300, true);
    CHECK(under_every_failure([&] { return orvanta::stand_in::domain_repr(box); }) > 0);
}

TEST_CASE("the statistics table is printed whole or not at all") {
    Statistics statistics;
    statistics.sphere_count = 123456789012345678;  // values of 16 characters or more allocate
    statistics.radius_max = 1e300;
    statistics.radius_mean = 1e20;
    statistics.total_runtime_seconds = -1e18;
    const int refused = under_every_failure([&] {
        FixedBuffer captured;
        std::streambuf* previous = std::cout.rdbuf(&captured);
        try {
            statistics.print();
        } catch (...) {
            std::cout.rdbuf(previous);
            const std::size_t written = captured.size();
            allocations_left = std::numeric_limits<std::size_t>::max();  // for the check's own use
            REQUIRE(written == 0);
            throw;
        }
        std::cout.rdbuf(previous);
        return captured.text();
    });
    CHECK(refused >= 4);
}
