// The printable bins table of a PYDomain: one row per radius bin, seven columns.

#include <algorithm>
#include <cstdio>
#include <ios>
#include <locale>
#include <string>
#include <vector>

#include "analytic_domain/bins_table.hpp"
#include "analytic_domain/py_domain.hpp"
#include "engine/text_stream.hpp"

namespace orvanta::analytic_domain {

// The formatter never gets more than kDoubleExactDigits: past that the text cannot change, and a
// precision of 2^31 - 1 would make it compute and buffer two billion characters. Proof: with P >=
// kDoubleExactDigits significant digits, %g writes the value's exact decimal expansion (nothing to
// round) padded with zeros, then strips the trailing zeros and a bare decimal point; it takes the
// exponent form when the decimal exponent is below -4 or at least P, and a finite double's
// exponent is at most 308. Infinities and NaN do not depend on P at all.
std::string format_number(double value, int precision) {
    orvanta::TextStream stream;
    stream.imbue(std::locale::classic());
    stream.precision(std::min(precision, kDoubleExactDigits));
    stream.unsetf(std::ios_base::floatfield);
    stream << value;
    return stream.text();
}

}  // namespace orvanta::analytic_domain

namespace {

using orvanta::analytic_domain::format_number;

// `text` followed by spaces up to `width`; unchanged when already that long.
std::string pad_right(const std::string& text, std::size_t width) {
    if (text.size() >= width) {
        return text;
    }
    return text + std::string(width - text.size(), ' ');
}

constexpr std::size_t kColumns = 7;

}  // namespace

std::string PYDomain::bins_table(int precision) const {
    const std::vector<double> volumes = particle_volumes();
    const std::vector<std::int64_t> counts = number_of_particles_per_radius();
    const std::vector<double> densities = particle_densities_per_radius();
    const std::vector<double> fractions = volume_fraction_per_radius();

    const std::vector<std::string> headers = {
        "bin",
        "radius (m)",
        "particle_volume (m^3)",
        "number_fraction",
        "volume_fraction",
        "particle_count",
        "number_density (1/m^3)",
    };
    const std::size_t n = radii.size();
    std::vector<std::vector<std::string>> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i] = {
            std::to_string(i),
            format_number(radii[i], precision),
            format_number(volumes[i], precision),
            format_number(number_fractions[i], precision),
            format_number(fractions[i], precision),
            std::to_string(counts[i]),
            format_number(densities[i], precision),
        };
    }

    std::vector<std::size_t> widths(kColumns);
    for (std::size_t j = 0; j < kColumns; ++j) {
        widths[j] = headers[j].size();
        for (const auto& row : rows) {
            widths[j] = std::max(widths[j], row[j].size());
        }
    }

    std::string separator = "+";
    for (std::size_t width : widths) {
        separator += std::string(width + 2, '-');
        separator += '+';
    }

    orvanta::TextStream table;
    table << separator << '\n';
    table << '|';
    for (std::size_t j = 0; j < kColumns; ++j) {
        table << ' ' << pad_right(headers[j], widths[j]) << " |";
    }
    table << '\n';
    table << separator << '\n';
    for (const auto& row : rows) {
        table << '|';
        for (std::size_t j = 0; j < kColumns; ++j) {
            table << ' ' << std::string(widths[j] - row[j].size(), ' ') + row[j] << " |";
        }
        table << '\n';
    }
    table << separator << '\n';
    return table.text();
}

void PYDomain::print_bins(int precision) const {
    const std::string table = bins_table(precision);
    // Through C stdio, without flushing: stdout shares its buffer with the rest of the process.
    std::printf("%s", table.c_str());
}
