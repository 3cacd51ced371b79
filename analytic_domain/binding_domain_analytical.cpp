// Entry point of the extension module binding_domain_analytical: the Python face of PYDomain.
// Quantities are converted to metres on the way in and rebuilt on the package's registry on the
// way out; the registry is fetched anew at every use.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "analytic_domain/py_domain.hpp"
#include "modules/instance_guard.hpp"
#include "units/numpy_arrays.hpp"
#include "units/unit_interop.hpp"

namespace py = pybind11;
namespace units = orvanta::units;

namespace {

// Docstrings, in the form Python shows them.
constexpr const char* kModuleDoc = R"pbdoc(
            Polydisperse cubic domain (analytical) with unit handling performed in the pybind11 wrapper.

            This module exposes a C++ implementation of a cubic simulation domain containing a
            polydisperse population of spherical particles. The numerical core operates in
            base SI units (meters), while the Python interface accepts and returns Pint quantities.

            Key conventions
            ---------------
            - All lengths are stored internally in meters.
            - Radii arrays are returned as Pint quantities in meters.
            - Volumes are returned as Pint quantities in meter**3.
            - Number densities are returned as Pint quantities in 1/meter**3.
            - Fractions (number fractions and volume fractions) are dimensionless NumPy arrays.

            The domain is specified by:
            - size: cubic side length
            - radii: per bin particle radii
            - volume_fraction: total occupied volume fraction
            - number_fractions: per bin number fractions (normalized to sum to 1)

            The class provides deterministic conversion from fractional counts to integer
            particle counts using the configured rounding mode.
        )pbdoc";

// Shown as the docstring of the RoundingMode enum bound below. The rounding itself happens in
// PYDomain::round_count, and number_of_particles_total feeds every other count-based property
// listed here.
constexpr const char* kRoundingModeDoc = R"pbdoc(
                Rounding mode used when converting expected (non integer) particle counts to integers.

                Values
                ------
                floor
                    Always round down (equivalent to numpy.floor).
                round
                    Round to nearest integer (equivalent to numpy.round / std::llround semantics).

                Notes
                -----
                This affects:
                - number_of_particles_total
                - number_of_particles_per_radius
                - particle_densities_per_radius
                - particle_density_total
            )pbdoc";

// Docstring of the PYDomain class object. The normalisation it promises is done by
// PYDomain::normalize_number_fractions, and an input that fails a check raises ValueError,
// pybind11's translation of std::invalid_argument.
constexpr const char* kClassDoc = R"pbdoc(
            Cubic simulation domain containing a polydisperse population of spherical particles.

            The numerical core stores all lengths in meters and all fractions as dimensionless
            floating point values. The wrapper converts Pint quantities to meters on input and
            reconstructs Pint quantities on output.

            Parameters
            ----------
            size : pint.Quantity
                Side length of the cubic domain. Converted to meters internally.
            radii : pint.Quantity[ndarray]
                One dimensional array of particle radii defining the bins. Converted to meters internally.
            volume_fraction : float
                Total occupied volume fraction (dimensionless). Typical range is (0, 1].
            number_fractions : array_like of float
                Number fractions per bin. Must be non negative and sum to a positive value. The
                constructor normalizes them to sum to 1.
            rounding_mode : RoundingMode, default=floor
                Rounding mode used when converting expected counts to integers.

            Notes
            -----
            - The model assumes a single specification mechanism: number fractions plus a total
            volume fraction. If you later support alternative specifications (densities, volume
            fractions), expose them explicitly as different constructors to avoid ambiguous states.
            - All returned arrays are NumPy arrays. Quantities are returned as Pint quantities with
            SI units (meter, meter**3, 1/meter**3).
            )pbdoc";

// Attached to the constructor binding. The unit conversions it describes are the ones in
// make_domain_from_python, and they all run before any range check.
constexpr const char* kInitDoc = R"pbdoc(
                Create a polydisperse cubic domain.

                All unit conversion is performed by the wrapper:
                - `size` and `radii` must be Pint quantities convertible to meters.
                - `volume_fraction` and `number_fractions` are dimensionless.

                Returns
                -------
                PYDomain
                    A configured domain instance.
            )pbdoc";

// Docstring of the size property: the field size, stored as a plain double in metres, is
// multiplied by the meter unit on each read.
constexpr const char* kSizeDoc = R"pbdoc(
                PYDomain side length.

                Returns
                -------
                pint.Quantity
                    The cubic side length as a Pint quantity in meters.
            )pbdoc";

// Docstring of radii. The bins keep the order the caller gave, since the constructor neither sorts
// nor deduplicates them.
constexpr const char* kRadiiDoc = R"pbdoc(
                Particle radii bins.

                Returns
                -------
                pint.Quantity[ndarray]
                    One dimensional Pint quantity array of radii in meters.
            )pbdoc";

