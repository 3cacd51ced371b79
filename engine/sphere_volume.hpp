#pragma once
// The volume of one sphere, formed the same way everywhere in the package.

namespace orvanta {

// 4 pi / 3 as a double.
inline constexpr double kSphereVolumeFactor = 4.1887902047863905;

// ((4 pi / 3 * r) * r) * r, one product at a time from the left.
inline double sphere_volume(double r) { return kSphereVolumeFactor * r * r * r; }

}  // namespace orvanta
