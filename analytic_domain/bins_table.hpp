#pragma once
// Number formatting of the bins table.

#include <string>

namespace orvanta::analytic_domain {

// Significant digits of the longest exact decimal expansion of a double: that of the largest
// subnormal, (2^52 - 1) * 2^-1074, whose 1074 decimals begin with 307 zeros.
inline constexpr int kDoubleExactDigits = 767;

// General format with `precision` significant digits, classic locale: printf's %.*g. Any precision
// is accepted; a negative one means 6.
std::string format_number(double value, int precision);

}  // namespace orvanta::analytic_domain