// Docstring of volume_fraction, a plain float exposed through def_readonly, which the constructor
// has checked to lie in (0, 1].
constexpr const char* kVolumeFractionDoc = R"pbdoc(
                Total occupied volume fraction.

                Returns
                -------
                float
                    Dimensionless occupied volume fraction used to infer total particle volume.
            )pbdoc";

// Docstring of number_fractions. These are the normalised values, so fractions [2, 6] passed in
// read back as [0.25, 0.75].
constexpr const char* kNumberFractionsDoc = R"pbdoc(
                Per bin number fractions.

                Returns
                -------
                numpy.ndarray
                    One dimensional array of number fractions (dimensionless). Always normalized to sum to 1.
            )pbdoc";

// Docstring of volume, computed as (size * size) * size; a 2 mm side gives 8e-9 m^3.
constexpr const char* kVolumeDoc = R"pbdoc(
                PYDomain volume.

                Returns
                -------
                pint.Quantity
                    Total cubic volume in meter**3.
            )pbdoc";

// Docstring of particle_volumes, which has one entry per radius bin, in the same order as radii.
constexpr const char* kParticleVolumesDoc = R"pbdoc(
                Per bin particle volumes.

                Returns
                -------
                pint.Quantity[ndarray]
                    One dimensional array of per particle volumes in meter**3 computed as (4/3)π r^3.
            )pbdoc";

// Docstring of total_particle_volume; a 1 mm cube at volume_fraction 0.1 gives 1e-10 m^3.
constexpr const char* kTotalParticleVolumeDoc = R"pbdoc(
                Total occupied particle volume.

                Returns
                -------
                pint.Quantity
                    Total occupied volume in meter**3 computed as volume_fraction * volume.
            )pbdoc";

// Docstring of mean_particle_volume_number_weighted, the sum of number_fractions[i] *
// particle_volumes[i]. The fractions sum to 1, so that sum is already the mean.
constexpr const char* kMeanParticleVolumeNumberWeightedDoc = R"pbdoc(
                Number weighted mean particle volume.

                Returns
                -------
                pint.Quantity
                    Mean per particle volume in meter**3 computed using number_fractions as weights.
            )pbdoc";

// Docstring of number_of_particles_total. After rounding, the result is clamped at 0. ValueError
// is raised when the mean volume is not positive or when the count does not fit 64 signed bits.
constexpr const char* kNumberOfParticlesTotalDoc = R"pbdoc(
                Total inferred particle count.

                This is computed from:
                - total_particle_volume = volume_fraction * volume
                - mean_particle_volume_number_weighted
                and then rounded according to rounding_mode.

                Returns
                -------
                int
                    Total integer particle count.
            )pbdoc";

// Docstring of number_of_particles_per_radius. The rounded per-bin counts are corrected towards
// the total by largest remainders, and any excess that the single removal pass cannot take back
// stays.
constexpr const char* kNumberOfParticlesPerRadiusDoc = R"pbdoc(
                Per bin integer particle counts.

                Returns
                -------
                numpy.ndarray
                    One dimensional integer array of particle counts per radius bin.
            )pbdoc";

// Docstring of particle_densities_per_radius: each corrected integer count is divided by the cube
// volume, so the densities move in steps of 1 / volume.
constexpr const char* kParticleDensitiesPerRadiusDoc = R"pbdoc(
                Per bin number densities.

                Returns
                -------
                pint.Quantity[ndarray]
                    One dimensional array of number densities in 1/meter**3.
            )pbdoc";

// Docstring of particle_density_total. It is built from number_of_particles_total, not from the
// per-bin sum, so the two can disagree when the correction leaves an excess.
constexpr const char* kParticleDensityTotalDoc = R"pbdoc(
                Total number density over all bins.

                Returns
                -------
                pint.Quantity
                    Total number density in 1/meter**3.
            )pbdoc";

// Docstring of volume_fraction_per_radius: count times particle volume, over the cube volume.
// Because the counts are integers, the entries need not add up to volume_fraction.
constexpr const char* kVolumeFractionPerRadiusDoc = R"pbdoc(
                Per bin occupied volume fractions.

                Returns
                -------
                numpy.ndarray
                    One dimensional array of per bin volume fractions (dimensionless).
            )pbdoc";

// Docstring of sample_radii. The seed goes through resolve_seed, so a negative seed, or one of
// 2^64 or more, raises OverflowError.
constexpr const char* kSampleRadiiDoc = R"pbdoc(
                Sample particle radii according to number_fractions.

                Parameters
                ----------
                number_of_samples : int
                    Number of radii draws.
                seed : Optional[int]
                    RNG seed. If None, a non deterministic seed is used.

                Returns
                -------
                pint.Quantity[ndarray]
                    One dimensional Pint quantity array of sampled radii in meters.
            )pbdoc";

