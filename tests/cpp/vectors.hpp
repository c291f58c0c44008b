// Reference vectors: JSON lines whose floats are 16-hex-digit IEEE-754 bit patterns.
#pragma once

#include <bit>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kovalin::test {

// Parses one JSON value per line and skips blank lines. A missing data set or malformed line
// throws, so a test cannot quietly go on without its cases.
inline std::vector<nlohmann::json> load_vectors(const std::string& name) {
    std::ifstream in(std::string(KOVALIN_TEST_DATA) + "/" + name);
    if (!in) throw std::runtime_error("missing test data " + name);
    std::vector<nlohmann::json> cases;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) cases.push_back(nlohmann::json::parse(line));
    return cases;
}

// Reads the digits as an integer and reinterprets the 64 bits: 3ff0000000000000 becomes 1.0, with
// no decimal rounding.
inline double from_bits(const std::string& hex) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
}

// Comparing bits tells 0.0 from -0.0 and lets identical NaNs match, which == does not.
inline std::uint64_t bits(double x) {
    return std::bit_cast<std::uint64_t>(x);
}

inline std::vector<double> floats(const nlohmann::json& hexes) {
    std::vector<double> out;
    for (const auto& h : hexes)
        out.push_back(from_bits(h.get<std::string>()));
    return out;
}

// Turns whole vectors into integers, so they can be compared exactly in one step.
inline std::vector<std::uint64_t> bit_patterns(const std::vector<double>& values) {
    std::vector<std::uint64_t> out;
    for (const double x : values)
        out.push_back(bits(x));
    return out;
}

} // namespace kovalin::test