// Docstring of print_bins. format_number caps the precision at kDoubleExactDigits, and a negative
// precision behaves as 6.
constexpr const char* kPrintBinsDoc = R"pbdoc(
                Print a per bin table describing the polydisperse population.

                The table is printed in base units and includes:
                - radius (m)
                - per particle volume (m^3)
                - number fraction (dimensionless)
                - volume fraction (dimensionless)
                - particle count (integer)
                - number density (1/m^3)

                Parameters
                ----------
                precision : int, default=6
                    Significant digits used for numeric formatting.

                Returns
                -------
                None
            )pbdoc";

// Docstring of bins_table, which returns the same text that print_bins writes.
constexpr const char* kBinsTableDoc = R"pbdoc(
                Return the per bin table as a string.

                Parameters
                ----------
                precision : int, default=6
                    Significant digits used for numeric formatting.

                Returns
                -------
                str
                    Formatted table in base units.
            )pbdoc";

// The registry's unit object of that exact attribute name, fetched afresh.
py::object unit(const char* name) { return py::getattr(units::get_unit_registry(), name); }

// 1.0 / unit("meter**3"), Python's true division.
py::object inverse_cubic_meter() { return py::float_(1.0) / unit("meter**3"); }

using orvanta::units::to_numpy_array;

// Every conversion runs before the native constructor validates anything.
PYDomain make_domain_from_python(const py::object& size, const py::object& radii,
                                 const py::object& volume_fraction,
                                 const py::object& number_fractions,
                                 PYDomain::RoundingMode rounding_mode) {
    // The four conversions run in argument order, so the first argument that cannot be converted
    // is the one reported.
    const double size_in_meters = units::quantity_to_meters(size);
    std::vector<double> radii_in_meters = units::quantity_array_to_meters(radii);
    // py::float_ applies Python's float(), so any object that float() accepts passes here; the
    // range check comes later, in the constructor.
    const double fraction = py::float_(volume_fraction).cast<double>();  // float(volume_fraction)
    // Not normalised yet: PYDomain normalises the fractions after its own checks on size,
    // volume_fraction and radii.
    std::vector<double> fractions = units::to_float64_vector(number_fractions);
    // Each std::invalid_argument thrown by the constructor reaches Python as ValueError through
    // pybind11's standard exception translation.
    return PYDomain(size_in_meters, std::move(radii_in_meters), fraction, std::move(fractions),
                    rounding_mode);
}

// Builds a quantity array of per-bin sphere volumes by multiplying the NumPy array by the
// registry's meter**3 unit.
py::object particle_volumes_as_quantity(const PYDomain& domain) {
    py::array_t<double> values = to_numpy_array(domain.particle_volumes());
    return values * unit("meter**3");
}

// Counts carry no unit, so the int64 array goes back to Python without one.
py::array_t<std::int64_t> particle_counts_as_array(const PYDomain& domain) {
    return to_numpy_array(domain.number_of_particles_per_radius());
}

// Densities in m^-3: the array is multiplied by the quantity 1 / meter**3 rather than by a unit
// name.
py::object particle_densities_as_quantity(const PYDomain& domain) {
    py::array_t<double> values = to_numpy_array(domain.particle_densities_per_radius());
    return values * inverse_cubic_meter();
}

// A scalar number density: the double is wrapped as a Python float so that Python's multiplication
// with the unit applies.
py::object particle_density_total_as_quantity(const PYDomain& domain) {
    py::float_ value(domain.particle_density_total());
    return value * inverse_cubic_meter();
}

// None takes one value of a random device; anything else is int(seed) read as unsigned 64 bits
// (OverflowError below 0 or above 2^64 - 1).
std::uint64_t resolve_seed(const py::object& seed) {
    if (seed.is_none()) {
        // Constructed only when no seed is given; the token string is handed to the standard
        // library as is.
        std::random_device device("default");
        // device() yields an unsigned int, so a None seed carries the bits of that single value,
        // widened to 64.
        return static_cast<std::uint64_t>(device());
    }
    // py::int_ applies Python's int(), so a float seed such as 3.7 becomes 3, and an object int()
    // rejects raises its error here.
    py::int_ as_int(seed);
    const unsigned long long value = PyLong_AsUnsignedLongLong(as_int.ptr());
    // PyLong_AsUnsignedLongLong returns (unsigned long long)-1 both on error and for 2^64 - 1
    // itself, so only a pending Python error tells the two apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // Rethrows the pending Python error, such as OverflowError for a negative seed, instead of
        // seeding with the error value.
        throw py::error_already_set();
    }
    return static_cast<std::uint64_t>(value);
}

py::object sample_radii_as_quantity(const PYDomain& domain, std::int64_t number_of_samples,
                                    const py::object& seed) {
    // The seed is resolved first, so an invalid seed fails before any sampling work.
    const std::uint64_t seed_value = resolve_seed(seed);
    // Samples come back in metres and become a quantity array on the next line.
    py::array_t<double> values = to_numpy_array(domain.sample_radii(number_of_samples, seed_value));
    return values * unit("meter");
}

}  // namespace

// Module initialisation: binds the enum and the class, then hands the module to
// guard_module_classes.
PYBIND11_MODULE(binding_domain_analytical, m) {
    // Module docstring, as Python's help() shows it.
    m.doc() = kModuleDoc;

    // Registered before the class, because pybind11 converts the default rounding_mode argument of
    // the constructor to a Python object when that binding is defined.
    py::enum_<PYDomain::RoundingMode>(m, "RoundingMode", kRoundingModeDoc)
        .value("floor", PYDomain::RoundingMode::floor)
        .value("round", PYDomain::RoundingMode::round);

    // Held by std::shared_ptr. py::dynamic_attr() gives instances a __dict__, so Python code can
    // set extra attributes on them.
    py::class_<PYDomain, std::shared_ptr<PYDomain>>(m, "PYDomain", kClassDoc, py::dynamic_attr())
        .def(py::init(&make_domain_from_python), py::arg("size"), py::arg("radii"),
             py::arg("volume_fraction"), py::arg("number_fractions"),
             py::arg("rounding_mode") = PYDomain::RoundingMode::floor, kInitDoc)
        .def_property_readonly(
            "size",
            [](const PYDomain& domain) -> py::object {
                // The quantity is rebuilt from the stored double on every access.
                py::float_ value(domain.size);
                return value * unit("meter");
            },
            kSizeDoc)
        .def_property_readonly(
            "radii",
            [](const PYDomain& domain) -> py::object {
                // radii are stored in metres; each read converts them to a NumPy array and
                // attaches the meter unit.
                py::array_t<double> values = to_numpy_array(domain.radii);
                return values * unit("meter");
            },
            kRadiiDoc)
        .def_readonly("volume_fraction", &PYDomain::volume_fraction, kVolumeFractionDoc)
        .def_property_readonly(
            "number_fractions",
            [](const PYDomain& domain) { return to_numpy_array(domain.number_fractions); },
            kNumberFractionsDoc)
        .def_property_readonly(
            "volume",
            [](const PYDomain& domain) -> py::object {
                // volume() is recomputed from size on every read.
                py::float_ value(domain.volume());
                return value * unit("meter**3");
            },
            kVolumeDoc)
        .def_property_readonly("particle_volumes", &particle_volumes_as_quantity,
                               kParticleVolumesDoc)
        .def_property_readonly(
            "total_particle_volume",
            [](const PYDomain& domain) -> py::object {
                // total_particle_volume() multiplies volume() by volume_fraction.
                py::float_ value(domain.total_particle_volume());
                return value * unit("meter**3");
            },
            kTotalParticleVolumeDoc)
        .def_property_readonly(
            "mean_particle_volume_number_weighted",
            [](const PYDomain& domain) -> py::object {
                // A number-weighted mean: fractions [0.5, 0.5] with volumes 1 and 3 m^3 give 2
                // m^3.
                py::float_ value(domain.mean_particle_volume_number_weighted());
                return value * unit("meter**3");
            },
            kMeanParticleVolumeNumberWeightedDoc)
        .def_property_readonly("number_of_particles_total", &PYDomain::number_of_particles_total,
                               kNumberOfParticlesTotalDoc)
        .def_property_readonly("number_of_particles_per_radius", &particle_counts_as_array,
                               kNumberOfParticlesPerRadiusDoc)
        .def_property_readonly("particle_densities_per_radius", &particle_densities_as_quantity,
                               kParticleDensitiesPerRadiusDoc)
        .def_property_readonly("particle_density_total", &particle_density_total_as_quantity,
                               kParticleDensityTotalDoc)
        .def_property_readonly(
            "volume_fraction_per_radius",
            [](const PYDomain& domain) { return to_numpy_array(domain.volume_fraction_per_radius()); },
            kVolumeFractionPerRadiusDoc)
        .def("sample_radii", &sample_radii_as_quantity, py::arg("number_of_samples"),
             py::arg("seed") = py::none(), kSampleRadiiDoc)
        .def("print_bins", &PYDomain::print_bins, py::arg("precision") = 6, kPrintBinsDoc)
        .def("bins_table", &PYDomain::bins_table, py::arg("precision") = 6, kBinsTableDoc);

    // Called last, after every class of the module is registered on m.
    orvanta::bindings::guard_module_classes(m);
}
